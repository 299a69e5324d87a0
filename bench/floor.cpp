// The floor a whole run is measured against: prompt, one line in, one line out.
#include <iostream>
#include <string>

int main() {
    std::cout << "Podaj liczbe naturalna: ";
    std::string line;
    std::getline(std::cin, line);
    std::cout << line << '\n';
}
