#pragma once
// The process's limit on open descriptors. Every proxied exchange holds
// two (the client's and the target's connection), and the soft limit a
// session starts programs with (often 1024) is soon reached by a few
// hundred browser tabs, or by anyone who opens connections and waits; the
// hard limit, which only the administrator can raise, is usually far
// higher.
#include <cstdint>

namespace bc::platform {

// Raises the soft limit to the hard limit, as servers do; called once at
// the start of each program, before any other thread runs. Answers the
// soft limit in force afterwards.
uint64_t raise_descriptor_limit();

// The soft limit in force.
uint64_t descriptor_limit();

// In a child between fork and exec (async-signal-safe): puts back the soft
// limit the program started with, so a child program sees the limit it
// would have had without us (a program that uses select() breaks on
// descriptors above 1024).
void restore_descriptor_limit_in_child() noexcept;

}  // namespace bc::platform
