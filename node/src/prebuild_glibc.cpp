// Linked into the prebuilt addons only, which carry libstdc++ inside them. Debian 12's libstdc++
// was built against glibc 2.36, and its std::random_device takes arc4random, new in 2.36: that
// one reference would make the addon refuse to load on glibc 2.34 (RHEL 9) and 2.35 (Ubuntu
// 22.04). Nothing of the library uses std::random_device (its random source is random/), but
// the archive member comes along with the string code the library does use. This definition is
// found in the link before the C library's, and stands on getrandom (glibc 2.25).
#include <errno.h>
#include <sys/random.h>

#include <cstdint>

extern "C" __attribute__((visibility("hidden"))) std::uint32_t arc4random() noexcept {
    std::uint32_t value;
    while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        if (errno != EINTR) __builtin_trap();
    }
    return value;
}
