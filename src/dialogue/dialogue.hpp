// One run of the factorial dialogue, from the banner to the exit status.
#pragma once

#include "dialogue/console.hpp"

namespace silnia {

// Returns the exit status: 0 after a result or a range error and the key that follows, 1
// after an entry without a number and the pause that follows; 2 in place of either when
// standard output did not take every byte of the dialogue, which the error stream then tells.
int run_dialogue(Console& console);

}  // namespace silnia
