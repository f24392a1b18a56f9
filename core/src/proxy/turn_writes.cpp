#include "turn_writes.hpp"

namespace bc::proxy::detail {

void TurnWrites::List::push(TurnWrite* w) {
  w->next_ = nullptr;
  if (last) last->next_ = w;
  else first = w;
  last = w;
}

void TurnWrites::List::append(List& other) {
  if (!other.first) return;
  if (last) last->next_ = other.first;
  else first = other.first;
  last = other.last;
  other = {};
}

TurnWrite* TurnWrites::List::pop() {
  TurnWrite* const w = first;
  if (!w) return nullptr;
  first = w->next_;
  if (!first) last = nullptr;
  w->next_ = nullptr;
  return w;
}

TurnWrites::TurnWrites(asio::io_context& loop) : service(loop), turns_(asio::use_service<TurnEnd>(loop)) {}

TurnWrites::~TurnWrites() {
  // Shut down first, as every service is; anything added since goes now.
  destroy(completing_);
  destroy(waiting_);
}

TurnWrites& TurnWrites::of_this_thread() { return TurnEnd::of_this_thread()->loop_service<TurnWrites>(); }

void TurnWrites::add(TurnWrite* w) {
  if (!waiting_.first) turns_.at_end(&TurnWrites::end_turn, this);
  waiting_.push(w);
}

// Sends every write of the turn in the order asked, then resumes each
// writer with what its write did. Writes asked from here on (by the
// writers resumed) belong to the next turn.
void TurnWrites::end_turn(void* self) {
  TurnWrites& t = *static_cast<TurnWrites*>(self);
  List turn = std::exchange(t.waiting_, {});
  for (TurnWrite* w = turn.first; w; w = w->next_) w->written_ = write_stream_now(*w->stream_, *w->buffers_, w->ec_);
  t.completing_.append(turn);
  while (TurnWrite* w = t.completing_.pop()) {
    try {
      w->complete_(w, true);
    } catch (...) {
      // The exception leaves the loop's run() as a handler's would; the
      // writers not resumed yet are resumed at the next turn's end.
      if (t.completing_.first && !t.waiting_.first) t.turns_.at_end(&TurnWrites::end_turn, &t);
      throw;
    }
  }
}

void TurnWrites::destroy(List& list) {
  while (TurnWrite* w = list.pop()) w->complete_(w, false);
}

void TurnWrites::shutdown() {
  destroy(completing_);
  destroy(waiting_);
}

}  // namespace bc::proxy::detail
