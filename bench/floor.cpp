// The floor a whole run is measured against: prompt, one line in with fgets, one line out.
#include <cstdio>

int main() {
    std::fputs("Podaj liczbe naturalna: ", stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) != nullptr) std::fputs(line, stdout);
}
