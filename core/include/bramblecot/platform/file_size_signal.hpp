#pragma once
// SIGXFSZ: the kernel sends it to a process whose write would take a file
// past the process's limit on file sizes (RLIMIT_FSIZE, `ulimit -f`), and
// by default it ends the process, half-way through whatever file it was
// writing. A program that saves files takes the write's error (EFBIG)
// instead: the save then undoes itself and reports "File too large", as it
// does a full disk, and the program goes on.
namespace bc::platform {

// Ignores SIGXFSZ from here on, remembering how the program started with
// it; called first thing in main, before anything is written.
void ignore_file_size_signal() noexcept;

// Gives SIGXFSZ back the disposition the program started with, for a
// program about to run in this process: a child between fork and exec
// (async-signal-safe), or the program starting itself again. An ignored
// signal stays ignored across exec, so without this every program we start
// would ignore it because we do. Does nothing unless
// ignore_file_size_signal() ran.
void restore_file_size_signal() noexcept;

}  // namespace bc::platform
