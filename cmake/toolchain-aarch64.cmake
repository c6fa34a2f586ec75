# Cross-compiles for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu, finding arm64 libraries
# (GoogleTest, the libargon2 oracle) in Debian's multiarch directories, and runs what it builds
# (the tests, and the test discovery at build time) under qemu-user:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
# Needs `dpkg --add-architecture arm64` and the packages scripts/install-deps aarch64 installs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The cross toolchain's own sysroot, then the multiarch tree of the host (/usr/lib/aarch64-linux-gnu
# and /usr/include, where Debian puts libgtest-dev:arm64 and libargon2-dev:arm64).
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# The loader, C library and libstdc++ of the cross toolchain live under /usr/aarch64-linux-gnu:
# qemu takes the loader from there (-L), and LD_LIBRARY_PATH makes the loader take the C library
# from there too. Without it the loader would find Debian's libc6:arm64 in /lib/aarch64-linux-gnu
# first (a dependency of the arm64 -dev packages), a different build from the cross loader, and
# the first thread start would hang. Other libraries (libargon2) come from the multiarch tree.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
