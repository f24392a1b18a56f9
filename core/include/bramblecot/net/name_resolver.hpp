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
//
// A lookup can hang for as long as the system's resolver waits for a DNS
// server that does not answer. It holds back no other name: `localhost`
// and its subdomains, and addresses, are answered without a lookup; one
// lookup per name is in flight, shared by all who wait for it; and a name
// that finds every thread held gets a thread of its own, up to kMostThreads.
// Where none can start (the process limit), that is logged once and the
// name waits; the next ask of any name, once one can start, starts the
// threads that the waiting names need.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bramblecot/util/wakeup.hpp"

namespace bc::net {

class NameResolver {
 public:
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

  // Threads started when a name finds none free, beyond those started at
  // once, are let go after this long without a name.
  static constexpr std::chrono::seconds kIdleLimit{30};
  // The threads a resolver runs at most: names past them wait for the next
  // thread to come free.
  static constexpr unsigned kMostThreads = 32;

  // How a name is looked up: the system's lookup unless a test gives
  // another. Addresses come with port 0.
  using LookUp = std::function<std::pair<boost::system::error_code, Endpoints>(const std::string& name)>;

  // Starts `threads` threads (at least one) at once, which serve as long
  // as the resolver. Throws bc::Error ("cannot start the name resolver:
  // {cause}") when one cannot start. With the system's lookup, the first
  // resolver of the process also has the C library make its name-service
  // state, which it cannot survive failing to make at a later lookup (under
  // an address-space limit set meanwhile); that asks no DNS server.
  explicit NameResolver(unsigned threads, LookUp look_up = {});
  // Stops: see stop().
  ~NameResolver();
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  // Ends every lookup waited for, and any asked for from now on, with
  // operation_aborted, without waiting for the system's answers: a thread
  // inside a lookup ends when its answer comes, and hands nothing over.
  // What the resolver held of the askers (each wait's timer and executor)
  // is let go inside this call, on the calling thread, so nothing of theirs
  // outlives their event loops. Safe to call more than once. Call it
  // before the event loops that await lookups are shut down.
  void stop();

  // Looks up the TCP addresses of `host` (a name) for `port`. Completes
  // with void(error_code, Endpoints) on the handler's executor, never
  // inside this call, with the system's error as Asio's resolver reports
  // it. `localhost` and its subdomains are the loopback addresses, and an
  // address is itself, without a lookup. A cancellation through the
  // handler's cancellation slot (any type) completes it at once with
  // operation_aborted; the lookup itself cannot be interrupted, and goes on
  // for whoever else waits for the name.
  template <typename Token>
  auto async_resolve(std::string host, uint16_t port, Token&& token) {
    namespace asio = boost::asio;
    auto initiation = [this](auto handler, std::string name, uint16_t p) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto waiter = std::make_shared<Waiter>(asio::get_associated_executor(handler), p);
      // The answer is handed over by waking this wait, set up here on the
      // asker's thread: the thread that found it needs no memory for it.
      waiter->wakeup.arm([waiter, handler = std::move(handler)]() mutable {
        auto [ec, found] = answer_of(*waiter);
        std::move(handler)(ec, std::move(found));
      });
      if (slot.is_connected()) {
        slot.assign([waiter](asio::cancellation_type type) {
          if (type != asio::cancellation_type::none) finish(*waiter, asio::error::operation_aborted, nullptr);
        });
      }
      queue(waiter, std::move(name));
    };
    return asio::async_initiate<Token, void(boost::system::error_code, Endpoints)>(
        std::move(initiation), token, std::move(host), port);
  }

 private:
  struct Shared;
  struct Lookup;
  // One asker: the wait that hands the answer over, and the answer.
  struct Waiter {
    Waiter(const boost::asio::any_io_executor& ex, uint16_t p) : wakeup(ex), port(p) {}
    Wakeup wakeup;
    const uint16_t port;
    std::atomic<bool> answered{false};
    boost::system::error_code ec;
    // Shared by all who waited for the name, with port 0.
    std::shared_ptr<const Endpoints> found;
  };
  // Gives `waiter` this answer unless it has one already, and wakes it.
  // Allocates nothing; the caller holds `waiter`.
  static void finish(Waiter& waiter, boost::system::error_code ec, std::shared_ptr<const Endpoints> found) noexcept;
  // The answer as the asker takes it, on its own thread: the addresses
  // with its port.
  static std::pair<boost::system::error_code, Endpoints> answer_of(const Waiter& waiter) noexcept;
  void queue(const std::shared_ptr<Waiter>& waiter, std::string host) noexcept;
  // Starts a thread for each queued name that no thread will take, up to
  // kMostThreads; logs a failure to start one.
  void add_threads() noexcept;
  static void serve(const std::shared_ptr<Shared>& shared, bool for_good);  // a thread's loop

  std::shared_ptr<Shared> shared_;
};

}  // namespace bc::net
