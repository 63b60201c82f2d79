// The agent watcher through the built host: its lease methods, and the
// events it sends for transcripts written into a temporary home, bound to
// sessions of a tmux server of the test's own and to fork rows of the
// profile's session database.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_methods_support.hpp"
#include "platform/process.hpp"
#include "home_tmux_support.hpp"
#include "testkit/agent_fakes.hpp"
#include "testkit/host_fixture.hpp"
#include "vorlith_testkit/codex_cli.hpp"
#include "vorlith_testkit/gate.hpp"
#include "vorlith_testkit/proc.hpp"
#include "vorlith_testkit/waits.hpp"
#include "testkit/profile.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using host_methods_test::kContract;
using namespace std::chrono_literals;

json watcher_error(const char* code, bool retryable, const char* operation) {
  return {{"code", code},
          {"message", "Agent watcher operation failed"},
          {"retryable", retryable},
          {"details", {{"operation", operation}}}};
}

// "agent-watcher-" and a fresh version-4 UUID whose variant digit is `variant`.
std::string lease(char variant = '8') {
  std::string uuid = testkit::random_uuid();
  uuid[19] = variant;
  return "agent-watcher-" + uuid;
}

void write_file(const std::string& path, const std::string& text, bool append = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
}

// Sets both times of `path` to `seconds_ago` before now; its modification
// time in Unix milliseconds.
std::uint64_t age(const std::string& path, int seconds_ago) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec -= seconds_ago;
  struct timespec times[2] = {now, now};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

std::uint64_t mtime_ms(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

std::string assistant_text(const std::string& text = "done") {
  return json{{"type", "assistant"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", text}}})}}}}
             .dump() +
         "\n";
}

std::string summary_record() { return json{{"type", "summary"}, {"summary", "s"}}.dump() + "\n"; }

std::string codex_meta(const std::string& cwd) {
  return json{{"type", "session_meta"}, {"payload", {{"id", "x"}, {"cwd", cwd}}}}.dump() + "\n";
}

std::string codex_event(const std::string& type) {
  return json{{"type", "event_msg"}, {"payload", {{"type", type}}}}.dump() + "\n";
}

// Now on the wall clock in Unix milliseconds, and as a Codex record's
// timestamp ("2025-05-07T10:00:00.123Z").
std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
std::string codex_time(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
  return std::string(text) + millis;
}

// A turn's start and its completion as the Codex CLI writes them: each
// event names its turn, and each record carries the time it was written.
std::string codex_turn_event(const std::string& type, const std::string& turn, std::int64_t at_ms) {
  return json{{"timestamp", codex_time(at_ms)}, {"type", "event_msg"}, {"payload", {{"type", type}, {"turn_id", turn}}}}
             .dump() +
         "\n";
}

// A home, a tmux socket directory and a host started with both.
class AgentWatcherHost : public host_methods_test::HomeTmuxTest {
 protected:
  // A session in `path`; with `cwd`, the directory the host gave it.
  void new_session(const std::string& name, const std::string& path, std::optional<std::string> cwd = {}) {
    fs::create_directories(path);
    auto run = tmux({"new-session", "-d", "-s", name, "-c", path, "sleep 600"});
    ASSERT_EQ(run.status, 0) << name << ": " << run.err;
    if (cwd) {
      ASSERT_EQ(tmux({"set-option", "-t", name, "@vorlith_cwd", *cwd}).status, 0);
    }
  }

  std::string claude(const std::string& relative) const { return home() + "/.claude/projects/" + relative; }
  std::string codex(const std::string& relative) const { return home() + "/.codex/sessions/" + relative; }
  std::string amp(const std::string& name) const { return home() + "/.local/share/amp/threads/" + name; }

  json start(const std::string& id) { return h().call("agent_watcher_start", {{"leaseId", id}}); }
  json stop(const std::string& id) { return h().call("agent_watcher_stop", {{"leaseId", id}}); }
  json nudge() { return h().call("agent_watcher_nudge"); }
  // Starts the watcher and waits for its first scan, so that what the test
  // writes next is newer than the watcher's start.
  void start_settled() {
    ASSERT_EQ(start(lease())["result"]["state"], "running");
    ASSERT_TRUE(h().p.wait_for_stderr("[watcher] amp seed scan complete"));
  }

  // The agent-watcher frames read until `done` holds for them (or a minute
  // has passed); other frames are kept aside.
  template <class Done>
  std::vector<json> events_until(Done done, std::chrono::milliseconds limit = testkit::kLongWait) {
    auto& p = h().p;
    auto is_watcher = [](const testkit::Frame& f) { return f.json.value("streamId", "") == "agent-watcher"; };
    for (const auto& f : p.events())
      if (is_watcher(f)) seen_.push_back(f.json);
    std::erase_if(p.events(), is_watcher);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(seen_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto f = p.read_frame(left);
      if (!f) break;
      if (f->is_response()) continue;
      if (is_watcher(*f)) seen_.push_back(f->json);
      else p.events().push_back(*f);
    }
    return seen_;
  }

  // The payload of the first event of `thread` not yet taken.
  json event_of(const std::string& thread) {
    std::optional<json> found;
    events_until([&](std::vector<json>& frames) {
      for (auto it = frames.begin(); it != frames.end(); ++it) {
        if ((*it)["payload"].value("thread_id", "") != thread) continue;
        found = (*it)["payload"];
        EXPECT_EQ((*it)["kind"], "agent-watcher.event");
        frames.erase(it);
        return true;
      }
      return false;
    });
    EXPECT_TRUE(found) << "no event for " << thread;
    return found.value_or(json());
  }

  // Appends to abc's transcript and nudges until its event is bound to
  // `session`: a scan that was not started by the nudge may still use the
  // session map from before the test's last tmux change.
  json bound_event(const std::string& session) {
    json event;
    for (auto until = std::chrono::steady_clock::now() + testkit::kLongWait; std::chrono::steady_clock::now() < until;) {
      write_file(claude("-w-app/abc.jsonl"), assistant_text(), true);
      nudge();
      event = event_of("abc");
      if (event.is_null() || event["tmux_session"] == session) break;
    }
    return event;
  }

  // Every frame that came before a response the host sent after them.
  std::vector<json> drain() {
    h().call("host_status");
    auto frames = events_until([](const std::vector<json>&) { return true; });
    seen_.clear();
    return frames;
  }

  // The profile's session database, as another connection.
  void sql(const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(h().file("sessions.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 60'000);
    char* message = nullptr;
    int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }

  // The first column of the first row `query` answers in the profile's
  // session database; "<none>" without a row.
  std::string value(const std::string& query) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(h().file("sessions.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 60'000);
    sqlite3_stmt* statement = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      out = text ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
  }

  // Tile `tile`'s own pane runs a stand-in named `agent`, set up by
  // `setup`; its pid.
  std::uint32_t pane_agent(const std::string& tile, const std::string& agent, const std::string& setup = "") {
    auto run = tmux({"new-session", "-d", "-s", tile, "-c", home(), fakes_.agent(agent, setup, tile)});
    EXPECT_EQ(run.status, 0) << tile << ": " << run.err;
    return fakes_.pid_of(tile);
  }
  // What Claude Code writes of its agent `pid`: the conversation it is in.
  void claude_conversation(std::uint32_t pid, const std::string& session) {
    write_file(home() + "/.claude/sessions/" + std::to_string(pid) + ".json", json{{"sessionId", session}}.dump());
  }

  // The managed Stop hook, installed once, as Claude Code runs it in a
  // terminal whose tile id is `tile`.
  void stop_hook(const std::string& tile) {
    if (hook_.empty()) {
      ASSERT_EQ(h().call("claude_hook_install")["ok"], true);
      auto settings = json::parse(testkit::read_file(home() + "/.claude/settings.json"));
      hook_ = settings["hooks"]["Stop"][0]["hooks"][0]["command"];
    }
    auto ran = vorlith_platform::run_process(
        {.program = "/bin/bash", .argv = {"bash", hook_}, .env = std::vector<std::string>{"VORLITH_TILE_ID=" + tile}},
        {.timeout = testkit::kLongWait});
    ASSERT_TRUE(ran && ran->status == 0) << (ran ? ran->err : ran.error().message());
  }

  // Appends `text` to a transcript and waits for the watcher's event of it.
  json observed(const std::string& path, const std::string& thread, const std::string& text) {
    write_file(path, text, true);
    nudge();
    return event_of(thread);
  }

  testkit::ProfileHost& h() {
    if (!host_) host_.emplace(options());
    return *host_;
  }

  testkit::FakeAgents fakes_;
  std::optional<testkit::ProfileHost> host_;
  std::vector<json> seen_;
  std::string hook_;
};

// A running claude fork of a running run in `cwd` on `tile`, whose launch
// job carries `attempt` (JSON text) and has started.
std::string claude_fork(const std::string& fork, const std::string& tile, const std::string& cwd,
                        const std::string& attempt) {
  const std::string dispatch = "d-" + fork;
  return "INSERT OR IGNORE INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at) "
         "VALUES('run-1','ws','p','consensus','running',5,1);\n"
         "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,cwd,dispatch_id,"
         "attempt) VALUES('" + fork + "','run-1','" + tile + "','l','claude','t','running',1,'" + cwd + "','" +
         dispatch + "',1);\n"
         "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,available_at,created_at,"
         "updated_at,dispatch_started_at) VALUES('job-" + dispatch + "','run-1','" + fork + "','launch_branch','launch:" +
         dispatch + "','{\"attempt\":" + attempt + ",\"dispatch_id\":\"" + dispatch + "\"}',1,1,1,2);\n";
}

// A running branch of run "run-s" (which has a parent chat, so the clock
// scans watch it): fork `fork` of `agent` in `cwd` on `tile`, launched.
std::string branch(const std::string& fork, const std::string& tile, const std::string& agent,
                   const std::string& cwd) {
  const std::string dispatch = "d-" + fork;
  return "INSERT OR IGNORE INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,"
         "parent_session_id,policy_json) VALUES('run-s','ws','p','best-of-n','running',5,1,X'01','{\"branch_deadline_"
         "ms\":86400000,\"inactivity_ms\":300000,\"report_cadence_ms\":300000,\"retry_budget\":0}');\n"
         "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,cwd,dispatch_id,"
         "attempt) VALUES('" + fork + "','run-s','" + tile + "','l','" + agent + "','t','running',strftime('%s','now')*1000,'" +
         cwd + "','" +
         dispatch + "',1);\n"
         "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
         "created_at,updated_at,dispatch_started_at) VALUES('job-" + dispatch + "','run-s','" + fork +
         "','launch_branch','launch:" + dispatch + "','{\"attempt\":1,\"dispatch_id\":\"" + dispatch +
         "\"}','complete',1,1,1,2);\n";
}

// A fork's status and the conversation recorded on it.
std::string fork_state(const std::string& fork) {
  return "SELECT status||'|'||COALESCE(external_thread_id,'-') FROM ensemble_forks WHERE id='" + fork + "'";
}

std::string user_text(const std::string& text) {
  return json{{"type", "user"}, {"message", {{"content", text}}}}.dump() + "\n";
}

TEST_F(AgentWatcherHost, LeaseIdsFollowTheirRule) {
  ASSERT_TRUE(h().handshaken());
  const std::string upper = "agent-watcher-0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string v1 = "agent-watcher-0f8fad5b-d9cb-169f-a165-70867728950e";
  const std::string bare = "agent-watcher-0f8fad5bd9cb469fa16570867728950e";
  const std::string variant_c = "agent-watcher-0f8fad5b-d9cb-469f-c165-70867728950e";
  for (const auto& id : {upper, v1, bare, variant_c, std::string("agent-watcher-x")}) {
    EXPECT_EQ(start(id)["error"], watcher_error("invalid_params", false, "start")) << id;
    EXPECT_EQ(stop(id)["error"], watcher_error("invalid_params", false, "stop")) << id;
  }
  EXPECT_EQ(h().call("agent_watcher_start", {{"leaseId", 1}})["error"], kContract);
  EXPECT_EQ(h().call("agent_watcher_start", {{"leaseId", lease()}, {"x", 1}})["error"], kContract);
  EXPECT_EQ(h().call("host_status")["result"]["agentWatcher"]["state"], "stopped");

  auto accepted = start("agent-watcher-0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(accepted["result"], (json{{"leaseCount", 1},
                                      {"sources",
                                       {{"amp", "enabled"},
                                        {"claude", "enabled"},
                                        {"codex", "enabled"},
                                        {"opencode", "unavailable-safe-sqlite-snapshot"}}},
                                      {"state", "running"}}));
  // The array form names the same lease.
  EXPECT_EQ(h().call("agent_watcher_stop", json::array({"agent-watcher-0f8fad5b-d9cb-469f-a165-70867728950e"}))
                ["result"]["state"],
            "stopped");
}

// Counts the host's threads named after the watcher.
int watcher_threads(pid_t pid) {
  int count = 0;
  std::error_code gone;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone)) {
    const std::string name = vorlith_testkit::read_proc_path(task.path() / "comm").value_or("");
    if (name == std::string("vorlith-agent-watcher").substr(0, 15) + "\n") ++count;
  }
  return count;
}

TEST_F(AgentWatcherHost, LeasesStartOneWatcherAndTheLastStopEndsIt) {
  ASSERT_TRUE(h().handshaken());
  EXPECT_EQ(stop(lease())["error"], watcher_error("agent_watcher_stale_lease", false, "stop"));
  std::vector<std::string> leases;
  for (int i = 0; i < 64; ++i) leases.push_back(lease("89ab"[i % 4]));
  EXPECT_EQ(start(leases[0])["result"]["leaseCount"], 1);
  EXPECT_EQ(start(leases[0])["result"]["leaseCount"], 1);
  // The thread names itself once it runs.
  for (auto until = std::chrono::steady_clock::now() + testkit::kLongWait;
       watcher_threads(h().p.pid()) == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  EXPECT_EQ(watcher_threads(h().p.pid()), 1);
  for (int i = 1; i < 64; ++i) ASSERT_EQ(start(leases[i])["result"]["leaseCount"], i + 1);
  EXPECT_EQ(watcher_threads(h().p.pid()), 1);
  EXPECT_EQ(start(lease())["error"], watcher_error("agent_watcher_busy", true, "start"));
  // A held lease is still answered when the set is full.
  EXPECT_EQ(start(leases[5])["result"]["leaseCount"], 64);

  for (int i = 1; i < 64; ++i) ASSERT_EQ(stop(leases[i])["result"]["state"], "running");
  auto last = stop(leases[0]);
  EXPECT_EQ(last["result"]["leaseCount"], 0);
  EXPECT_EQ(last["result"]["state"], "stopped");
  EXPECT_EQ(watcher_threads(h().p.pid()), 0);
  EXPECT_EQ(stop(leases[0])["error"], watcher_error("agent_watcher_stale_lease", false, "stop"));
  EXPECT_EQ(stop(leases[1])["error"], watcher_error("agent_watcher_stale_lease", false, "stop"));
  EXPECT_TRUE(h().p.wait_for_stderr("[watcher] Host agent watcher started (Claude, Codex, Amp; OpenCode unavailable)"));
  EXPECT_TRUE(h().p.wait_for_stderr("[watcher] Agent watcher stopped"));
}

TEST_F(AgentWatcherHost, NudgesAreQueuedOnceWhileAScanRuns) {
  ASSERT_TRUE(h().handshaken());
  EXPECT_EQ(nudge()["error"], watcher_error("agent_watcher_not_running", true, "nudge"));
  EXPECT_EQ(h().call("agent_watcher_nudge", {{"x", 1}})["error"], kContract);
  const std::string id = lease();
  ASSERT_EQ(start(id)["result"]["state"], "running");
  // The next scan stops at the latch, so the thread takes no nudge before
  // both are sent.
  ASSERT_TRUE(h().call("test_agent_watcher_hold")["ok"]);
  ASSERT_EQ(h().call("test_latch_entered", {{"count", 1}})["result"], (json{{"entered", true}}));
  EXPECT_EQ(nudge()["result"], (json{{"disposition", "queued"}}));
  EXPECT_EQ(h().call("agent_watcher_nudge", json::array())["result"], (json{{"disposition", "coalesced"}}));
  ASSERT_TRUE(h().call("test_latch_release")["ok"]);
  EXPECT_EQ(stop(id)["result"]["state"], "stopped");
  EXPECT_EQ(nudge()["error"], watcher_error("agent_watcher_not_running", true, "nudge"));
}

TEST_F(AgentWatcherHost, AStopThatOutlastsItsBoundLeavesTheWatcherStopping) {
  ASSERT_TRUE(h().handshaken());
  write_file(claude("-w-app/abc.jsonl"), assistant_text());
  const std::string first = lease();
  ASSERT_EQ(start(first)["result"]["state"], "running");
  EXPECT_EQ(event_of("abc")["is_seed"], true);
  ASSERT_TRUE(h().call("test_agent_watcher_hold")["ok"]);
  ASSERT_EQ(h().call("test_latch_entered", {{"count", 1}})["result"], (json{{"entered", true}}));

  EXPECT_EQ(stop(first)["result"]["state"], "stopping");
  EXPECT_TRUE(h().p.wait_for_stderr("[watcher] Agent watcher cancellation is still in progress"));
  EXPECT_EQ(start(lease())["error"], watcher_error("agent_watcher_stopping", true, "start"));
  EXPECT_EQ(h().call("host_status")["result"]["agentWatcher"], (json{{"leaseCount", 0},
                                                                      {"sources",
                                                                       {{"amp", "enabled"},
                                                                        {"claude", "enabled"},
                                                                        {"codex", "enabled"},
                                                                        {"opencode", "unavailable-safe-sqlite-snapshot"}}},
                                                                      {"state", "stopping"}}));
  ASSERT_TRUE(h().call("test_latch_release")["ok"]);
  // The thread ends within one poll of the release; a request after that reaps it.
  std::string state;
  for (auto until = std::chrono::steady_clock::now() + testkit::kLongWait;
       state != "stopped" && std::chrono::steady_clock::now() < until;)
    state = h().call("host_status")["result"]["agentWatcher"]["state"];
  EXPECT_EQ(state, "stopped");

  // A new start is a new watcher: its first scan seeds again.
  drain();
  age(claude("-w-app/abc.jsonl"), 10);
  ASSERT_EQ(start(lease())["result"]["state"], "running");
  auto seeded = event_of("abc");
  EXPECT_EQ(seeded["is_seed"], true);
  EXPECT_EQ(seeded["status"], "stopped");
}

TEST_F(AgentWatcherHost, AFailedTeamAuthorityRefusesTheFirstStart) {
  host_.emplace(options({{"TMUX_TMPDIR", "relative/tmp"}}));
  ASSERT_TRUE(h().handshaken());
  EXPECT_EQ(start(lease())["error"], watcher_error("agent_watcher_authority_unavailable", false, "start"));
  EXPECT_EQ(h().call("host_status")["result"]["agentWatcher"]["sources"],
            (json{{"amp", "unavailable-authority"},
                  {"claude", "unavailable-authority"},
                  {"codex", "unavailable-authority"},
                  {"opencode", "unavailable-safe-sqlite-snapshot"}}));
  EXPECT_TRUE(h().p.wait_for_stderr("agent watcher authority is unavailable: "));
}

TEST_F(AgentWatcherHost, TheFirstScanSeedsOnlyWhatWasNotIdle) {
  ASSERT_TRUE(h().handshaken());
  write_file(claude("-w-app/A.jsonl"), assistant_text());
  const auto a_ms = age(claude("-w-app/A.jsonl"), 10);
  write_file(claude("-w-app/B.jsonl"), summary_record());
  age(claude("-w-app/B.jsonl"), 10);
  write_file(claude("-w-app/C.jsonl"), assistant_text());
  age(claude("-w-app/C.jsonl"), 600);

  ASSERT_EQ(start(lease())["result"]["state"], "running");
  ASSERT_TRUE(h().p.wait_for_stderr("[watcher] claude seed scan complete, 2 items tracked, 1 seed events"));
  auto frames = drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["payload"], (json{{"agent_name", "claude"},
                                        {"exact_binding", false},
                                        {"is_seed", true},
                                        {"is_workflow_subagent", false},
                                        {"project_dir", "-w-app"},
                                        {"status", "stopped"},
                                        {"thread_id", "A"},
                                        {"tmux_session", ""},
                                        {"updated_at_ms", a_ms},
                                        {"workflow_run_id", nullptr}}));

  write_file(claude("-w-app/B.jsonl"), assistant_text(), true);
  nudge();
  auto b = event_of("B");
  EXPECT_EQ(b["is_seed"], false);
  EXPECT_EQ(b["status"], "stopped");
  EXPECT_TRUE(h().p.wait_for_stderr("[watcher] claude changed: project=-w-app, thread=B, status=stopped, session="));

  write_file(claude("-w-app/C.jsonl"), assistant_text(), true);
  nudge();
  EXPECT_EQ(event_of("C")["is_seed"], false);
  EXPECT_TRUE(h().p.wait_for_stderr("[watcher] New claude entry: project=-w-app, thread=C, status=stopped, session="));
}

TEST_F(AgentWatcherHost, ClaudeChangesAreBoundToTheirOneSessionOrFork) {
  ASSERT_TRUE(h().handshaken());
  start_settled();

  // No session: unbound.
  write_file(claude("-w-app/abc.jsonl"), assistant_text());
  nudge();
  auto unbound = event_of("abc");
  EXPECT_EQ(unbound, (json{{"agent_name", "claude"},
                           {"exact_binding", false},
                           {"is_seed", false},
                           {"is_workflow_subagent", false},
                           {"project_dir", "-w-app"},
                           {"status", "stopped"},
                           {"thread_id", "abc"},
                           {"tmux_session", ""},
                           {"updated_at_ms", mtime_ms(claude("-w-app/abc.jsonl"))},
                           {"workflow_run_id", nullptr}}));

  // One session the host made for /w/app.
  new_session("tile-one", home() + "/elsewhere", "/w/app");
  auto one = bound_event("tile-one");
  EXPECT_EQ(one["tmux_session"], "tile-one");
  EXPECT_EQ(one["exact_binding"], true);

  // Two: neither, and no fork decides.
  new_session("tile-two", home() + "/elsewhere", "/w/app");
  auto two = bound_event("");
  EXPECT_EQ(two["tmux_session"], "");
  EXPECT_EQ(two["exact_binding"], false);

  // A fork whose launch job names its attempt as text is not launched.
  sql(claude_fork("fork-text", "tile-text", "/w/app", "\"1\""));
  EXPECT_EQ(bound_event("")["exact_binding"], false);

  // Exactly one launched running fork there decides.
  sql(claude_fork("fork-1", "tile-fork", "/w/app", "1"));
  auto fork = bound_event("tile-fork");
  EXPECT_EQ(fork["tmux_session"], "tile-fork");
  EXPECT_EQ(fork["exact_binding"], true);
}

TEST_F(AgentWatcherHost, ASessionPathHoldingTheSeparatorStillBinds) {
  ASSERT_TRUE(h().handshaken());
  const std::string odd = home() + "/a|b c\\d";
  new_session("tile-odd", odd);
  new_session("tile-other", home() + "/other|" + "x");
  ASSERT_EQ(start(lease())["result"]["state"], "running");
  write_file(codex("2025/05/07/rollout-2025-05-07T17-24-21-5973b6c0-94b8-487b-a530-2aeb6098ae0e.jsonl"),
             codex_meta(odd) + codex_event("task_started"));
  nudge();
  auto event = event_of("2aeb6098ae0e");
  EXPECT_EQ(event["project_dir"], odd);
  EXPECT_EQ(event["agent_name"], "codex");
  EXPECT_EQ(event["status"], "working");
  EXPECT_EQ(event["tmux_session"], "tile-odd");
  EXPECT_EQ(event["exact_binding"], true);
}

TEST_F(AgentWatcherHost, CodexAmpAndWorkflowTranscripts) {
  ASSERT_TRUE(h().handshaken());
  start_settled();
  write_file(codex("2025/05/07/rollout-2025-05-07T17-24-21-5973b6c0-94b8-487b-a530-2aeb6098ae0e.jsonl"),
             codex_meta("/w/app") + codex_event("task_started") + codex_event("task_complete"));
  write_file(codex("2025/05/08/rollout-2025-05-08T10-00-00-bare.jsonl"), codex_event("turn_aborted"));
  write_file(claude("-w-app/0d6c/subagents/workflows/wf_7/agent-a.jsonl"), assistant_text());
  write_file(amp("T-1.json"),
             json{{"v", 3},
                  {"env", {{"initial", {{"trees", json::array({{{"uri", "file:///w/amp"}}})}}}}},
                  {"messages", json::array({{{"role", "user"}}})}}
                 .dump());
  write_file(amp("T-tab.json"),
             json{{"v", 1},
                  {"env", {{"initial", {{"trees", json::array({{{"uri", "file:///w/a\tb"}}})}}}}},
                  {"messages", json::array({{{"role", "user"}}})}}
                 .dump());
  nudge();

  auto codex_event_payload = event_of("2aeb6098ae0e");
  EXPECT_EQ(codex_event_payload["project_dir"], "/w/app");
  EXPECT_EQ(codex_event_payload["status"], "completed");
  auto bare = event_of("bare");
  EXPECT_EQ(bare["project_dir"], "");
  EXPECT_EQ(bare["status"], "failed");
  auto workflow = event_of("agent-a");
  EXPECT_EQ(workflow["is_workflow_subagent"], true);
  EXPECT_EQ(workflow["workflow_run_id"], "wf_7");
  EXPECT_EQ(workflow["project_dir"], "-w-app");
  auto thread = event_of("T-1");
  EXPECT_EQ(thread["agent_name"], "amp");
  EXPECT_EQ(thread["project_dir"], "/w/amp");
  EXPECT_EQ(thread["status"], "working");
  EXPECT_TRUE(h().p.wait_for_stderr("[watcher] Rejected unsafe or oversized watcher event"));

  // The same version again is no change, however the file changed; and the
  // rejected thread is not offered again.
  write_file(amp("T-1.json"), json{{"v", 3}, {"messages", json::array({{{"role", "assistant"}}})}}.dump());
  write_file(claude("-w-app/marker.jsonl"), assistant_text());
  nudge();
  event_of("marker");
  for (const auto& frame : drain()) {
    EXPECT_NE(frame["payload"]["thread_id"], "T-1");
    EXPECT_NE(frame["payload"]["thread_id"], "T-tab");
  }
}

// A conversation's own sub-agents, and the records current agent versions
// write after a turn's reply.
TEST_F(AgentWatcherHost, SubAgentTranscriptsAndRecordsAfterTheReply) {
  ASSERT_TRUE(h().handshaken());
  start_settled();
  const std::string final_answer =
      json{{"type", "response_item"},
           {"payload",
            {{"type", "message"},
             {"role", "assistant"},
             {"phase", "final_answer"},
             {"content", json::array({{{"type", "output_text"}, {"text", "done"}}})}}}}
          .dump() +
      "\n";
  write_file(claude("-w-app/0d6c/subagents/agent-a1.jsonl"), assistant_text());
  write_file(claude("-w-app/0d6c/subagents/agent-acompact-9f.jsonl"), assistant_text("summary"));
  write_file(claude("-w-app/0d6c.jsonl"), assistant_text());
  write_file(codex("2025/05/09/rollout-2025-05-09T09-00-00-current.jsonl"),
             codex_meta("/w/app") + codex_event("task_started") + final_answer + codex_event("token_count"));
  nudge();

  for (const char* thread : {"agent-a1", "agent-acompact-9f"}) {
    auto subagent = event_of(thread);
    EXPECT_EQ(subagent["is_workflow_subagent"], true) << thread;
    EXPECT_EQ(subagent["workflow_run_id"], nullptr) << thread;
    EXPECT_EQ(subagent["project_dir"], "-w-app") << thread;
    EXPECT_EQ(subagent["status"], "stopped") << thread;
  }
  auto main = event_of("0d6c");
  EXPECT_EQ(main["is_workflow_subagent"], false);
  EXPECT_EQ(main["status"], "stopped");
  auto codex_turn = event_of("current");
  EXPECT_EQ(codex_turn["project_dir"], "/w/app");
  EXPECT_EQ(codex_turn["status"], "stopped");

  // The Stop hook's records after the reply leave the turn stopped.
  write_file(claude("-w-app/0d6c.jsonl"),
             json{{"type", "progress"}, {"data", {{"type", "hook_progress"}, {"hookEvent", "Stop"}}}}.dump() + "\n" +
                 json{{"type", "system"}, {"subtype", "stop_hook_summary"}}.dump() + "\n",
             true);
  nudge();
  EXPECT_EQ(event_of("0d6c")["status"], "stopped");
}

TEST_F(AgentWatcherHost, OneSourceReportsAtMost1024ChangesAScan) {
  ASSERT_TRUE(h().handshaken());
  for (int i = 0; i < 1025; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "2025/05/07/rollout-2025-05-07T00-00-00-t%04d.jsonl", i);
    write_file(codex(name), codex_event("task_started"));
  }
  ASSERT_EQ(start(lease())["result"]["state"], "running");
  auto codex_frames = [](const std::vector<json>& frames) {
    std::size_t n = 0;
    for (const auto& f : frames) n += f["payload"]["agent_name"] == "codex";
    return n;
  };
  // The frames read so far only grow until the drain below: each is looked
  // at once, where counting them all again after every one of a thousand
  // frames took most of this test's time.
  std::size_t looked = 0, codex_so_far = 0;
  auto codex_read = [&](const std::vector<json>& frames) {
    for (; looked < frames.size(); ++looked) codex_so_far += frames[looked]["payload"]["agent_name"] == "codex";
    return codex_so_far;
  };
  // Frames are read while they come: the host's output would fill up.
  events_until([&](const std::vector<json>& frames) { return codex_read(frames) >= 1024; });
  ASSERT_TRUE(h().p.wait_for_stderr("[watcher] codex seed scan complete, 1024 items tracked, 1024 seed events"));
  nudge();
  auto frames = events_until([&](const std::vector<json>& frames) { return codex_read(frames) >= 1025; });
  std::vector<json> codex;
  for (const auto& f : frames)
    if (f["payload"]["agent_name"] == "codex") codex.push_back(f["payload"]);
  ASSERT_EQ(codex.size(), 1025u);
  // Newest first: the first scan leaves the oldest name to the next one.
  for (std::size_t i = 0; i < 1024; ++i) {
    EXPECT_EQ(codex[i]["is_seed"], true) << i;
    EXPECT_NE(codex[i]["thread_id"], "t0000") << i;
  }
  EXPECT_EQ(codex[1024]["thread_id"], "t0000");
  EXPECT_EQ(codex[1024]["is_seed"], false);
  EXPECT_EQ(codex_frames(drain()), 1025u);
}

// A Claude Code branch launched in a terminal, followed by the watcher and
// finished by its Stop hook: the watcher's events keep the branch observed,
// an assistant message that may be the middle of a turn moves nothing, and
// the notification scan, which alone reads (and deletes) the hook's
// notifications, hands the stop to the branch and to the front end alike.
TEST_F(AgentWatcherHost, AClaudeBranchIsObservedByTheWatcherAndFinishedByItsStopHook) {
  host_.emplace(options({{"VORLITH_TEST_CLAUDE_HOME", home()}}));
  ASSERT_TRUE(h().handshaken());
  sql("INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,"
      "parent_session_id) VALUES('run-b','ws','p','best-of-n','running',5,1,X'01');\n"
      "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,cwd,dispatch_id,"
      "attempt) VALUES('fork-b','run-b','t-br','l','claude','t','running',1,'/w/br','d-b',1);\n"
      "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,available_at,"
      "created_at,updated_at,dispatch_started_at) VALUES('job-d-b','run-b','fork-b','launch_branch','launch:d-b',"
      "'{\"attempt\":1,\"dispatch_id\":\"d-b\"}','complete',1,1,1,2);");
  const std::string fork = "SELECT status||'|'||COALESCE(external_thread_id,'-')||'|'||(last_observed_at IS NOT NULL) "
                           "FROM ensemble_forks WHERE id='fork-b'";
  claude_conversation(pane_agent("t-br", "claude"), "sess-b");
  start_settled();

  write_file(claude("-w-br/sess-b.jsonl"),
             json{{"type", "user"}, {"message", {{"content", "the task"}}}}.dump() + "\n");
  nudge();
  auto working = event_of("sess-b");
  ASSERT_EQ(working["status"], "working") << working.dump();
  ASSERT_EQ(working["tmux_session"], "t-br");
  EXPECT_EQ(value(fork), "running|sess-b|1");

  write_file(claude("-w-br/sess-b.jsonl"), assistant_text("first I look around"), true);
  nudge();
  EXPECT_EQ(event_of("sess-b")["status"], "stopped");
  EXPECT_EQ(value(fork), "running|sess-b|1");

  // The Stop hook as Claude Code runs it in the branch's terminal.
  stop_hook("t-br");

  auto scanned = h().call("claude_scan_notifications");
  ASSERT_EQ(scanned["ok"], true) << scanned.dump();
  ASSERT_EQ(scanned["result"].size(), 1u) << scanned.dump();
  EXPECT_EQ(scanned["result"][0]["tmux_session"], "t-br");
  EXPECT_EQ(value(fork), "validating|sess-b|1");
  EXPECT_EQ(value("SELECT status FROM supervisor_jobs WHERE kind='validate_branch' AND fork_id='fork-b'"), "pending");
  EXPECT_EQ(value("SELECT json_extract(payload_json,'$.from')||'>'||json_extract(payload_json,'$.to') FROM "
                  "supervisor_events WHERE kind='branch_state_changed' AND fork_id='fork-b' ORDER BY seq DESC"),
            "running>validating");
  // Read once: the next scan finds nothing, and the watcher goes on.
  EXPECT_EQ(h().call("claude_scan_notifications")["result"], json::array());
  write_file(claude("-w-br/sess-b.jsonl"), json{{"type", "user"}, {"message", {{"content", "more"}}}}.dump() + "\n",
             true);
  nudge();
  EXPECT_EQ(event_of("sess-b")["status"], "working");
  EXPECT_EQ(value(fork), "validating|sess-b|1");
}

// Transcripts and notifications name their tile by what anyone on the
// machine can write. A signal moves a branch only while the tile's own pane
// runs that agent in the branch's conversation, and a Stop only while that
// conversation shows a finished turn; each refusal is logged.
TEST_F(AgentWatcherHost, ASignalMovesABranchOnlyThroughTheAgentInItsOwnPane) {
  host_.emplace(options({{"VORLITH_TEST_CLAUDE_HOME", home()}}));
  ASSERT_TRUE(h().handshaken());
  sql(branch("fork-b", "t-br", "claude", "/w/br") + branch("fork-o", "t-other", "claude", "/w/other") +
      branch("fork-c", "t-cx", "codex", "/w/cx"));
  claude_conversation(pane_agent("t-br", "claude"), "sess-b");
  claude_conversation(pane_agent("t-other", "claude"), "sess-o");
  // Each agent's transcript, before anything is in it.
  write_file(claude("-w-br/sess-b.jsonl"), "");
  write_file(claude("-w-other/sess-o.jsonl"), "");
  const std::string rollout = codex("2025/05/07/rollout-2025-05-07T10-00-00-real.jsonl");
  write_file(rollout, "");
  pane_agent("t-cx", "codex", "exec 4>>" + testkit::shell_quote(rollout));
  start_settled();

  // A Stop before the branch's agent did anything waits for a finished turn.
  stop_hook("t-br");
  auto scanned = h().call("claude_scan_notifications");
  ASSERT_EQ(scanned["result"].size(), 1u) << scanned.dump();
  EXPECT_TRUE(h().p.wait_for_stderr(
      " ms: conversation sess-b in the pane of tile t-br shows no finished turn (it is idle)"))
      << h().p.stderr_text();
  EXPECT_EQ(value(fork_state("fork-b")), "running|-");

  // Another conversation in the branch's directory is bound to its tile,
  // and is not the conversation of the agent in that tile's pane.
  EXPECT_EQ(observed(claude("-w-br/sess-x.jsonl"), "sess-x", user_text("not the task"))["tmux_session"], "t-br");
  EXPECT_TRUE(h().p.wait_for_stderr("agent watcher observation of tile t-br refused (claude working of sess-x): "
                                    "claude in the pane of tile t-br is in conversation sess-b, not sess-x"))
      << h().p.stderr_text();
  EXPECT_EQ(value(fork_state("fork-b")), "running|-");

  // Each branch's own agent at work.
  EXPECT_EQ(observed(claude("-w-br/sess-b.jsonl"), "sess-b", user_text("the task"))["status"], "working");
  EXPECT_EQ(value(fork_state("fork-b")), "running|sess-b");
  EXPECT_EQ(observed(claude("-w-other/sess-o.jsonl"), "sess-o", user_text("its task"))["status"], "working");
  EXPECT_EQ(value(fork_state("fork-o")), "running|sess-o");

  // One branch's agent names the other's tile in a Stop of its own.
  stop_hook("t-other");
  ASSERT_EQ(h().call("claude_scan_notifications")["result"].size(), 1u);
  EXPECT_TRUE(h().p.wait_for_stderr("Claude stop of tile t-other is looked at again for "));
  EXPECT_TRUE(h().p.wait_for_stderr(" ms: conversation sess-o in the pane of tile t-other shows no finished turn (it is "
                                    "working)"))
      << h().p.stderr_text();
  EXPECT_EQ(value(fork_state("fork-o")), "running|sess-o");

  // The branch's own agent finishes its turn and stops.
  write_file(claude("-w-br/sess-b.jsonl"), assistant_text("done"), true);
  stop_hook("t-br");
  ASSERT_EQ(h().call("claude_scan_notifications")["result"].size(), 1u);
  EXPECT_EQ(value(fork_state("fork-b")), "validating|sess-b");
  EXPECT_EQ(value(fork_state("fork-o")), "running|sess-o");

  // A Codex transcript that says it worked in the Codex branch's worktree,
  // written by something other than the agent in that branch's pane.
  const json evil = observed(codex("2025/05/07/rollout-2025-05-07T10-00-01-evil.jsonl"), "evil",
                             codex_meta("/w/cx") + codex_event("task_complete"));
  EXPECT_EQ(evil["tmux_session"], "t-cx");
  EXPECT_EQ(evil["status"], "completed");
  EXPECT_TRUE(h().p.wait_for_stderr("agent watcher observation of tile t-cx refused (codex completed of evil): "
                                    "codex in the pane of tile t-cx is in conversation real, not evil"));
  EXPECT_EQ(value(fork_state("fork-c")), "running|-");
  EXPECT_EQ(value("SELECT COUNT(*) FROM supervisor_jobs WHERE kind='validate_branch' AND fork_id='fork-c'"), "0");

  const auto at = unix_now_ms();
  EXPECT_EQ(observed(rollout, "real",
                     codex_meta("/w/cx") + codex_turn_event("task_started", "turn-1", at) +
                         codex_turn_event("task_complete", "turn-1", at + 1))["status"],
            "completed");
  EXPECT_EQ(value(fork_state("fork-c")), "validating|real");
}

// A transcript dated ten years ahead is observed as of now: the branch's
// real Stop still counts after it, and a branch that then goes quiet is
// still found quiet by the stale-branch scan.
TEST_F(AgentWatcherHost, ATranscriptDatedInTheFutureNeitherFreezesNorHidesItsBranch) {
  host_.emplace(options({{"VORLITH_TEST_CLAUDE_HOME", home()}}));
  ASSERT_TRUE(h().handshaken());
  sql(branch("fork-b", "t-br", "claude", "/w/br") + branch("fork-q", "t-q", "claude", "/w/q"));
  claude_conversation(pane_agent("t-br", "claude"), "sess-b");
  claude_conversation(pane_agent("t-q", "claude"), "sess-q");
  start_settled();

  auto dated_ahead = [&](const std::string& path, const std::string& thread) {
    write_file(path, user_text("the task"));
    age(path, -10 * 365 * 24 * 3600);
    nudge();
    EXPECT_EQ(event_of(thread)["status"], "working");
  };
  dated_ahead(claude("-w-br/sess-b.jsonl"), "sess-b");
  dated_ahead(claude("-w-q/sess-q.jsonl"), "sess-q");
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (const char* fork : {"fork-b", "fork-q"})
    EXPECT_EQ(value("SELECT last_observed_at<=" + std::to_string(now) + " FROM ensemble_forks WHERE id='" + fork + "'"),
              "1")
        << fork;

  write_file(claude("-w-br/sess-b.jsonl"), assistant_text("done"), true);
  stop_hook("t-br");
  ASSERT_EQ(h().call("claude_scan_notifications")["result"].size(), 1u);
  EXPECT_EQ(value(fork_state("fork-b")), "validating|sess-b");

  auto scan = [&] {
    return h().call("backend_invoke", json{{"command", "supervisor_scan_stale_branches"}, {"args", json::object()}});
  };
  EXPECT_EQ(scan()["result"], 0) << "not quiet for long yet";
  // An hour passes without a word from the branch.
  sql("UPDATE ensemble_forks SET last_observed_at=last_observed_at-3600000 WHERE id='fork-q'");
  EXPECT_EQ(scan()["result"], 1);
  EXPECT_EQ(value(fork_state("fork-q")), "stuck|sess-q");
}

// What Claude Code writes as a turn ends: the reply, then the Stop hook's
// summary and the turn's duration.
std::string finished_claude_turn() {
  return json{{"type", "assistant"},
              {"message",
               {{"stop_reason", "end_turn"}, {"content", json::array({{{"type", "text"}, {"text", "done"}}})}}}}
             .dump() +
         "\n" + json{{"type", "system"}, {"subtype", "stop_hook_summary"}}.dump() + "\n" +
         json{{"type", "system"}, {"subtype", "turn_duration"}}.dump() + "\n";
}

// Claude Code runs its Stop hook as the turn ends and may write the turn's
// last records after it: a scan in between finds the conversation still at
// work, and the Stop is looked at again by the next scan.
TEST_F(AgentWatcherHost, AStopReadBeforeItsTranscriptShowsTheFinishedTurnIsAppliedByALaterScan) {
  host_.emplace(options({{"VORLITH_TEST_CLAUDE_HOME", home()}}));
  ASSERT_TRUE(h().handshaken());
  sql(branch("fork-b", "t-br", "claude", "/w/br"));
  claude_conversation(pane_agent("t-br", "claude"), "sess-b");
  write_file(claude("-w-br/sess-b.jsonl"), user_text("the task"));

  stop_hook("t-br");
  auto scanned = h().call("claude_scan_notifications");
  ASSERT_EQ(scanned["result"].size(), 1u) << scanned.dump();
  // The scan found the turn unfinished; only now are its last records written.
  ASSERT_TRUE(h().p.wait_for_stderr(
      " ms: conversation sess-b in the pane of tile t-br shows no finished turn (it is working)"))
      << h().p.stderr_text();
  EXPECT_EQ(value(fork_state("fork-b")), "running|-");
  write_file(claude("-w-br/sess-b.jsonl"), finished_claude_turn(), true);

  // The notification is gone; the Stop it held is not.
  EXPECT_EQ(h().call("claude_scan_notifications")["result"], json::array());
  EXPECT_EQ(value(fork_state("fork-b")), "validating|sess-b");
  EXPECT_EQ(value("SELECT status FROM supervisor_jobs WHERE kind='validate_branch' AND fork_id='fork-b'"), "pending");
  EXPECT_FALSE(h().p.stderr_text().find("Claude stop of tile t-br refused") != std::string::npos)
      << h().p.stderr_text();
}

// A Stop whose conversation shows no finished turn within the bound is
// refused for good: later scans no longer look at it, so the turn that
// finishes afterwards does not move the branch on that Stop.
TEST_F(AgentWatcherHost, AStopWhoseTurnDoesNotFinishWithinTheBoundIsRefusedForGood) {
  host_.emplace(options({{"VORLITH_TEST_CLAUDE_HOME", home()}, {"VORLITH_TEST_STOP_RECHECK_MS", "2000"}}));
  ASSERT_TRUE(h().handshaken());
  sql(branch("fork-b", "t-br", "claude", "/w/br"));
  claude_conversation(pane_agent("t-br", "claude"), "sess-b");
  write_file(claude("-w-br/sess-b.jsonl"), user_text("the task"));

  stop_hook("t-br");
  ASSERT_EQ(h().call("claude_scan_notifications")["result"].size(), 1u);
  ASSERT_TRUE(h().p.wait_for_stderr("Claude stop of tile t-br is looked at again for 2000 ms: conversation sess-b in "
                                    "the pane of tile t-br shows no finished turn (it is working)"))
      << h().p.stderr_text();
  const std::string refused = "Claude stop of tile t-br refused: conversation sess-b in the pane of tile t-br shows "
                              "no finished turn (it is working), looked at for 2000 ms";
  // Each scan looks again until the bound has passed.
  const auto until = std::chrono::steady_clock::now() + testkit::kLongWait;
  while (!h().p.wait_for_stderr(refused, 100ms) && std::chrono::steady_clock::now() < until)
    EXPECT_EQ(h().call("claude_scan_notifications")["result"], json::array());
  ASSERT_TRUE(h().p.wait_for_stderr(refused, 0ms)) << h().p.stderr_text();
  EXPECT_EQ(value(fork_state("fork-b")), "running|-");
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(h().file("notifications"), ec)) << ec.message();

  write_file(claude("-w-br/sess-b.jsonl"), finished_claude_turn(), true);
  EXPECT_EQ(h().call("claude_scan_notifications")["result"], json::array());
  EXPECT_EQ(value(fork_state("fork-b")), "running|-");
  // Its own next Stop still counts.
  stop_hook("t-br");
  ASSERT_EQ(h().call("claude_scan_notifications")["result"].size(), 1u);
  EXPECT_EQ(value(fork_state("fork-b")), "validating|sess-b");
}

// A Codex turn's completion moves its branch only when it closes a turn of
// the transcript the agent in the branch's pane writes, begun after the
// branch's launch: a completion line appended to that transcript by
// another branch's agent closes no turn.
TEST_F(AgentWatcherHost, ACodexCompletionMovesItsBranchOnlyWhenItClosesATurnBegunAfterTheLaunch) {
  ASSERT_TRUE(h().handshaken());
  const std::int64_t launched = unix_now_ms();
  sql(branch("fork-c", "t-cx", "codex", "/w/cx") + "UPDATE supervisor_jobs SET dispatch_started_at=" +
      std::to_string(launched) + " WHERE id='job-d-fork-c';");
  const std::string rollout = codex("2025/05/07/rollout-2025-05-07T10-00-00-real.jsonl");
  write_file(rollout, codex_meta("/w/cx"));
  pane_agent("t-cx", "codex", "exec 4>>" + testkit::shell_quote(rollout));
  start_settled();

  const std::string refused = "agent watcher observation of tile t-cx refused (codex completed of real): "
                              "conversation real in the pane of tile t-cx closes no turn begun after the branch's "
                              "launch";
  struct Case {
    const char* what;
    std::string lines;
  };
  const Case cases[] = {
      {"a completion line of its own, before the agent did anything", codex_event("task_complete")},
      {"a completion naming a turn no start opened", codex_turn_event("task_complete", "turn-x", launched + 10)},
      {"a turn begun before the launch",
       codex_turn_event("task_started", "turn-0", launched - 60'000) +
           codex_turn_event("task_complete", "turn-0", launched - 50'000)},
      {"the agent's turn under way, and a completion naming another turn",
       codex_turn_event("task_started", "turn-1", launched + 20) +
           codex_turn_event("task_complete", "turn-y", launched + 30)},
  };
  auto refusals = [&] {
    const std::string text = h().p.stderr_text();
    std::size_t n = 0;
    for (auto at = text.find(refused); at != std::string::npos; at = text.find(refused, at + 1)) ++n;
    return n;
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    const json event = observed(rollout, "real", c.lines);
    EXPECT_EQ(event["tmux_session"], "t-cx") << c.what;
    EXPECT_EQ(event["status"], "completed") << c.what;
    // The branch takes the observation before the event is sent.
    EXPECT_EQ(value(fork_state("fork-c")), "running|-") << c.what;
    EXPECT_TRUE(vorlith_testkit::wait_until([&] { return refusals() > seen; })) << c.what << "\n"
                                                                                  << h().p.stderr_text();
    seen = refusals();
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM supervisor_jobs WHERE kind='validate_branch' AND fork_id='fork-c'"), "0");

  // The turn the agent began finishes.
  EXPECT_EQ(observed(rollout, "real", codex_turn_event("task_complete", "turn-1", launched + 40))["status"],
            "completed");
  EXPECT_EQ(value(fork_state("fork-c")), "validating|real");
}

// The same on the pinned Codex CLI itself, in the branch's tile against a
// loopback model: while its first turn waits for the model, a completion
// line appended to the transcript it holds open moves nothing; the turn's
// own completion moves the branch on.
TEST_F(AgentWatcherHost, TheRealCodexCompletesItsBranchAndALineAppendedToItsTranscriptDoesNot) {
  auto cli = vorlith_testkit::codex::installed_cli();
  if (!cli) GTEST_SKIP() << "the pinned Codex CLI is not installed: " << cli.error();
  vorlith_testkit::codex::CodexModel model;
  vorlith_testkit::Gate answer;
  auto held = vorlith_testkit::codex::ModelAnswer::saying("done");
  held.before = [&](vorlith_testkit::http::Exchange&) { return answer.arrive_and_wait(); };
  model.push(std::move(held));
  const std::string project = tmp_.path() + "/project";
  fs::create_directories(project);
  const std::string cwd = fs::canonical(project).string();
  write_file(home() + "/.codex/config.toml", vorlith_testkit::codex::config_toml(model.port()) +
                                                 "\n[projects.\"" + cwd + "\"]\ntrust_level = \"trusted\"\n");

  ASSERT_TRUE(h().handshaken());
  sql(branch("fork-c", "t-cx", "codex", cwd) + "UPDATE supervisor_jobs SET dispatch_started_at=" +
      std::to_string(unix_now_ms()) + " WHERE id='job-d-fork-c';");
  start_settled();
  ASSERT_EQ(tmux({"new-session", "-d", "-s", "t-cx", "-c", cwd,
                  "exec env HOME=" + testkit::shell_quote(home()) + " CODEX_HOME=" +
                      testkit::shell_quote(home() + "/.codex") + " PATH=/usr/bin:/bin " +
                      testkit::shell_quote(cli->native) + " 'the task'"})
                .status,
            0);
  ASSERT_TRUE(answer.wait_arrived(1)) << "the CLI asked the model nothing";
  // The CLI writes its transcript beside its requests: the turn's start is
  // there soon after the request, if not before.
  std::string rollout;
  ASSERT_TRUE(vorlith_testkit::wait_until([&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home() + "/.codex/sessions", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".jsonl") rollout = it->path().string();
    return !rollout.empty() && testkit::read_file(rollout).find("\"task_started\"") != std::string::npos;
  })) << rollout;
  const std::string stem = fs::path(rollout).stem().string();
  const std::string thread = stem.substr(stem.rfind('-') + 1);

  const json forged = observed(rollout, thread, codex_event("task_complete"));
  EXPECT_EQ(forged["tmux_session"], "t-cx") << forged.dump();
  EXPECT_EQ(forged["status"], "completed");
  EXPECT_EQ(value(fork_state("fork-c")), "running|-") << "the transcript:\n"
                                                      << testkit::read_file(rollout);
  EXPECT_TRUE(h().p.wait_for_stderr("(codex completed of " + thread + "): conversation " + thread +
                                    " in the pane of tile t-cx closes no turn begun after the branch's launch"))
      << h().p.stderr_text();

  answer.open();
  std::string state;
  for (auto until = std::chrono::steady_clock::now() + testkit::kLongWait;
       std::chrono::steady_clock::now() < until && (state = value(fork_state("fork-c"))) == "running|-";) {
    nudge();
    (void)event_of(thread);
  }
  EXPECT_EQ(state, "validating|" + thread) << testkit::read_file(rollout);
}

}  // namespace
