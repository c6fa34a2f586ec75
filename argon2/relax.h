// A hint to the processor that the thread is spinning on a value another thread will change:
// on x86 the PAUSE instruction, which saves power and frees the core's other thread while waiting.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define STAMP_CPU_RELAX() _mm_pause()
#else
#define STAMP_CPU_RELAX() ((void)0)
#endif
