// What Verify costs: the median time of one call on a valid stamp (one derivation) and on stamps
// it refuses without deriving, each kind timed separately.
//
//   verify_cost [STAMP]    STAMP for the resource "test" at difficulty 2; minted with PoW if absent
#include <stamp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Median over `rounds` of the mean time of `batch` calls, in nanoseconds.
double medianNanoseconds(const std::string& text, std::uint64_t required, int rounds, int batch,
                         std::error_code& last) {
    std::vector<double> samples;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        for (int i = 0; i < batch; ++i) last = stamp::Verify(text, "test", required).second;
        const std::chrono::duration<double, std::nano> spent = Clock::now() - start;
        samples.push_back(spent.count() / batch);
    }
    std::nth_element(samples.begin(), samples.begin() + rounds / 2, samples.end());
    return samples[rounds / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string valid;
    if (argc > 1) {
        valid = argv[1];
    } else {
        std::error_code err;
        std::tie(valid, err) = stamp::PoW(2, "test");
        if (err) {
            std::fprintf(stderr, "verify_cost: PoW: %s\n", err.message().c_str());
            return 1;
        }
    }

    // Refused at each cheap step; the one-character case walks the whole text before refusing.
    std::string lastUpper = valid;
    lastUpper.back() = 'F';
    std::string raised = valid;
    raised.replace(0, raised.find(':'), "64");
    const struct {
        const char* what;
        std::string text;
        std::uint64_t required;
        int rounds, batch;
    } kinds[] = {
        {"valid stamp (one derivation)", valid, 2, 31, 1},
        {"malformed: empty", "", 2, 101, 10000},
        {"malformed: last character upper case", lastUpper, 2, 101, 10000},
        {"malformed: trailing line feed", valid + "\n", 2, 101, 10000},
        {"well formed, difficulty below the required 3", valid, 3, 101, 10000},
        {"well formed, digest lacks its 64 zeros", raised, 2, 101, 10000},
    };
    for (const auto& k : kinds) {
        std::error_code last;
        const double ns = medianNanoseconds(k.text, k.required, k.rounds, k.batch, last);
        std::printf("%-46s %12.3f us  (%s)\n", k.what, ns / 1000,
                    last ? last.message().c_str() : "ok");
    }
    return 0;
}
