// The key wait on a POSIX terminal: one key press, taken whole, with the terminal's settings
// and the signal handling given back on every way out that can be caught.
#pragma once

#include <string_view>

#include "dialogue/console.hpp"

namespace silnia {

// Shows `asking` on `console` as a line of its own, then waits on the terminal on standard
// input for one key press; after a stop and a continue, shows the line again where
// `show_again` (the output is the terminal, under the shell's lines). False, at once, when
// the line could not be shown.
bool wait_for_terminal_key(Console& console, std::string_view asking, bool show_again);

}  // namespace silnia
