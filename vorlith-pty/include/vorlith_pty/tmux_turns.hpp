#pragma once
// tmux (3.3a at least) ends its server when a control client that has not
// yet finished introducing itself is told of a change (a session made or
// closed, a client gone), or is lost itself. The user's terminals end with
// that server. The host cannot stop other programs' changes, but its own
// changes and its own control clients' introductions take turns here; each
// side waits at most kTmuxTurnWait for the other, then goes on as before.
#include <chrono>

namespace vorlith_pty {

inline constexpr std::chrono::seconds kTmuxTurnWait{5};

// A change the host makes to a tmux server that control clients are told
// of. Held from before the change until it has been made.
class TmuxChange {
 public:
  // Waits while a control client of the host is introducing itself.
  static TmuxChange begin();
  TmuxChange() = default;
  TmuxChange(TmuxChange&& other) noexcept : held_(other.held_) { other.held_ = false; }
  TmuxChange& operator=(TmuxChange&& other) noexcept;
  TmuxChange(const TmuxChange&) = delete;
  TmuxChange& operator=(const TmuxChange&) = delete;
  ~TmuxChange() { end(); }
  void end();

 private:
  bool held_ = false;
};

// One control client of the host introducing itself: from before its start
// until it has said something (or is gone). One at a time, and none while a
// change of the host's is under way.
class TmuxIntroduction {
 public:
  static TmuxIntroduction begin();
  TmuxIntroduction() = default;
  TmuxIntroduction(TmuxIntroduction&& other) noexcept : held_(other.held_) { other.held_ = false; }
  TmuxIntroduction& operator=(TmuxIntroduction&&) = delete;
  TmuxIntroduction(const TmuxIntroduction&) = delete;
  TmuxIntroduction& operator=(const TmuxIntroduction&) = delete;
  ~TmuxIntroduction() { end(); }
  void end();

 private:
  bool held_ = false;
};

}  // namespace vorlith_pty
