// One run of the factorial dialogue, from the banner to the exit status.
#pragma once

#include "dialogue/console.hpp"

namespace silnia {

// Returns the exit status: 0 after a result or a range error and the key that follows, 1
// after an entry without a number and the pause that follows.
int run_dialogue(Console& console);

}  // namespace silnia
