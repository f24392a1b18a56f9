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
  shutdown();
}

TurnWrites& TurnWrites::of_this_thread() { return TurnEnd::of_this_thread()->loop_service<TurnWrites>(); }

void TurnWrites::add(TurnWrite* w) {
  if (!waiting_.first && !dropped_.first) turns_.at_end(&TurnWrites::end_turn, this);
  waiting_.push(w);
  w->stream_->turn_writes_ = this;
  ++w->stream_->waiting_writes_;
}

void TurnWrites::detach(TurnWrite* w) noexcept {
  if (AnyStream* const s = std::exchange(w->stream_, nullptr); s && --s->waiting_writes_ == 0) s->turn_writes_ = nullptr;
}

void TurnWrites::drop(AnyStream& stream) noexcept {
  List kept;
  while (TurnWrite* w = waiting_.pop()) {
    if (w->stream_ != &stream) {
      kept.push(w);
      continue;
    }
    detach(w);
    w->ec_ = asio::error::operation_aborted;
    w->written_ = 0;
    dropped_.push(w);
  }
  // The turn's end stays asked for: it resumes the writers dropped.
  waiting_ = kept;
}

void AnyStream::drop_turn_writes_slow() noexcept { turn_writes_->drop(*this); }

// Sends every write of the turn in the order asked, then resumes each
// writer with what its write did. Writes asked from here on (by the
// writers resumed) belong to the next turn.
void TurnWrites::end_turn(void* self) {
  TurnWrites& t = *static_cast<TurnWrites*>(self);
  List turn = std::exchange(t.waiting_, {});
  for (TurnWrite* w = turn.first; w; w = w->next_) {
    w->written_ = write_stream_now(*w->stream_, *w->buffers_, w->ec_);
    detach(w);
  }
  t.completing_.append(turn);
  t.completing_.append(t.dropped_);
  while (TurnWrite* w = t.completing_.pop()) {
    try {
      w->complete_(w, true);
    } catch (...) {
      // The exception leaves the loop's run() as a handler's would; the
      // writers not resumed yet are resumed at the next turn's end.
      if (t.completing_.first && !t.waiting_.first && !t.dropped_.first) t.turns_.at_end(&TurnWrites::end_turn, &t);
      throw;
    }
  }
}

void TurnWrites::destroy(List& list) {
  while (TurnWrite* w = list.pop()) w->complete_(w, false);
}

void TurnWrites::shutdown() {
  // No write refers to its stream any more before any writer goes: a
  // writer that goes may take a stream with it whose other writes wait.
  for (List* list : {&completing_, &dropped_, &waiting_}) {
    for (TurnWrite* w = list->first; w; w = w->next_) detach(w);
  }
  destroy(completing_);
  destroy(dropped_);
  destroy(waiting_);
}

}  // namespace bc::proxy::detail
