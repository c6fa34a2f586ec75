// Process services of the stamp command: start-up checks, writing standard output, signals, exit.
//
// The command's statuses, in one place:
//   0                  main's work is done, whether or not a stamp was minted and written
//                      (a failed draw or a failed write other than a broken pipe is dropped);
//   death by SIGPIPE   standard output's reader has gone (a shell reports 141);
//   2                  a standard descriptor is unusable at start-up (one line on standard error),
//                      or, should raising SIGPIPE somehow not end the process, after a broken pipe.
//
// Signals after start-up: SIGINT and SIGHUP end the process, unless they were ignored at start,
// when they stay ignored; SIGTERM ends it even if it was ignored. SIGPIPE, SIGUSR1, SIGUSR2,
// SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR and signals 35 to 64 are caught by
// a handler that does nothing, even if they were ignored at start. SIGCHLD, SIGURG and SIGWINCH
// take their default, which does nothing. The job-control signals (SIGTSTP, SIGTTIN, SIGTTOU,
// SIGCONT) keep whatever the process inherited. Every signal given a reaction here is also
// unblocked, so that the reaction happens whatever mask the parent left.
#ifndef STAMP_PROCESS_PROCESS_H
#define STAMP_PROCESS_PROCESS_H

#include <span>
#include <system_error>

namespace stamp::process {

// Runs before the command's first step, on its only thread:
//  1. descriptors 0, 1, 2, in order, are checked with F_GETFD; a closed one (EBADF) gets
//     "/dev/null" opened O_RDWR in its place, so that no later open takes a standard number;
//  2. standard output's status flags are read once; if O_NONBLOCK is set, descriptor 1 is
//     registered with epoll so that a write that would block can wait (its flags are never
//     changed, since the open file description is shared with other processes);
//  3. the signal reactions above.
// If a descriptor cannot be checked or replaced, writes one line naming it to standard error and
// exits with status 2.
void startUp() noexcept;

// Hands all of `bytes` to descriptor 1: one write request for what is left, again after EINTR or
// a partial write; on EAGAIN, waits for writability if start-up registered descriptor 1 (a wait
// interrupted by a signal waits again). Returns the error that ended the loop, ENOSPC for a write
// that took nothing without an error, or no error once everything is written. Bytes written
// before a failure stay written.
std::error_code writeStdout(std::span<const char> bytes) noexcept;

// Ends the process by SIGPIPE, as a pipeline expects after a broken pipe: the default action
// restored, the signal unblocked and raised in the calling thread. Exits with status 2 should the
// process somehow survive.
[[noreturn]] void dieOfBrokenPipe() noexcept;

// Exits at once with status 0: no exit handlers, no static destructors, no thread waited for.
[[noreturn]] void exitNow() noexcept;

}  // namespace stamp::process

#endif
