#pragma once
// Starts the scripted fake app-server for one test or benchmark, in a new
// private (0700) directory, as `<binary> app-server --listen unix://<dir>/server.sock`.
//
// The script is a JSON array of rules, taken in order; the first rule that
// matches an event (and has uses left) handles it:
//   {"on": "<method>" | "connect" | "close" | "response",
//    "params": {...},            optional: a subset the request's params must hold
//                                (for "response", a text with an id and no method,
//                                the subset the whole text must hold)
//    "reply": {"result": V} | {"error": V} | {},   optional; sent with the request's id
//    "delay_ms": N,              before the reply (for "connect", before the
//                                handshake is answered)
//    "times": N,                 uses; unlimited without it
//    "then": [action, ...]}      after the reply
// Actions, each an object with one member: "send" (a JSON value), "send_raw"
// (any text), "send_bytes" (hex, written under the WebSocket layer),
// "binary" (a text sent as a Binary message), "ping" (payload), "close"
// (null, or {"code": N, "reason": "..."}), "sleep_ms", "wait_file" (a path:
// nothing more is read or sent on that connection until the file exists; or
// {"path": P, "at_most_ms": N}: the same, but for N milliseconds at most),
// "drop" (the socket closed without a Close frame), "exit" (code),
// "send_repeat" ({"text": T, "times": N}: T sent N times), "note" (any
// value, put in the transcript as {"note": value} once the actions before
// it are done), and for
// "connect" only,
// before the handshake is answered: "hang_handshake" (any value) and
// "bad_handshake" (raw reply text). The string "{{id}}" inside "reply" and
// "send" values stands for the request's id, "{{scratch}}" for the
// directory "scratch" beside the listening socket; inside "send_raw" for its JSON
// text; for "response" the id is the answered one.
//
// An element {"start": "exit" | "silent"} makes the process end at once
// (status 3) or never make its socket, waiting for a signal. With
// VORLITH_FAKE_APP_SERVER_START_RECORD set it appends a line of how it was
// started (pid, argv, cwd, TMPDIR/TMP/TEMP/TMPPREFIX, where descriptors 0-2
// lead, pgid, sid) to that file, and {"pid", "signal": 15} on SIGTERM.
// An element {"sigterm": "ignore"} makes it outlive SIGTERM (still
// recording it).
//
// One element of the script may instead be {"model": {"threads": [...],
// "mutate": [...]}}: a small server state that answers, after the rules,
// initialize ({}), thread/loaded/list (the ids of the threads not marked
// "loaded": false, ascending, one page), and thread/read,
// thread/turns/list, thread/items/list and thread/backgroundTerminals/list
// for the thread named by "threadId" (-32600 when there is none). A thread:
//   {"id", "cwd" ("/"), "historyMode" ("paginated"), "status"
//    ({"type": "idle"}), "parentThreadId", "source" (both left out unless
//    given), "loaded" (true), "materialized" (true; false answers the turn
//    listing with the server's -32600 not-materialized error),
//    "turns": [{"id", "status" ("completed"), "items": [...], "itemsView"
//    (left out unless given; items are listed only for "full"), "error",
//    "itemTurnId" (the turnId its item pages name, its own by default)}],
//    "terminals": [...]   background terminals, sent as given,
//    "pageSize", "itemPageSize", "terminalPageSize" (100): entries a page,
//    "cursors", "itemCursors", "terminalCursors": the nextCursor values of
//    pages 0, 1, ... (generated while entries are left; a value listed
//    for a page is sent there, so repeated, empty, numeric or null cursors
//    and extra pages can be scripted; the item cursors are shared by every
//    turn's listing)}
// thread/read sends the turns inline only when asked with includeTurns;
// thread/resume answers as thread/read does, without turns. turn/interrupt
// of a turn "inProgress" makes it "interrupted" and then sends its
// turn/completed; thread/backgroundTerminals/terminate removes the
// terminal of that "processId" unless it is marked "stubborn": true, and
// answers {"terminated": whether it did}.
// "mutate": [{"after": N, "method" (optional), "thread": id, "set": {...}}]
// sets the members of that thread (made when missing) once the Nth request
// (of that method, when given; of any, counting initialize, otherwise) has
// been answered.
//
// The transcript holds one JSON object per line: {"handshake": raw request},
// {"text": received text}, {"binary": received payload}, {"pong": payload},
// {"close": null | {"code": N, "reason": "..."}} (a Close frame received;
// null when it carried no status).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace vorlith_testkit {

class FakeAppServer {
 public:
  // Starts it and waits until it listens; throws when it cannot.
  explicit FakeAppServer(const nlohmann::json& script = nlohmann::json::array());
  ~FakeAppServer();
  FakeAppServer(const FakeAppServer&) = delete;
  FakeAppServer& operator=(const FakeAppServer&) = delete;

  static std::string binary();

  const std::string& socket_path() const { return socket_path_; }
  const std::filesystem::path& directory() const { return dir_.path(); }
  const std::string& transcript_path() const { return transcript_path_; }
  pid_t pid() const { return child_.pid(); }
  vorlith_platform::ChildProcess& child() { return child_; }

  // Every transcript line so far.
  std::vector<nlohmann::json> transcript() const;
  // Waits until the transcript satisfies `holds`; false when it did not in `limit`.
  bool wait_for_transcript(const std::function<bool(const std::vector<nlohmann::json>&)>& holds,
                           std::chrono::milliseconds limit = kLongWait) const;
  // How many complete lines the transcript has, without reading them.
  std::size_t transcript_size() const;
  // Waits until the transcript has at least `count` lines.
  bool wait_for_transcript_size(std::size_t count, std::chrono::milliseconds limit = kLongWait) const;
  // The received texts, each parsed.
  std::vector<nlohmann::json> received_texts() const;

  // SIGTERM, then its end; its status.
  int stop();
  // Its exit code (or -signal) once it has ended; none when it has not in `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kLongWait);

 private:
  TempDir dir_{"vorlith-codex"};
  std::string socket_path_;
  std::string transcript_path_;
  vorlith_platform::ChildProcess child_;
  std::optional<int> status_;
};

}  // namespace vorlith_testkit
