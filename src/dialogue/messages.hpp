// Every text, colour sequence and fixed setting of the dialogue, texts in code page 852 bytes.
//
// A \x escape swallows every hex digit after it, so a literal is split wherever a
// Polish letter is followed by one of a-f, A-F or 0-9.
#pragma once

#include <cstdint>
#include <string_view>

namespace silnia::text {

// Select Graphic Rendition sequences.
#define SILNIA_HIGHLIGHT "\033[1;36;40m"  // bright cyan on black
#define SILNIA_BADGE "\033[0;37;41m"      // white on red
#define SILNIA_RESULT "\033[1;32;40m"     // bright green on black
#define SILNIA_RESET "\033[0m"

// Code page 852: ę A9, ą A5, Ł 9D, Ą A4, ć 86, ł 88, ś 98, ń E4.
inline constexpr std::string_view banner =
    "\n\n" SILNIA_HIGHLIGHT "============ OBLICZANIE SILNI =============" SILNIA_RESET "\n\n";
inline constexpr std::string_view prompt = "Podaj liczb\xA9 naturaln\xA5: ";
inline constexpr std::string_view range_head =
    "\n\n" SILNIA_BADGE "B\x9D\xA4" "D:" SILNIA_RESET
    " Musisz poda\x86 liczb\xA9 naturaln\xA5 w zakresie " SILNIA_HIGHLIGHT "0" SILNIA_RESET
    " - " SILNIA_HIGHLIGHT;
inline constexpr std::string_view range_tail = SILNIA_RESET ".\a";
inline constexpr std::string_view blank_pair = "\n\n";
inline constexpr std::string_view result_middle = "! = " SILNIA_RESULT;
inline constexpr std::string_view result_tail = SILNIA_RESET "\n";
inline constexpr std::string_view closing_prompt = "Naci\x98nij ENTER, aby zako\xE4" "czy\x86...";
inline constexpr std::string_view non_number =
    SILNIA_BADGE "B\x9D\xA4" "D:" SILNIA_RESET " Nie wpisano dodatniej liczby ca\x88kowitej...\a";
inline constexpr std::string_view shutdown_notice = "Zaraz nast\xA5pi zamkni\xA9" "cie programu.";
// On standard error, once the dialogue is over, when standard output did not take all of it.
inline constexpr std::string_view output_lost = "silnia: nie uda\x88o si\xA9 zapisa\x86 wyj\x98" "cia programu.\n";

#undef SILNIA_HIGHLIGHT
#undef SILNIA_BADGE
#undef SILNIA_RESULT
#undef SILNIA_RESET

}  // namespace silnia::text

namespace silnia::setting {

inline constexpr std::uint32_t close_pause_ms = 6000;
inline constexpr int status_no_number = 1;
inline constexpr int status_done = 0;
inline constexpr int status_output_lost = 2;

}  // namespace silnia::setting
