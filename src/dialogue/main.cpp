// silnia: asks for a whole number and shows its exact factorial.
#include <iostream>

#include "dialogue/console.hpp"
#include "dialogue/dialogue.hpp"

int main() {
    const auto console = silnia::make_platform_console(std::cin, std::cout);
    return silnia::run_dialogue(*console, std::cin, std::cout);
}
