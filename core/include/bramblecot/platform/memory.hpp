#pragma once
// How the process's allocator gives memory back to the system, and how
// the process ends when it has none left to give.
//
// glibc serves blocks of 128 KiB and more with mmap, each given back when
// freed, but by default it raises that threshold to the size of the
// largest such block freed so far (up to 32 MiB). After one large request
// head or body buffer has come and gone, every later block of that size
// comes from the heap arenas, which keep what is freed in their middle: a
// thousand half-sent heads of 400 KB then leave hundreds of megabytes
// resident after their connections have closed.
namespace bc::platform {

// Fixes the threshold at glibc's default, so that large blocks are always
// mapped on their own and unmapped when freed; called once at the start of
// each program, before any other thread runs.
void return_large_blocks_to_system();

// A failed allocation that reaches std::terminate (thrown where nothing can
// take it: from a destructor, or inside the event-loop library's own
// noexcept steps) ends the program with "out of memory" in the log and
// exit status 1, rather than an abort that says nothing a user can read.
// Any other cause of terminate ends it as before. Called once at the start
// of each program.
void exit_when_out_of_memory();

}  // namespace bc::platform
