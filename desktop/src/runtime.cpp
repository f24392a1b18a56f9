#include "bramblecot/desktop/runtime.hpp"
#include "bramblecot/util/spawn.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <algorithm>
#include <exception>

namespace bc::desktop {

namespace asio = boost::asio;

namespace {
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
}

Runtime::Runtime(unsigned threads)
    : work_(new WorkGuard(io_.get_executor()), [](void* p) { delete static_cast<WorkGuard*>(p); }) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  // A handler that fails (a wait that cannot be set up for want of memory,
  // say) ends alone, logged; the thread runs on.
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run_until_stopped(io_); });
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(asio::awaitable<void> task, const char* name) { bc::spawn(io_, std::move(task), name); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
  threads_.clear();
}

}  // namespace bc::desktop
