// A server-side check: reads stamps from standard input, one per line, and prints for each line
// "ok CLOCK" (the stamp's clock reading) or the reason it was refused. One stamp::Verifier serves
// every line, as one would serve every request of a server: it refuses stale stamps and stamps
// from the future, and each stamp is accepted once (a repeated line is "stamp already spent").
//
//   check_stamps [RESOURCE [DIFFICULTY [SPENT_URL]]]    defaults: the command's own "test" and 2
//
// SPENT_URL ("redis://HOST:PORT[/DB]" or "unix:PATH") keeps the spent stamps in Redis, shared
// with every checker using the same one; without it they are kept in this process's memory.
//
// Exit status: 0 when every stamp was accepted, 1 when any was refused, 2 on bad arguments or a
// store that cannot be reached.
#include <stamp.h>

#include <charconv>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    const std::string_view resource = argc > 1 ? argv[1] : "test";
    stamp::VerifierOptions options;
    if (argc > 2) {
        const std::string_view text = argv[2];
        auto [end, ec] =
            std::from_chars(text.data(), text.data() + text.size(), options.difficulty);
        if (ec != std::errc() || end != text.data() + text.size() || argc > 4) {
            std::cerr << "usage: check_stamps [RESOURCE [DIFFICULTY [SPENT_URL]]]\n";
            return 2;
        }
    }
    if (argc > 3) {
        auto [store, err] = stamp::RedisSpentStore(argv[3]);
        if (err) {
            std::cerr << "check_stamps: " << argv[3] << ": " << err.message() << '\n';
            return 2;
        }
        options.spent = store;
    }
    options.concurrency = 1;  // one line at a time
    stamp::Verifier verifier(options);

    bool allAccepted = true;
    std::string line;
    while (std::getline(std::cin, line)) {  // the line feed is dropped; anything else counts
        auto [clock, err] = verifier.check(line, resource);
        if (err) {
            // A server would answer busy and store_unavailable with "try again later" (503).
            std::cout << err.message() << '\n';
            allAccepted = false;
        } else {
            std::cout << "ok " << clock << '\n';
        }
    }
    return allAccepted ? 0 : 1;
}
