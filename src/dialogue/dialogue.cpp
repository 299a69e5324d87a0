// The dialogue's order of writes and waits.
#include "dialogue/dialogue.hpp"

#include "dialogue/messages.hpp"
#include "factorial/entry.hpp"
#include "factorial/product.hpp"

namespace silnia {

int run_dialogue(Console& console, std::istream& in, std::ostream& out) {
    in.tie(&out);  // whatever is written stands on screen before the program waits for input
    console.set_output_mode(setting::console_mode);
    out << text::banner << text::prompt;

    const Outcome outcome = read_and_classify(in);
    if (outcome.kind == OutcomeKind::no_number) {
        out << text::blank_pair << text::non_number << std::endl;
        out << text::blank_pair << text::shutdown_notice << std::endl;
        console.pause(setting::close_pause_ms);
        console.end_process(setting::status_no_number);
    }

    if (outcome.kind == OutcomeKind::range) {
        out << text::range_head << upper_bound << text::range_tail << std::endl;
    } else {
        out << text::blank_pair << outcome.value << text::result_middle << render(factorial(outcome.value))
            << text::result_tail;
    }

    out << text::blank_pair << text::closing_prompt << std::endl;
    console.wait_for_key();
    return setting::status_done;
}

}  // namespace silnia
