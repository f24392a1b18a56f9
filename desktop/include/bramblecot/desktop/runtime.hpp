#pragma once
// The desktop program's asynchronous runtime: one io_context served by a
// few threads. Command bodies, the event forwarder and the embedded start
// run here; the main thread belongs to the shell.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace bc::desktop {

class Runtime {
 public:
  // `threads` 0: one per CPU, at least two.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Starts `task` as a task of its own that nothing waits for; whatever
  // escapes it is logged under `name` (a string literal).
  void spawn(boost::asio::awaitable<void> task, const char* name);
  // Ends the threads; tasks not finished are dropped with the context.
  void stop();

 private:
  boost::asio::io_context io_;
  std::unique_ptr<void, void (*)(void*)> work_;
  std::vector<std::thread> threads_;
};

}  // namespace bc::desktop
