// The scenario every surface runs (tests/parity.scenario), on the library's own Verifier: the
// codes it gives, in order, are the ones the file expects, which the Node package's native addon
// and WebAssembly backend are held to as well (node/test/parity.test.js).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stamp.h"

#ifndef STAMP_PARITY_SCENARIO
#error "STAMP_PARITY_SCENARIO names the scenario file"
#endif

namespace {

// Splits on runs of whitespace, so a field can't be empty, and a blank line gives an empty vector.
std::vector<std::string> fieldsOf(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

// What the scenario's lines build up as they run. Verifiers and stamps are stored by name and
// looked up by later lines with at(), which throws for an unknown name, so a line that defines a
// name must come before those that use it. A name defined again replaces its earlier entry.
struct Scenario {
    std::shared_ptr<const stamp::Challenges> challenges;
    std::string challenge;
    std::map<std::string, std::unique_ptr<stamp::Verifier>> verifiers;
    std::map<std::string, std::string> stamps;

    std::string resource(const std::string& r) const {
        // The prefix is 10 characters long, so whatever follows it is kept: "@challenge/x" becomes
        // the issued challenge followed by "/x".
        if (r.starts_with("@challenge")) return challenge + r.substr(10);
        if (r.starts_with("@forged")) return std::string(76, 'A') + r.substr(7);
        return r;
    }

    // NAME, NAME/claim=N, NAME/clock=+N, NAME/flip, or junk.
    std::string stamp(const std::string& given) const {
        if (given == "junk") return "junk";
        const std::size_t slash = given.find('/');
        // A copy, so an edit leaves the stored stamp as it was minted for later lines.
        std::string s = stamps.at(given.substr(0, slash));
        if (slash == std::string::npos) return s;
        const std::string edit = given.substr(slash + 1);
        // The first two colons bound the clock field. In "2:1700000000:..." they are at 1 and 12,
        // so the clock is the 10 characters from 2, and "clock=+5" turns it into 1700000005. The
        // claim is all that comes before the first colon.
        const std::size_t first = s.find(':'), second = s.find(':', first + 1);
        if (edit.starts_with("claim=")) return edit.substr(6) + s.substr(first);
        if (edit.starts_with("clock=")) {
            const std::int64_t clock =
                std::stoll(s.substr(first + 1, second - first - 1)) + std::stoll(edit.substr(6));
            return s.substr(0, first + 1) + std::to_string(clock) + s.substr(second);
        }
        if (edit == "flip") {
            // The last character changes whatever it was: '0' becomes '1', anything else becomes
            // '0'.
            s.back() = s.back() == '0' ? '1' : '0';
            return s;
        }
        ADD_FAILURE() << "no such edit: " << given;
        return s;
    }

    static std::string code(const std::error_code& err) {
        return err ? std::string(stamp::codeName(err)) : "ok";
    }
};

TEST(Parity, TheScenarioGivesItsCodesInOrder) {
    std::ifstream file(STAMP_PARITY_SCENARIO);
    ASSERT_TRUE(file) << STAMP_PARITY_SCENARIO;
    const std::string secret = "the parity scenario's secret, 32 bytes or more";
    auto [challenges, err] = stamp::Challenges::make(
        {reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()},
        std::chrono::seconds(60));
    ASSERT_FALSE(err);
    Scenario run;
    run.challenges = challenges;
    // Issued once, so each "@challenge" in the run stands for the same string.
    run.challenge = challenges->issue().first;

    int steps = 0;
    for (std::string line; std::getline(file, line);) {
        const auto f = fieldsOf(line);
        if (f.empty() || f[0].starts_with('#')) continue;
        SCOPED_TRACE(line);
        if (f[0] == "verifier") {
            ASSERT_EQ(f.size(), 6u);
            stamp::VerifierOptions o;
            o.difficulty = std::stoull(f[2]);
            o.concurrency = static_cast<unsigned>(std::stoul(f[3]));
            o.maxWait = std::chrono::milliseconds(std::stoll(f[4]));
            // Only a verifier whose last field is "1" is given the challenges; the others keep the
            // option's default.
            if (f[5] == "1") o.challenges = run.challenges;
            run.verifiers[f[1]] = std::make_unique<stamp::Verifier>(o);
        } else if (f[0] == "stamp") {
            ASSERT_EQ(f.size(), 4u);
            auto [s, mintErr] = stamp::Mint(std::stoull(f[2]), run.resource(f[3]));
            ASSERT_FALSE(mintErr) << mintErr.message();
            run.stamps[f[1]] = s;
        } else if (f[0] == "check") {
            ASSERT_EQ(f.size(), 6u);
            // A "-" stands for an empty last argument, which a line split on whitespace could not
            // express otherwise.
            auto [clock, checkErr] = run.verifiers.at(f[1])->check(
                run.stamp(f[2]), run.resource(f[3]), f[4] == "-" ? "" : f[4]);
            EXPECT_EQ(Scenario::code(checkErr), f[5]);
            ++steps;
        } else if (f[0] == "together") {
            ASSERT_GE(f.size(), 4u);
            stamp::Verifier& v = *run.verifiers.at(f[1]);
            // The stamps start at field 3, so the codes number three fewer than the fields. Each
            // thread writes only its own element and otherwise reads run and f, so the threads
            // need no lock around them.
            std::vector<std::string> codes(f.size() - 3);
            std::vector<std::thread> threads;
            for (std::size_t i = 3; i < f.size(); ++i)
                threads.emplace_back([&, i] {
                    codes[i - 3] = Scenario::code(v.check(run.stamp(f[i]), "r").second);
                });
            for (auto& t : threads) t.join();
            // Which thread gets which code depends on scheduling, so the codes are sorted before
            // they are compared. The file must list them in sorted order, joined by commas: "ok"
            // and "a" are expected as "a,ok".
            std::sort(codes.begin(), codes.end());
            std::string joined;
            for (const auto& c : codes) joined += (joined.empty() ? "" : ",") + c;
            EXPECT_EQ(joined, f[2]);
            ++steps;
        } else {
            ADD_FAILURE() << "unknown directive";
        }
    }
    // Keeps an empty or cut-off scenario from passing: at least 11 check or together lines must
    // have run.
    EXPECT_GT(steps, 10);
}

}  // namespace
