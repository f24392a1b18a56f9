#pragma once
// What the proxy's own asynchronous operation (the writes of
// turn_writes.hpp) keeps of its handler, and how it ends, as Asio's own
// operations do: the operation is allocated through the handler's
// associated allocator (BOOST_ASIO_DEFINE_HANDLER_PTR), the handler's
// executor counts the operation as outstanding work while it waits where
// that executor is not the loop's own (on the loop's own, what keeps the
// loop running is the turn's queued flush), and the handler is called
// through that executor once the operation's memory has gone back: inline
// on the loop's own thread.
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <utility>

namespace bc::proxy::detail {

template <class Handler, class IoExecutor>
class HandlerOp {
 protected:
  HandlerOp(Handler& handler, const IoExecutor& io_ex) : handler_(std::move(handler)), work_(handler_, io_ex) {}

  // Ends the operation `o` (derived from this, allocated as its `ptr`
  // allocates): calls the handler bound to its results by `bind` (which
  // moves it out of the operation) once the operation's memory has gone
  // back, which the handler may own. Without `call` (the operation's
  // owner is shutting down) the handler is destroyed uncalled.
  template <class Operation, class Bind>
  static void finish(Operation* o, bool call, Bind bind) {
    boost::asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    auto handler = bind(o);
    typename Operation::ptr p = {boost::asio::detail::addressof(handler.handler_), o, o};
    p.reset();
    if (call) {
      boost::asio::detail::fenced_block b(boost::asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

  Handler handler_;
  boost::asio::detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace bc::proxy::detail
