/*
 * Counts, process-wide under one mutex, the changes and introductions now in progress, so that the
 * two kinds keep apart. Changes may overlap one another; an introduction waits until neither kind
 * is in progress. Each begin() returns a holder whose end() lowers the count and wakes the
 * waiters.
 */
#include "vorlith_pty/tmux_turns.hpp"

#include <condition_variable>
#include <mutex>

namespace vorlith_pty {
namespace {

struct Turns {
  std::mutex mutex;
  std::condition_variable changed;
  int changes = 0;
  int introducing = 0;
};

// Never destroyed: a reader thread may still hand its turn back while the
// program exits, after the destructors of statics have run.
Turns& turns() {
  static Turns& t = *new Turns;
  return t;
}

void give_back(int Turns::*count) {
  auto& t = turns();
  {
    std::lock_guard lock(t.mutex);
    --(t.*count);
  }
  t.changed.notify_all();
}

}  // namespace

TmuxChange TmuxChange::begin() {
  auto& t = turns();
  std::unique_lock lock(t.mutex);
  // The wait's result is ignored: after kTmuxTurnWait the change is counted and goes ahead even if
  // an introduction is still held.
  t.changed.wait_for(lock, kTmuxTurnWait, [&] { return t.introducing == 0; });
  ++t.changes;
  TmuxChange change;
  change.held_ = true;
  return change;
}

TmuxChange& TmuxChange::operator=(TmuxChange&& other) noexcept {
  if (this != &other) {
    end();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void TmuxChange::end() {
  if (!held_) return;
  held_ = false;
  give_back(&Turns::changes);
}

TmuxIntroduction TmuxIntroduction::begin() {
  auto& t = turns();
  std::unique_lock lock(t.mutex);
  t.changed.wait_for(lock, kTmuxTurnWait, [&] { return t.changes == 0 && t.introducing == 0; });
  ++t.introducing;
  TmuxIntroduction introduction;
  introduction.held_ = true;
  return introduction;
}

void TmuxIntroduction::end() {
  if (!held_) return;
  held_ = false;
  give_back(&Turns::introducing);
}

}  // namespace vorlith_pty
