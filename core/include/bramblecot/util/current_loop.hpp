#pragma once
#include <boost/asio/io_context.hpp>

namespace bc {

// The event loop that the current thread runs, and runs alone (a runtime's
// worker thread), for work put off to the end of the loop's current turn;
// null on every other thread.
inline thread_local boost::asio::io_context* current_loop = nullptr;

}  // namespace bc
