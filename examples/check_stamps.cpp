// A server-side check: reads stamps from standard input, one per line, and prints for each line
// "ok CLOCK" (the stamp's clock reading, for the caller's own freshness window) or the reason it
// was refused.
//
//   check_stamps [RESOURCE [DIFFICULTY]]    defaults: the command's own "test" and 2
//
// Exit status: 0 when every stamp was accepted, 1 when any was refused, 2 on bad arguments.
#include <stamp.h>

#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    const std::string_view resource = argc > 1 ? argv[1] : "test";
    std::uint64_t difficulty = 2;
    if (argc > 2) {
        const std::string_view text = argv[2];
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), difficulty);
        if (ec != std::errc() || end != text.data() + text.size() || argc > 3) {
            std::cerr << "usage: check_stamps [RESOURCE [DIFFICULTY]]\n";
            return 2;
        }
    }

    bool allAccepted = true;
    std::string line;
    while (std::getline(std::cin, line)) {  // the line feed is dropped; anything else counts
        auto [clock, err] = stamp::Verify(line, resource, difficulty);
        if (err) {
            std::cout << err.message() << '\n';
            allAccepted = false;
        } else {
            std::cout << "ok " << clock << '\n';
        }
    }
    return allAccepted ? 0 : 1;
}
