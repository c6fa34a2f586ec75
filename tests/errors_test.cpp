// The names every binding gives the library's errors and the system's, the table they take them
// from, the version and the limits.
#include <gtest/gtest.h>

#include <cerrno>
#include <ios>
#include <string>
#include <string_view>
#include <system_error>

#include "stamp.h"

namespace {

// The expected names are typed out here, and name and codeName are both held to them, so renaming
// an enumerator or letting the two functions drift apart shows up. A new errc needs a row here,
// and a higher bound in the loop over the JSON's codes further down.
TEST(ErrorNames, EachErrcHasItsEnumeratorsNameAndAMessage) {
    const struct {
        stamp::errc e;
        std::string_view name;
    } cases[] = {
        {stamp::errc::malformed, "malformed"},
        {stamp::errc::below_required, "below_required"},
        {stamp::errc::prefix_missing, "prefix_missing"},
        {stamp::errc::digest_mismatch, "digest_mismatch"},
        {stamp::errc::stale, "stale"},
        {stamp::errc::from_future, "from_future"},
        {stamp::errc::replayed, "replayed"},
        {stamp::errc::busy, "busy"},
        {stamp::errc::store_unavailable, "store_unavailable"},
        {stamp::errc::rate_limited, "rate_limited"},
        {stamp::errc::spend_unknown, "spend_unknown"},
        {stamp::errc::challenge_invalid, "challenge_invalid"},
        {stamp::errc::challenge_expired, "challenge_expired"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stamp::name(c.e), c.name);
        EXPECT_EQ(stamp::codeName(c.e), c.name);
        EXPECT_NE(std::error_code(c.e).message(), "unknown stamp error") << c.name;
    }
    // Zero and 999 match no enumerator, and the cast makes them legal errc values: both lookups
    // must answer with an empty name.
    EXPECT_EQ(stamp::name(static_cast<stamp::errc>(0)), "");
    EXPECT_EQ(stamp::codeName(static_cast<stamp::errc>(999)), "");
}

TEST(ErrorNames, SystemErrorsGetTheirErrnoSymbolInEitherCategory) {
    const struct {
        int value;
        std::string_view name;
    } cases[] = {
        {EINVAL, "EINVAL"},
        {EOVERFLOW, "EOVERFLOW"},
        {ENOMEM, "ENOMEM"},
        {ETIMEDOUT, "ETIMEDOUT"},
        {ECANCELED, "ECANCELED"},
        {EAGAIN, "EAGAIN"},
        {EIO, "EIO"},
        {ENODATA, "ENODATA"},
        {EPIPE, "EPIPE"},
        // Two symbols, one value on Linux: the one POSIX and Node prefer.
        {ENOTSUP, "ENOTSUP"},
        {EOPNOTSUPP, EOPNOTSUPP == ENOTSUP ? "ENOTSUP" : "EOPNOTSUPP"},
        {EWOULDBLOCK, EWOULDBLOCK == EAGAIN ? "EAGAIN" : "EWOULDBLOCK"},
    };
    for (const auto& c : cases) {
        // The same number goes in under both categories, so the lookup has to accept either one
        // and not compare against a single category.
        EXPECT_EQ(stamp::codeName({c.value, std::generic_category()}), c.name);
        EXPECT_EQ(stamp::codeName({c.value, std::system_category()}), c.name);
    }
    // The library's own system errors are std::errc values.
    EXPECT_EQ(stamp::codeName(std::make_error_code(std::errc::value_too_large)), "EOVERFLOW");
    EXPECT_EQ(stamp::codeName(std::make_error_code(std::errc::resource_unavailable_try_again)),
              "EAGAIN");
}

TEST(ErrorNames, UnknownNumbersOtherCategoriesAndNoError) {
    // A number without a symbol still yields something printable: E followed by the decimal value.
    EXPECT_EQ(stamp::codeName({4095, std::generic_category()}), "E4095");
    // io_errc::stream has the value 1, which is EPERM among the errno numbers, so a lookup by
    // number alone would name it wrongly. The category has to count.
    EXPECT_EQ(stamp::codeName(std::make_error_code(std::io_errc::stream)), "");
    // A default error_code is value 0 in the system category, which must give an empty name and
    // not fall through to "E0".
    EXPECT_EQ(stamp::codeName({}), "");
}

// A JSON value of the table's kinds (objects, arrays, strings of printable ASCII without escapes,
// unsigned integers) at `at`, moving past it: false at the first byte a JSON parser would refuse.
bool jsonValue(std::string_view text, std::size_t& at) {
    // Also reached by recursion when the text ends right after a comma or colon, so every read of
    // text[at] below is in range.
    if (at >= text.size()) return false;
    const char c = text[at];
    if (c == '"') {
        // Starts past the opening quote. Bytes above 0x7f are refused whether char is signed (they
        // compare below the space) or unsigned (above the tilde).
        for (++at; at < text.size() && text[at] != '"'; ++at)
            if (text[at] < ' ' || text[at] > '~' || text[at] == '\\') return false;
        // The loop stops at the closing quote or at the end of the text; only the first is a
        // complete string, and the increment steps past that quote.
        return at++ < text.size();
    }
    if (c >= '0' && c <= '9') {
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return true;
    }
    if (c != '{' && c != '[') return false;
    const char close = c == '{' ? '}' : ']';
    // Empty containers are settled here because the loop below demands a value after the opening
    // bracket and after each comma. That demand is what refuses a trailing comma.
    if (++at < text.size() && text[at] == close) return ++at, true;
    for (;;) {
        // The quote is tested before recursing, since jsonValue alone would take a number as a
        // key: {1:2} fails here. The last test consumes the colon.
        if (c == '{' && !(at < text.size() && text[at] == '"' && jsonValue(text, at) &&
                          at < text.size() && text[at++] == ':'))
            return false;
        if (!jsonValue(text, at) || at >= text.size()) return false;
        if (text[at] == close) return ++at, true;
        // Anything but a comma between values ends the parse, whitespace included: [1 2] stops at
        // the space.
        if (text[at++] != ',') return false;
    }
}

// The JSON the bindings read is the library's own answers, each entry once, and JSON a parser
// takes.
TEST(Table, JsonHoldsEveryCodeSystemErrorAndLimit) {
    const std::string json(stamp::TableJson());
    std::size_t end = 0;
    // Both halves matter: jsonValue stops after one complete value, so only the comparison with
    // the size catches bytes left over. On failure the message shows the text up to where parsing
    // stopped.
    EXPECT_TRUE(jsonValue(json, end) && end == json.size()) << json.substr(0, end);
    EXPECT_EQ(json.substr(0, 10), "{\"codes\":[");
    for (const std::string_view bad : {R"({"a":1,})", "[1 2]", R"({"a"})", R"("x)", "{1:2}"}) {
        std::size_t at = 0;
        EXPECT_FALSE(jsonValue(bad, at) && at == bad.size()) << bad;  // the check itself
    }
    EXPECT_EQ(json.find(",]"), std::string::npos);
    EXPECT_EQ(json.find(",}"), std::string::npos);

    // The loop relies on the codes being numbered 1 to 13 without gaps.
    for (int value = 1; value <= 13; ++value) {
        const auto e = static_cast<stamp::errc>(value);
        const std::string entry = "{\"value\":" + std::to_string(value) + ",\"name\":\"" +
                                  std::string(stamp::name(e)) + "\",\"message\":\"" +
                                  std::error_code(e).message() + "\"}";
        // The whole object is searched for as one string, so field order and the lack of spaces
        // are part of what is checked.
        EXPECT_NE(json.find(entry), std::string::npos) << entry;
    }
    // Notices a fourteenth code added to the table while the loop above still ends at 13.
    EXPECT_EQ(json.find("\"value\":14"), std::string::npos);

    for (const std::errc e :
         {std::errc::invalid_argument, std::errc::value_too_large, std::errc::not_enough_memory,
          std::errc::operation_canceled, std::errc::timed_out, std::errc::not_supported,
          std::errc::resource_unavailable_try_again}) {
        // The expected symbol comes from codeName itself, so this checks that the JSON agrees with
        // it; the spellings are pinned in the tests above.
        const std::string code(stamp::codeName(std::make_error_code(e)));
        EXPECT_NE(json.find("\"code\":\"" + code + "\""), std::string::npos) << code;
    }

    const struct {
        const char* name;
        std::uint64_t value;
    } limits[] = {
        {"maxDifficulty", stamp::limits::kMaxDifficulty},
        {"maxStampBytes", stamp::limits::kMaxStampBytes},
        {"maxResourceBytes", stamp::limits::kMaxResourceBytes},
        {"workBytes", stamp::limits::kWorkBytes},
        {"challengeChars", stamp::Challenges::kChars},
        {"minKeyBytes", stamp::limits::kMinKeyBytes},
        {"maxInFlight", 1024},
    };
    for (const auto& l : limits) {
        std::string entry = "\"";
        entry.append(l.name).append("\":").append(std::to_string(l.value));
        // The character after the number has to be matched too: "maxInFlight":1024 alone would
        // also be found in "maxInFlight":10240.
        EXPECT_TRUE(json.find(entry + ",") != std::string::npos ||
                    json.find(entry + "}") != std::string::npos)
            << entry;
    }
}

// The limits are the library's behaviour, not only numbers: a stamp one byte longer than the
// longest is malformed before parsing, a difficulty above the most is refused by every call.
TEST(Table, LimitsAreWhereTheLibraryDrawsTheLine) {
    // Each field at its widest: 2 characters of difficulty, 20 for the smallest 64-bit clock, 32
    // of nonce, 64 of digest and 3 colons make 121.
    const std::string longest =
        "64:-9223372036854775808:" + std::string(32, '0') + ":" + std::string(64, '0');
    EXPECT_EQ(longest.size(), stamp::limits::kMaxStampBytes);
    // Well formed and of the longest size: only the derivation can refuse it.
    EXPECT_FALSE(stamp::Precheck(longest, 0));
    EXPECT_EQ(stamp::Precheck(longest + "0", 0), stamp::errc::malformed);
    // The all-zero digest has every leading zero it could be asked for, so the refusal can only
    // come from the difficulty required.
    EXPECT_EQ(stamp::Precheck(longest, stamp::limits::kMaxDifficulty + 1),
              stamp::errc::below_required);
    EXPECT_EQ(stamp::PoW(stamp::limits::kMaxDifficulty + 1, "r").second,
              std::errc::invalid_argument);
}

TEST(Table, PrecheckRefusesAsVerifyDoesWithoutADerivation) {
    const std::string nonce(32, 'a');
    // Against a required difficulty of 2, a claim of 1 is below_required; a claim of 2 with a
    // digest starting "0f" is prefix_missing; the same claim with "00f" passes.
    const struct {
        std::string stamp;
        std::uint64_t difficulty;
        std::error_code want;
    } cases[] = {
        {"junk", 0, stamp::errc::malformed},
        {"1:5:" + nonce + ":0" + std::string(63, 'f'), 2, stamp::errc::below_required},
        {"2:5:" + nonce + ":0" + std::string(63, 'f'), 2, stamp::errc::prefix_missing},
        {"2:5:" + nonce + ":00" + std::string(62, 'f'), 2, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stamp::Precheck(c.stamp, c.difficulty), c.want) << c.stamp;
        // Only refusals are compared with Verify. The stamp that passes has a made-up digest,
        // which Precheck does not derive.
        if (c.want) {
            EXPECT_EQ(stamp::Verify(c.stamp, "r", c.difficulty).second, c.want) << c.stamp;
        }
    }
}

TEST(Version, HeaderAndLibraryAgree) {
    // Header string, header numbers and the build's version are each compared with Version(), so
    // raising one of them alone fails.
    EXPECT_EQ(stamp::Version(), STAMP_VERSION_STRING);
    EXPECT_EQ(stamp::Version(), std::to_string(STAMP_VERSION_MAJOR) + "." +
                                    std::to_string(STAMP_VERSION_MINOR) + "." +
                                    std::to_string(STAMP_VERSION_PATCH));
    EXPECT_EQ(stamp::Version(), STAMP_PROJECT_VERSION);  // CMake's
}

}  // namespace
