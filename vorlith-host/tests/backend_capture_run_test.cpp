// capture_terminal_pane and command_run through the built host: the recent
// text of tmux terminals on a server of the test's own, the refusals made
// before any worker starts, a tmux that outlives the capture's deadline,
// and users' commands for supervised runs seeded into the session database,
// with a host that dies before the acceptance commits.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend_invoke_support.hpp"
#include "testkit/host_fixture.hpp"
#include "testkit/private_tmux.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"
#include "vorlith_testkit/supervised_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace sdb = vorlith_persistence::session_db;
using backend_invoke_test::invoke;
using backend_invoke_test::send_invoke;
using nlohmann::json;
using namespace std::chrono_literals;
using testkit::kLongWait;
using testkit::PrivateTmux;
using testkit::ProfileHost;
using vorlith_testkit::sqlite_rows;

// A response with no "ok" key reads as true here, so a malformed frame fails the expectation.
// EXPECT does not stop the test: the caller still gets the error object, or null when there is
// none, and its own comparison then fails as well.
json error_of(const json& response) {
  EXPECT_FALSE(response.value("ok", true)) << response.dump();
  return response.value("error", json());
}

using backend_invoke_test::result_of;

// Compared as a whole object, so an additional key such as "details" or a changed "retryable"
// fails a test just as a wrong message does.
json backend_error(const std::string& message) {
  return {{"code", "backend_error"}, {"message", message}, {"retryable", false}};
}

// Unlike backend_error this one is retryable and has its own code, which lets a test tell a
// capture refused up front from one that was started and failed.
const json kCaptureUnavailable = {{"code", "terminal_capture_unavailable"},
                                   {"message", "Terminal capture authority is unavailable"},
                                   {"retryable", true}};

// "from\n…\nto"
std::string numbered(int from, int to) {
  // Both ends are included, and a break goes before each number but the first: numbered(51, 250)
  // is 200 lines with 199 breaks. If from is above to, the text is empty.
  std::string text;
  for (int i = from; i <= to; ++i) {
    if (i > from) text += '\n';
    text += std::to_string(i);
  }
  return text;
}

testkit::HostOptions tmux_options(const std::string& tmux_dir, const std::string& path = "/usr/bin:/bin") {
  // TMUX_TMPDIR makes the host's tmux use the socket directory of the test's PrivateTmux, so both
  // talk to one server. TMUX has to be unset because, when the tests themselves run inside tmux,
  // it names that outer server's socket and would win over the directory.
  auto o = testkit::host_options({{"TMUX_TMPDIR", tmux_dir}, {"PATH", path}});
  o.unset_env = {"TMUX"};
  return o;
}

// The session takes the tile's id as its name, which is what lets the tests address it as "=id:".
// The 24 rows matter as well: the expected texts count the empty rows left on a screen of that
// height.
json create_params(const std::string& id, bool tmux) {
  json p = {{"id", id}, {"cols", 80}, {"rows", 24}, {"cwd", "/"}};
  if (tmux) p["tmuxSessionName"] = id;
  return p;
}

// ---------------------------------------------------------------- capture

class CaptureTerminalPane : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host is built here and not as a plain member because its environment needs the directory
    // of the tmux server, and ASSERT can report a failed handshake from this place.
    host.emplace(tmux_options(tmux.dir()));
    ASSERT_TRUE(host->handshaken());
  }
  // Ends the host while its tmux server and socket directory still exist.
  void TearDown() override { host.reset(); }

  void tmux_tile(const std::string& id) {
    // An ASSERT in a helper returns from the helper alone; the calling test goes on and fails at
    // its next check.
    ASSERT_EQ(host->call("pty_create", create_params(id, true))["ok"], true) << id;
  }

  // A tmux tile whose shell is given `script` to run, typed as a user
  // would; the pane then holds only the script's output, but for the typed
  // line and whatever came before it when `keep_history`. Not a respawn of
  // the pane: tmux 3.3a's server can crash on a respawn while a control-mode
  // client (the host's status observer) is attached. The screen and its
  // history are cleared by the pane's own output, so in order with it.
  void tmux_tile_running(const std::string& id, const std::string& script, bool keep_history = false) {
    tmux_tile(id);
    // The shell's printf turns these into cursor home, erase screen and erase scrollback, so the
    // typed line and the prompt before it are gone by the time the script prints.
    const std::string clear = keep_history ? "" : "printf '\\033[H\\033[2J\\033[3J'; ";
    // "=" asks tmux for the exact session name and not a prefix of it. With -l the text is sent as
    // characters, never looked up as key names, which is why Enter needs a call of its own. The
    // closing exec replaces the shell, so no new prompt is drawn below the output and the pane
    // stays alive to be captured.
    ASSERT_TRUE(tmux.run({"send-keys", "-t", "=" + id + ":", "-l", clear + script + "; exec sleep 600"}))
        << tmux.last_error();
    ASSERT_TRUE(tmux.run({"send-keys", "-t", "=" + id + ":", "Enter"})) << tmux.last_error();
  }

  // A loaded machine can make one capture miss its two seconds; such a
  // miss is asked again, any other answer is the capture's.
  json capture(const json& tile_id) {
    json answer;
    for (int attempt = 0; attempt < 5; ++attempt) {
      answer = invoke(*host, "capture_terminal_pane", json{{"tileId", tile_id}});
      // A successful answer has no "error", so the defaults yield an empty message and the loop
      // ends. After five misses in a row the last deadline error is returned as it stands.
      if (!answer.value("error", json::object()).value("message", "").ends_with("deadline exceeded")) break;
    }
    return answer;
  }

  // The capture once it answers `expected` (the pane's program has printed
  // everything by then), or the last answer when that does not happen.
  json capture_until(const std::string& id, const std::string& expected) {
    json answer;
    for (auto until = std::chrono::steady_clock::now() + kLongWait; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      answer = capture(id);
      // A refusal ends the polling at once, since waiting longer is meant for output that is still
      // being printed. A wrong text is polled until kLongWait runs out and then returned, so the
      // caller's comparison shows what the pane really held.
      if (!answer.value("ok", false) || answer["result"] == expected) break;
    }
    return answer;
  }

  // Declared before the host, so it is constructed first and destroyed last.
  PrivateTmux tmux;
  std::optional<ProfileHost> host;
};

TEST_F(CaptureTerminalPane, TheLastTwoHundredLinesJoinedWithoutAFinalBreak) {
  struct Case {
    const char* tile;
    const char* script;
    bool keep_history;
    std::string text;
  };
  // c1 keeps the typed line and prints 250 lines, of which the last 200 start at 250 - 200 + 1 =
  // 51. c2 fits exactly, and c3 has one line too many and loses its "1". These end in printf
  // without a break, as a final break would leave the cursor on one more row, an empty one. In c4
  // that row is there: 31 rows, hence 30 breaks. c5 is a blank screen, 24 rows with 23 breaks
  // between them.
  const std::vector<Case> cases = {
      {"c1", "seq 1 249; printf 250", true, numbered(51, 250)},
      {"c2", "seq 1 199; printf 200", false, numbered(1, 200)},
      {"c3", "seq 1 200; printf 201", false, numbered(2, 201)},
      // tmux answers every row of the screen, the empty ones below the
      // output too: the text ends in the breaks between them.
      {"c4", "seq 1 30", false, numbered(1, 30) + "\n"},
      {"c5", "true", false, std::string(23, '\n')},
  };
  for (const auto& c : cases) {
    tmux_tile_running(c.tile, c.script, c.keep_history);
    EXPECT_EQ(result_of(capture_until(c.tile, c.text)), c.text) << c.script;
  }
}

TEST_F(CaptureTerminalPane, ASessionThatIsNoLongerTheHostsGivesNothingOfIt) {
  // Below its two lines the screen's 22 empty rows.
  const std::string one = "secret-one\nend" + std::string(22, '\n');
  const std::string two = "secret-two\nend" + std::string(22, '\n');
  tmux_tile_running("c1", "echo secret-one; printf end");
  // The capture has to work first; otherwise the refusal below could come from a session that was
  // never readable.
  ASSERT_EQ(result_of(capture_until("c1", one)), one);

  // Name, pane and text stay as they were and just this option changes, so the refusal shows that
  // the host identifies its session by more than its name.
  ASSERT_TRUE(tmux.run({"set-option", "-t", "=c1:", "@vorlith_incarnation", "00000000-0000-4000-8000-000000000000"}))
      << tmux.last_error();
  EXPECT_EQ(error_of(capture("c1")), backend_error("terminal capture is unavailable"));

  tmux_tile_running("c2", "echo secret-two; printf end");
  ASSERT_EQ(result_of(capture_until("c2", two)), two);
  ASSERT_TRUE(tmux.run({"kill-session", "-t", "=c2:"})) << tmux.last_error();
  // A foreign session now has the name the tile knew. Nothing of either session may come back, and
  // the search for "secret" covers both the text captured earlier and the text of the new pane.
  ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "c2", "-x", "80", "-y", "24", "echo secret-three; sleep 600"}))
      << tmux.last_error();
  auto answer = capture("c2");
  EXPECT_EQ(error_of(answer), backend_error("terminal capture is unavailable"));
  EXPECT_EQ(answer.dump().find("secret"), std::string::npos) << answer.dump();
}

TEST_F(CaptureTerminalPane, RefusedBeforeAnyWorkerWithoutATmuxTerminal) {
  // A live terminal, but without a tmux session: the "raw terminal" case needs a tile the host
  // knows and still cannot capture.
  ASSERT_EQ(host->call("pty_create", create_params("raw", false))["ok"], true);
  tmux_tile("c1");
  struct Case {
    const char* name;
    json args;
  };
  // Malformed arguments, an unknown tile and a raw terminal all get the same answer, so the caller
  // learns nothing of which it was.
  const std::vector<Case> cases = {
      {"tile id not text", {{"tileId", 5}}},
      {"no tile id", json::object()},
      {"arguments not an object", json::array({"c1"})},
      {"unknown tile", {{"tileId", "ghost"}}},
      {"raw terminal", {{"tileId", "raw"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(invoke(*host, "capture_terminal_pane", c.args)), kCaptureUnavailable) << c.name;

  // With every worker held, the capacity check answers first, even for a
  // capture that could not run.
  std::vector<std::string> holds;
  for (int i = 0; i < 4; ++i) holds.push_back(send_invoke(*host, "test_hold", json::object()));
  // Waits until the four holds are really inside their workers. Asking for a capture before that
  // could find a worker free and give another answer.
  ASSERT_EQ(host->call("test_latch_entered", json{{"count", 4}})["result"]["entered"], true);
  const json busy = {{"code", "backend_busy"},
                     {"message", "Application backend worker capacity is exhausted"},
                     {"retryable", true},
                     {"details", {{"command", "capture_terminal_pane"}}}};
  EXPECT_EQ(error_of(capture("c1")), busy);
  EXPECT_EQ(error_of(capture("ghost")), busy);
  host->call("test_latch_release");
  // Each hold is answered before the test ends, so no worker is still occupied when the host is
  // shut down.
  for (const auto& id : holds) ASSERT_TRUE(host->p.response_for(id));
}

// The runner's tmux is a stand-in, first on PATH, that hands every call to
// the real tmux but for captures, which it never finishes.
TEST(CaptureTerminalPaneDeadline, ATmuxThatHangsIsEndedAfterTwoSeconds) {
  PrivateTmux tmux;
  testkit::TempDir bin;
  const std::string pid_file = bin.path() + "/capture.pid";
  const std::string wrapper = bin.path() + "/tmux";
  // The script writes its own pid and then becomes the sleep through exec, so the file names the
  // very process the host must end; a sleep started as a child would have another pid. The real
  // tmux is called by its full path, since a search of PATH would find this script again. The
  // temporary stream closes at the end of the statement, before anything runs the file.
  std::ofstream(wrapper) << "#!/bin/sh\n"
                            "case \"$*\" in *capture-pane*) echo $$ > '" + pid_file + "'; exec /bin/sleep 600 ;; esac\n"
                            "exec /usr/bin/tmux \"$@\"\n";
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  {
    ProfileHost host(tmux_options(tmux.dir(), bin.path() + ":/usr/bin:/bin"));
    ASSERT_TRUE(host.handshaken());
    ASSERT_EQ(host.call("pty_create", create_params("c1", true))["ok"], true);
    const auto started = std::chrono::steady_clock::now();
    // Asked directly and once: the fixture's capture() repeats on a deadline error, which is the
    // answer wanted here.
    auto answer = invoke(host, "capture_terminal_pane", json{{"tileId", "c1"}});
    const auto took = std::chrono::steady_clock::now() - started;
    // The runner's own text: the deadline passed while tmux ran.
    EXPECT_EQ(error_of(answer), backend_error("tmux discovery deadline exceeded"));
    // A lower bound, a little under the two seconds, shows that the deadline was waited out. There
    // is no upper bound because a loaded machine may answer late.
    EXPECT_GE(took, 1900ms);
    std::ifstream in(pid_file);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid) << "the stand-in never ran a capture";
    // Killed and reaped before the answer.
    EXPECT_EQ(::kill(pid, 0), -1);
    // A zombie still accepts signal 0, so ESRCH shows that the process was waited for and not
    // merely killed.
    EXPECT_EQ(errno, ESRCH);
  }
}

// ---------------------------------------------------------------- command_run

constexpr const char* kSeed = R"sql(
INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws','ws','/work',1,1);
INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws-other','other','/other',1,1);
INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id)
  VALUES(X'00000000000000000000000000000001','ws','rozo','p','m','active',1,'dev');
)sql";

// A supervised run of the parent session with two forks "{run}-f0" and
// "{run}-f1", running.
void seed_run(const sdb::SessionDb& db, const std::string& run_id, const std::string& status = "running") {
  // The run is created by the supervisor's own function, then moved on by SQL to the state it has
  // once its branches are launched: launch jobs complete and forks running. The forks are set
  // running whatever `status` says, so a "cancelled" run still has running forks.
  auto run = vorlith_testkit::supervised_run(run_id, 2, run_id + "-");
  auto created = vorlith_supervisor::create_supervised_run(db, run, 1000);
  ASSERT_TRUE(created) << created.error().display();
  auto locked = db.lock_connection();
  const std::string sql = "UPDATE supervisor_jobs SET status='complete',dispatch_started_at=1500 WHERE "
                          "kind='launch_branch' AND run_id='" + run_id + "'; UPDATE ensemble_forks SET "
                          "status='running' WHERE run_id='" + run_id + "'; UPDATE ensemble_runs SET status='" +
                          status + "' WHERE id='" + run_id + "';";
  ASSERT_EQ(sqlite3_exec(locked.db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
}

void seed(const std::string& db_path, const std::vector<std::pair<std::string, std::string>>& runs) {
  auto db = sdb::SessionDb::open(db_path);
  ASSERT_TRUE(db) << db.error().display();
  {
    // The scope gives the connection back before seed_run, which locks it again for each run.
    auto locked = db->lock_connection();
    ASSERT_EQ(sqlite3_exec(locked.db(), kSeed, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  for (const auto& [id, status] : runs) seed_run(*db, id, status);
}

// The host may be writing while the test reads: a reader without a busy
// timeout can be refused ("database is locked") at that moment.
std::vector<std::string> rows_of(const std::string& db_path, const std::string& sql) {
  // Opened without the create flag, so a missing database is a failed expectation and not a new
  // empty file. Each call uses a fresh connection and therefore sees what is committed at that
  // moment, nothing of a transaction still open in the host.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 60'000);
  auto rows = sqlite_rows(db, sql);
  sqlite3_close_v2(db);
  return rows;
}

void execute(const std::string& db_path, const std::string& sql) {
  // A connection of the test's own, next to the one the running host has; the change is there for
  // the host's next command.
  auto db = sdb::SessionDb::open(db_path);
  ASSERT_TRUE(db) << db.error().display();
  auto locked = db->lock_connection();
  ASSERT_EQ(sqlite3_exec(locked.db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

json command_args(const std::string& request_id, const json& command, const std::string& run_id = "r",
                  const std::string& workspace_id = "ws") {
  return {{"workspace_id", workspace_id}, {"run_id", run_id}, {"request_id", request_id}, {"command", command}};
}

// Without a fork_id the steer is for the run as a whole; tests that mean one fork add the key.
const json kSteer = {{"operation", "steer"}, {"instruction", "use sqlite"}};

std::string receipt_text(std::int64_t seq, bool replayed, const std::string& request_id, const std::string& run_id) {
  // Compared as text, so key order (alphabetical) and the absence of blanks are part of what is
  // checked. The ids are inserted unescaped and must not contain quotes or backslashes.
  return R"({"completion_scope":"durable_acceptance","event_seq":)" + std::to_string(seq) +
         R"(,"replayed":)" + (replayed ? "true" : "false") + R"(,"request_id":")" + request_id + R"(","run_id":")" +
         run_id + R"("})";
}

// The result's exact text, as the front end receives it.
std::string raw_result(ProfileHost& host, const json& args) {
  // Cuts the result out of the raw payload, as parsing and dumping it again would hide a change in
  // key order or spacing.
  auto id = send_invoke(host, "command_run", args);
  auto frame = host.p.response_for(id);
  if (!frame) return "<no answer>";
  const std::string marker = R"("result":)";
  auto at = frame->payload.find(marker);
  if (at == std::string::npos) return frame->payload;
  // Drops the frame's closing brace, which works as long as "result" is the last key:
  // {"ok":true,"result":{"a":1}} gives {"a":1}. A frame without a result is returned whole, so a
  // mismatch prints the error.
  return frame->payload.substr(at + marker.size(), frame->payload.size() - at - marker.size() - 1);
}

const std::string kCommandEvents =
    "SELECT seq FROM supervisor_events WHERE kind='user_command_accepted' AND "
    "json_extract(payload_json,'$.request_id')='{}' ORDER BY seq";

std::string events_of(const std::string& request_id) {
  // The "{}" in the query is replaced by the id as plain text inside a quoted SQL string, so the
  // id must not contain a quote.
  std::string sql = kCommandEvents;
  sql.replace(sql.find("{}"), 2, request_id);
  return sql;
}

class CommandRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.handshaken());
    // Seeded while the host is already up. "r" takes the commands; "done" is cancelled from the
    // start, for the refusal of a run that is over.
    seed(db_path(), {{"r", "running"}, {"done", "cancelled"}});
  }
  std::string db_path() const { return host.file("sessions.db"); }
  json call(const json& args) { return invoke(host, "command_run", args); }

  ProfileHost host;
};

TEST_F(CommandRun, ASteerIsAcceptedOnceAndItsRepeatReplayed) {
  const std::string first = raw_result(host, command_args("req-1", kSteer));
  auto seqs = rows_of(db_path(), events_of("req-1"));
  ASSERT_EQ(seqs.size(), 1u);
  const std::int64_t seq = std::stoll(seqs[0]);
  EXPECT_EQ(first, receipt_text(seq, false, "req-1", "r"));

  // The repeat gets the first event's number with "replayed" true, and the count below shows that
  // no second event was written.
  EXPECT_EQ(raw_result(host, command_args("req-1", kSteer)), receipt_text(seq, true, "req-1", "r"));
  EXPECT_EQ(rows_of(db_path(), events_of("req-1")).size(), 1u);

  // A request id is bound to its command: the same id with another instruction is neither replayed
  // nor accepted, and the event count stays at one.
  json other = kSteer;
  other["instruction"] = "use postgres";
  EXPECT_EQ(error_of(call(command_args("req-1", other))),
            backend_error("schema: task command identity conflicts with an earlier request"));
  EXPECT_EQ(rows_of(db_path(), events_of("req-1")).size(), 1u);
}

TEST_F(CommandRun, EveryFormIsAcceptedAndBadArgumentsRefused) {
  // Gives the retry a stuck fork to act on, as seeding leaves the forks running.
  execute(db_path(), "UPDATE ensemble_forks SET status='stuck' WHERE id='r-f0'");
  auto retry = result_of(call(command_args(
      "retry:1", {{"operation", "retry"}, {"fork_id", "r-f0"}, {"reason", "stuck on a lock"}})));
  // The default is the wrong value on purpose: an answer without "replayed" fails here. The other
  // checks of this flag choose their default the same way.
  EXPECT_EQ(retry.value("replayed", true), false) << retry.dump();
  auto steer_one =
      result_of(call(command_args("steer_2", {{"operation", "steer"}, {"instruction", "go"}, {"fork_id", "r-f1"}})));
  EXPECT_GT(steer_one.value("event_seq", 0), retry.value("event_seq", 0)) << steer_one.dump();
  // Has to come last of the accepted commands, because it ends the run and a new steer is refused
  // from here on.
  auto cancel = result_of(call(command_args("cancel-3", {{"operation", "cancel"}})));
  EXPECT_EQ(cancel.value("replayed", true), false) << cancel.dump();
  EXPECT_EQ(rows_of(db_path(), "SELECT status FROM ensemble_runs WHERE id='r'"), std::vector<std::string>{"cancelled"});
  // The wrapper form reads the inner record, and a replay is recognised
  // whatever has become of the run since.
  auto again = result_of(call(json{{"args", command_args("retry:1", {{"operation", "retry"}, {"fork_id", "r-f0"},
                                                                      {"reason", "stuck on a lock"}})}}));
  EXPECT_EQ(again.value("replayed", false), true) << again.dump();
  EXPECT_EQ(again["event_seq"], retry["event_seq"]);

  struct Case {
    const char* name;
    json args;
    std::string message;
  };
  json extra = command_args("x", kSteer);
  extra["note"] = "n";
  json steer_extra = kSteer;
  steer_extra["reason"] = "r";
  // Run "r" is cancelled by now, yet the bad ids, the foreign workspace and the oversized
  // direction each get their own message, so those checks come before the one for an active run.
  // The id "x" can be used again and again because a refused request leaves nothing to conflict
  // with. Three events remain at the end: the retry, the steer and the cancel; the replay added
  // none.
  const std::vector<Case> cases = {
      {"retry without a reason", command_args("x", {{"operation", "retry"}, {"fork_id", "r-f0"}}),
       "invalid backend arguments: missing field `reason`"},
      {"no request id", {{"workspace_id", "ws"}, {"run_id", "r"}, {"command", kSteer}},
       "invalid backend arguments: missing field `request_id`"},
      {"extra key in args", extra, "invalid backend arguments: unknown field `note`"},
      {"extra key in the command", command_args("x", steer_extra), "invalid backend arguments: unknown field"},
      {"unknown operation", command_args("x", {{"operation", "pause"}}), "invalid backend arguments: "},
      {"request id of 201 bytes", command_args(std::string(201, 'a'), kSteer),
       "schema: invalid task command identity"},
      {"empty request id", command_args("", kSteer), "schema: invalid task command identity"},
      {"request id with a slash", command_args("a/b", kSteer), "schema: invalid task command identity"},
      {"run of another workspace", command_args("x", kSteer, "r", "ws-other"),
       "schema: task does not belong to this workspace"},
      {"cancelled run", command_args("x", kSteer, "done"),
       "schema: task is not an active supervised run; inspect its result before starting new work"},
      {"steer after the cancel", command_args("y", kSteer),
       "schema: task is not an active supervised run; inspect its result before starting new work"},
      {"direction too large", command_args("x", {{"operation", "steer"}, {"instruction", std::string(16'400, 'i')}}),
       "schema: task direction exceeds the event size limit"},
  };
  for (const auto& c : cases) {
    auto error = error_of(call(c.args));
    EXPECT_EQ(error.value("code", ""), "backend_error") << c.name;
    EXPECT_EQ(error.value("retryable", true), false) << c.name;
    // Compared by prefix, since some cases give just the start of the message.
    EXPECT_TRUE(error.value("message", "").starts_with(c.message)) << c.name << ": " << error.dump();
  }
  // No refusal left an event.
  EXPECT_EQ(rows_of(db_path(), "SELECT COUNT(*) FROM supervisor_events WHERE kind='user_command_accepted'"),
            std::vector<std::string>{"3"});
}

TEST_F(CommandRun, TwoRequestsWithOneIdAtOnceRecordOneEvent) {
  for (int round = 0; round < 3; ++round) {
    const std::string request = "twin-" + std::to_string(round);
    const auto args = command_args(request, {{"operation", "steer"}, {"instruction", "round " + request}});
    // Both requests are sent before either answer is read, so that they can overlap in the host.
    // Either may win, hence the checks are symmetric, and each round uses a new id so that both
    // cannot be replays.
    auto a = send_invoke(host, "command_run", args);
    auto b = send_invoke(host, "command_run", args);
    auto first = host.p.response_for(a);
    auto second = host.p.response_for(b);
    ASSERT_TRUE(first && second);
    const json ra = first->json["result"], rb = second->json["result"];
    ASSERT_TRUE(ra.is_object() && rb.is_object()) << first->payload << " " << second->payload;
    // Different flags mean one acceptance and one replay; the equal event numbers then show that
    // the replay refers to that same acceptance.
    EXPECT_NE(ra["replayed"], rb["replayed"]) << first->payload << " " << second->payload;
    EXPECT_EQ(ra["event_seq"], rb["event_seq"]);
    EXPECT_EQ(rows_of(db_path(), events_of(request)).size(), 1u) << request;
  }
}

TEST(CommandRunWithoutDatabase, SaysTheDatabaseIsMissing) {
  testkit::TestProfile profile;
  // A directory where the database file belongs cannot be opened by SQLite, while the handshake
  // still succeeds.
  fs::create_directory(profile.root + "/sessions.db");
  testkit::HostProcess p(testkit::host_options());
  ASSERT_EQ(p.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
  auto answer = p.call("backend_invoke", json{{"command", "command_run"}, {"args", command_args("req", kSteer)}});
  EXPECT_EQ(answer["error"], backend_error("session db not available"));
  // Arguments are read first.
  answer = p.call("backend_invoke", json{{"command", "command_run"}, {"args", json::object()}});
  EXPECT_EQ(answer["error"], backend_error("invalid backend arguments: missing field `workspace_id`"));
}

// A host that dies with the acceptance written but not committed leaves no
// trace of it; the repeated request is recorded once, as new.
TEST(CommandRunCrash, AnAcceptanceCutShortLeavesNothingAndIsTakenAgain) {
  testkit::TestProfile profile;
  const std::string db_path = profile.root + "/sessions.db";
  const json args = command_args("req-crash", {{"operation", "steer"}, {"instruction", "go"}, {"fork_id", "r-f0"}});
  const std::string jobs =
      "SELECT id,kind,status,available_at,updated_at,payload_json FROM supervisor_jobs ORDER BY id";
  const std::string followup = "SELECT fork_id FROM supervisor_jobs WHERE id='control-user-r-req-crash-0'";
  std::vector<std::string> jobs_before;
  {
    // The variable is set for the host process alone. Seeding runs in the test's process and is
    // not affected by it.
    testkit::HostProcess p(testkit::host_options(
        {{sdb::test_seams::kCrashAtVariable, "accept_task_command.before_commit"}}));
    ASSERT_EQ(p.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
    seed(db_path, {{"r", "running"}});
    // Taken after seeding and before the command, so any difference later is the command's doing.
    jobs_before = rows_of(db_path, jobs);
    // Sent without waiting for an answer, as the host dies before it can give one. The exit status
    // then tells the planned crash from any other death.
    p.send_request("backend_invoke", json{{"command", "command_run"}, {"args", args}});
    EXPECT_EQ(p.wait_exit(), sdb::test_seams::kCrashExitStatus);
  }
  EXPECT_TRUE(rows_of(db_path, events_of("req-crash")).empty());
  EXPECT_EQ(rows_of(db_path, jobs), jobs_before);

  // The same profile and database, this time without the crash variable.
  testkit::HostProcess p(testkit::host_options());
  ASSERT_EQ(p.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
  auto answer = p.call("backend_invoke", json{{"command", "command_run"}, {"args", args}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // Had the first attempt left its event behind, this would be a replay.
  EXPECT_EQ(answer["result"]["replayed"], false);
  auto seqs = rows_of(db_path, events_of("req-crash"));
  ASSERT_EQ(seqs.size(), 1u);
  EXPECT_EQ(answer["result"]["event_seq"], std::stoll(seqs[0]));
  // The follow-up job's id contains the run and the request, and its row names the fork that was
  // steered.
  EXPECT_EQ(rows_of(db_path, followup), std::vector<std::string>{"r-f0"});
  // The accepted steer does change the jobs table, so the equality checked after the crash was
  // able to catch a leftover job.
  EXPECT_NE(rows_of(db_path, jobs), jobs_before);
}

}  // namespace
