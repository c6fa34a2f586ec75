// One variant's entry points for bench/ab/run: compiled once per variant, with -Dstamp=stamp_NAME
// so that every variant's library lives in a namespace of its own, and -DAB_NAME=NAME.
#include <cstdio>
#include <cstdlib>

#include "argon2/argon2id.h"

#define AB_CAT2(a, b) a##b
#define AB_CAT(a, b) AB_CAT2(a, b)

extern "C" void* AB_CAT(AB_NAME, _make)(unsigned threads) {
    stamp::argon2::Options options;
    options.threads = threads;
    // AB_KERNEL=NAME: that routine of the registry rather than the best one.
    if (const char* name = std::getenv("AB_KERNEL")) {
        options.kernel = stamp::argon2::findKernel(name);
        if (!options.kernel || !options.kernel->runsHere()) {
            std::fprintf(stderr, "ab: no routine %s runs in this build here\n", name);
            std::exit(2);
        }
    }
    return new stamp::argon2::Context(65536, 4, options);
}

extern "C" int AB_CAT(AB_NAME, _derive)(void* c, const unsigned char* nonce,
                                        const unsigned char* salt, unsigned saltBytes,
                                        unsigned char* tag) {
    stamp::argon2::Params p;
    p.password = {nonce, 16};
    p.salt = {salt, saltBytes};
    p.passes = 1;
    p.memoryKiB = 65536;
    p.lanes = 4;
    return static_cast<stamp::argon2::Context*>(c)->derive(p, {tag, 32}) ? 1 : 0;
}

#ifdef AB_MINT
#include <chrono>

#include "stamp.h"

// Mint's own search, as MeasureRate runs it, for `ms` milliseconds on `threads` processors.
extern "C" double AB_CAT(AB_NAME, _mint_rate)(unsigned threads, unsigned ms) {
    stamp::MintOptions options;
    options.threads = threads;
    return stamp::MeasureRate(options, std::chrono::milliseconds(ms)).first;
}
#endif
