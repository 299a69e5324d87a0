// silnia: asks for a whole number and shows its exact factorial, on this platform's console.
#include "dialogue/console.hpp"
#include "dialogue/dialogue.hpp"

int main() { return silnia::run_on_platform_console(silnia::run_dialogue); }
