// The dialogue's order of writes and waits.
#include "dialogue/dialogue.hpp"

#include <charconv>
#include <optional>

#include "dialogue/messages.hpp"
#include "factorial/entry.hpp"
#include "factorial/product.hpp"

namespace silnia {
namespace {

void write_number(Console& console, std::int32_t number) {
    char digits[11];
    const auto written = std::to_chars(digits, digits + sizeof digits, number);
    console.write({digits, static_cast<std::size_t>(written.ptr - digits)});
}

// A line end that reaches the screen at once: false once output has been lost.
bool end_line(Console& console) {
    console.write("\n");
    return console.flush();
}

// The dialogue itself, from the banner to the end of its wait: its exit status, or none as
// soon as a write or a flush has failed, where it goes no further (no line read, no wait).
std::optional<int> converse(Console& console) {
    console.write(text::banner);
    console.write(text::prompt);
    // The prompt stands on screen, without a line end, while the line is typed.
    if (!console.flush()) return std::nullopt;

    const Outcome outcome = read_and_classify([&console] { return console.read_byte(); });
    if (outcome.kind == Outcome::Kind::no_number) {
        console.write(text::blank_pair);
        console.write(text::non_number);
        if (!end_line(console)) return std::nullopt;
        console.write(text::blank_pair);
        console.write(text::shutdown_notice);
        if (!end_line(console)) return std::nullopt;
        console.pause(setting::close_pause_ms);
        return setting::status_no_number;
    }

    if (outcome.kind == Outcome::Kind::range) {
        console.write(text::range_head);
        write_number(console, upper_bound);
        console.write(text::range_tail);
        if (!end_line(console)) return std::nullopt;
    } else {
        console.write(text::blank_pair);
        write_number(console, outcome.value);
        console.write(text::result_middle);
        console.write(render(factorial(outcome.value)).text());
        console.write(text::result_tail);
    }

    console.write(text::blank_pair);
    if (!console.wait_for_key(text::closing_prompt)) return std::nullopt;
    return setting::status_done;
}

}  // namespace

int run_dialogue(Console& console) {
    const std::optional<int> status = converse(console);
    // Everything is flushed by now, the key wait's lines included; this asks whether all of it
    // went out.
    if (status && console.flush()) return *status;
    console.write_error(text::output_lost);
    return setting::status_output_lost;
}

}  // namespace silnia
