// What the browser build's C library lacks for argon2::Context: a module instance runs on one
// thread, so the processors it may use are one, which usableProcessors reads from a failed call.
#include <errno.h>
#include <sched.h>

extern "C" int sched_getaffinity(pid_t, size_t, cpu_set_t*) {
    errno = ENOSYS;
    return -1;
}

extern "C" int __sched_cpucount(size_t, const cpu_set_t*) { return 1; }
