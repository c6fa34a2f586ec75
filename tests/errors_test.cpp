// The names every binding gives the library's errors and the system's.
#include <gtest/gtest.h>

#include <cerrno>
#include <ios>
#include <string_view>
#include <system_error>

#include "stamp.h"

namespace {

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
        EXPECT_EQ(stamp::codeName({c.value, std::generic_category()}), c.name);
        EXPECT_EQ(stamp::codeName({c.value, std::system_category()}), c.name);
    }
    // The library's own system errors are std::errc values.
    EXPECT_EQ(stamp::codeName(std::make_error_code(std::errc::value_too_large)), "EOVERFLOW");
    EXPECT_EQ(stamp::codeName(std::make_error_code(std::errc::resource_unavailable_try_again)),
              "EAGAIN");
}

TEST(ErrorNames, UnknownNumbersOtherCategoriesAndNoError) {
    EXPECT_EQ(stamp::codeName({4095, std::generic_category()}), "E4095");
    EXPECT_EQ(stamp::codeName(std::make_error_code(std::io_errc::stream)), "");
    EXPECT_EQ(stamp::codeName({}), "");
}

}  // namespace
