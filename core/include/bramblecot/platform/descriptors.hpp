#pragma once
// The process's limit on open descriptors. Every proxied exchange holds
// two (the client's and the target's connection), and the soft limit a
// session starts programs with (often 1024) is soon reached by a few
// hundred browser tabs, or by anyone who opens connections and waits; the
// hard limit, which only the administrator can raise, is usually far
// higher.
#include <cstddef>
#include <cstdint>

namespace bc::platform {

// Raises the soft limit to the hard limit, as servers do; called once at
// the start of each program, before any other thread runs. Answers the
// soft limit in force afterwards.
uint64_t raise_descriptor_limit();

// The soft limit in force; when the system does not tell it, no limit is
// known and this is the largest number, so that no client is let go for a
// limit nobody read.
uint64_t descriptor_limit();

// Whether `fd`, the descriptor just handed out for an accepted connection,
// leaves fewer than `reserve` descriptors for the rest of the program
// under the soft limit in force now (read at each call: a limit lowered
// on the running program counts at once). The system hands out the
// lowest free descriptor, so every one below `fd` is taken: a number this
// high means that at most `reserve` are left. Counting the open ones
// would take a look at each; this costs one system call. Free ones
// scattered below the highest in use are not seen until they are taken,
// which the system does first.
bool few_descriptors_left(int fd, int reserve);

// Whether an accept failed for want of a descriptor: the program's limit
// (EMFILE) or the system's (ENFILE).
bool out_of_descriptors(int err);

// A descriptor held in reserve for let_go_waiting_connections. Taken at
// the start, while the program has few open, so that its number stays
// under a limit lowered later; taken again by a later call when it was
// lost (cheap when it is held).
void hold_spare_descriptor();

// Lets go of the connections that wait in the queue of the listening
// socket `listener` while no descriptor is left: each is accepted on the
// spare descriptor given up for it and closed at once, and the spare is
// taken again. Without this they would wait in the system's queue until
// descriptors came free and then be served, long after their clients gave
// up. Answers how many were let go (none when no spare could be had).
// Safe from any thread.
std::size_t let_go_waiting_connections(int listener);

// In a child between fork and exec (async-signal-safe): puts back the soft
// limit the program started with, so a child program sees the limit it
// would have had without us (a program that uses select() breaks on
// descriptors above 1024).
void restore_descriptor_limit_in_child() noexcept;

}  // namespace bc::platform
