#pragma once
// Name lookups on threads that exist from the start.
//
// The system's lookup (getaddrinfo) blocks, so it runs off the event loops.
// Asio's resolver starts a thread of its own for that at the first lookup
// of each event loop: at the process limit, or near the address-space
// limit, that start fails in the middle of a request, and the failure left
// the loop as an exception that ended the program. This resolver starts
// its threads when it is made; a lookup only queues work for them, and
// the awaiting task resumes on its own executor.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bc::net {

class NameResolver {
 public:
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
  using Done = std::function<void(boost::system::error_code, Endpoints)>;

  // Starts `threads` threads (at least one) at once. Throws bc::Error
  // ("cannot start the name resolver: {cause}") when one cannot start.
  explicit NameResolver(unsigned threads);
  // Stops: see stop().
  ~NameResolver();
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  // Lets the lookups under way finish and joins the threads; lookups
  // still queued, and any asked for from now on, end with
  // operation_aborted. Safe to call more than once. Call it before the
  // event loops that await lookups are shut down.
  void stop();

  // Looks up the TCP addresses of `host` (a name) for `port` on one of the
  // resolver's threads. Completes with void(error_code, Endpoints) on the
  // handler's executor, never inside this call, with the system's error
  // as Asio's resolver reports it. A cancellation through the handler's
  // cancellation slot (any type) completes it at once with
  // operation_aborted; the lookup itself cannot be interrupted, and its
  // answer is dropped when it comes.
  template <typename Token>
  auto async_resolve(std::string host, uint16_t port, Token&& token) {
    namespace asio = boost::asio;
    auto initiation = [this](auto handler, std::string name, uint16_t p) {
      using Handler = decltype(handler);
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto work = asio::make_work_guard(asio::get_associated_executor(handler));
      auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
      auto lookup = begin([held, work](boost::system::error_code ec, Endpoints found) mutable {
        asio::post(work.get_executor(), [h = std::move(**held), ec, found = std::move(found)]() mutable {
          std::move(h)(ec, std::move(found));
        });
        held->reset();
        work.reset();
      });
      if (slot.is_connected()) {
        slot.assign([lookup](asio::cancellation_type type) {
          if (type != asio::cancellation_type::none) end(*lookup, asio::error::operation_aborted, {});
        });
      }
      queue(lookup, std::move(name), p);
    };
    return asio::async_initiate<Token, void(boost::system::error_code, Endpoints)>(
        std::move(initiation), token, std::move(host), port);
  }

 private:
  struct Lookup;
  struct Shared;
  static std::shared_ptr<Lookup> begin(Done done);
  // Completes `lookup` with this outcome unless it is complete already.
  static void end(Lookup& lookup, boost::system::error_code ec, Endpoints found);
  void queue(std::shared_ptr<Lookup> lookup, std::string host, uint16_t port);
  static void serve(Shared& shared);  // a thread's loop

  std::shared_ptr<Shared> shared_;
};

}  // namespace bc::net
