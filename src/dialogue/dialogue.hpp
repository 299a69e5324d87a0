// One run of the factorial dialogue, from console set-up to exit status.
#pragma once

#include <istream>
#include <ostream>

#include "dialogue/console.hpp"

namespace silnia {

// Returns the exit status after a result or a range error; ends the process through
// `console` after an entry without a number.
int run_dialogue(Console& console, std::istream& in, std::ostream& out);

}  // namespace silnia
