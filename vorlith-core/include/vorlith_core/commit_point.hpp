#pragma once
// Where a command's deadline meets the one step of it that must not be
// cut short (a change to the user's files that, once begun, only its end
// leaves whole). Whichever comes first wins: a step that has begun runs to
// its end and the command answers with what it did; a deadline that came
// first keeps the step from beginning and answers alone.
#include <atomic>

namespace vorlith_core {

class CommitPoint {
 public:
  // The step may begin: false when the deadline came first.
  bool enter() { return settle(State::Committed) == State::Committed; }
  // The deadline may answer: false when the step has begun.
  bool expire() { return settle(State::Expired) == State::Expired; }

 private:
  enum class State { Open, Committed, Expired };
  // Moves an open point to `to`; what it holds afterwards.
  State settle(State to) {
    State open = State::Open;
    if (state_.compare_exchange_strong(open, to, std::memory_order_acq_rel)) return to;
    return open;
  }
  std::atomic<State> state_{State::Open};
};

}  // namespace vorlith_core
