// A whole native dispatch through the built host, with the scripted fake
// app-server first on its search path as `codex`, beside its bare floor.
//
// Ours: supervisor_start_machine_launch of a leased launch sent to a host
// handshaken into a profile of its own whose native service already
// answers, until the attempt reads 'terminal'
// in the session database (read every 0.2 ms): the service admits it,
// starts the app-server, opens the thread, starts a turn of one agent
// message, takes its completion, retires the server and closes the attempt.
//
// The floor, timed the same way from the same database: the fake started
// (until it listens), connected and initialized, the same requests the
// dispatch sent (read back from the fake's transcript) sent bare in the
// same order, the fake stopped, and the same rows the dispatch wrote,
// written by plain statements: each new journal event in a transaction of
// its own with the attempt's row (inserted with the first, its final values
// written again with each after), then every other row it inserted
// or changed in one transaction. No task, no service, no host.
//
// The dispatch connects to its fresh server at once and, the socket not
// being there yet, again after pauses of 2 ms for the first quarter second
// and of 50 ms after; the
// floor's fake is connected as soon as it listens. A second line gives the
// median offset of each journal event from the launch, which shows where
// the time goes.
//
// Target: within 1.5x; in milliseconds. Every round of either side starts
// from a copy of the same seeded database (its host and service started
// and stopped outside the timing); sides alternate, medians compared;
// the comparison and the timeline, one JSON line each.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_machine.hpp"
#include "bench_native_dispatch.hpp"
#include "vorlith_machine/machine_runtime/native_connection.hpp"
#include "vorlith_testkit/supervised_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_persistence::session_db;
using nlohmann::json;

constexpr const char* kName = "bench-native_dispatch";
constexpr int kRounds = 15;

using bench_support::fail;

using bench_support::column_strings;

std::string phase(const SessionDb& sdb) { return bench_support::attempt_phase(sdb); }

// The rows of `after` that `before` lacks or holds otherwise, as plain
// statements: the new journal events (in order) and the attempt's row
// apart, every other row together. FTS tables are left to the triggers of
// the rows that feed them.
struct Written {
  std::vector<std::string> events;
  std::string attempt_insert;
  std::string attempt_update;
  std::vector<std::string> others;
};

Written written_rows(const fs::path& before, const fs::path& after) {
  auto opened = SessionDb::open(after);
  if (!opened) fail(opened.error().display());
  auto locked = opened->lock_connection();
  sqlite3* db = locked.db();
  bench_support::run(db, "ATTACH DATABASE ?1 AS before", before.string());
  // SQLite's catalogue, not a store's table: which tables the dispatch could have written.
  const auto virtuals = column_strings(db, "SELECT name FROM sqlite_master WHERE sql LIKE 'CREATE VIRTUAL%'");
  Written out;
  for (const auto& table : column_strings(db,
                                          "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                                          "'sqlite_%' ORDER BY name")) {
    bool fts = false;
    for (const auto& v : virtuals) fts |= table == v || table.starts_with(v + "_");
    if (fts) continue;
    // The table's columns from SQLite's catalogue, then what the dispatch wrote as statements that
    // write it again: over whole tables of an attached copy, which no store reads.
    const auto columns = column_strings(db, "SELECT name FROM pragma_table_info('" + table + "')");
    std::string names, values, sets;
    for (const auto& c : columns) {
      names += (names.empty() ? "" : ",") + ("\"" + c + "\"");
      values += (values.empty() ? "" : "||','||") + ("quote(\"" + c + "\")");
      sets += (sets.empty() ? "" : "||','") + ("||'\"" + c + "\"='||quote(\"" + c + "\")");
    }
    const std::string changed =
        "SELECT rowid AS r,* FROM main.\"" + table + "\" EXCEPT SELECT rowid,* FROM before.\"" + table + "\"";
    const std::string sql = "SELECT CASE WHEN r IN (SELECT rowid FROM before.\"" + table + "\") THEN 'UPDATE \"" +
                            table + "\" SET '" + sets + "||' WHERE rowid='||r ELSE 'INSERT INTO \"" + table + "\"(" +
                            names + ") VALUES('||" + values + "||')' END FROM (" + changed + ") ORDER BY r";
    for (auto& statement : column_strings(db, sql)) {
      if (table == "supervisor_events")
        out.events.push_back(std::move(statement));
      else if (table == "machine_attempts")
        out.attempt_insert = std::move(statement);
      else
        out.others.push_back(std::move(statement));
    }
    // The attempt's row is inserted once and written again at each step.
    if (table == "machine_attempts")
      for (auto& statement : column_strings(
               db, "SELECT 'UPDATE \"" + table + "\" SET '" + sets + "||' WHERE rowid='||r FROM (" + changed + ")"))
        out.attempt_update = std::move(statement);
  }
  bench_support::batch(db, "DETACH DATABASE before");
  if (out.events.empty() || out.attempt_insert.empty() || out.attempt_update.empty())
    fail("the dispatch wrote no journal");
  return out;
}

void write_rows(const SessionDb& sdb, const Written& rows) {
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  for (std::size_t i = 0; i < rows.events.size(); ++i)
    bench_support::batch(db, "BEGIN IMMEDIATE;" + rows.events[i] + ";" +
                                 (i == 0 ? rows.attempt_insert : rows.attempt_update) + ";COMMIT");
  std::string rest = "BEGIN IMMEDIATE;";
  for (const auto& other : rows.others) rest += other + ";";
  bench_support::batch(db, rest + "COMMIT");
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-native-dispatch");
  const fs::path project_dir = dir.base / "project";
  fs::create_directories(project_dir);
  const std::string project = fs::canonical(project_dir).string();
  const fs::path bin = dir.base / "bin";
  fs::create_directories(bin);
  fs::create_symlink(vorlith_testkit::FakeAppServer::binary(), bin / "codex");
  const fs::path script_path = dir.base / "script.json";
  const json fake_script = bench_support::native_dispatch_script(project);
  std::ofstream(script_path) << fake_script.dump();
  const fs::path transcript = dir.base / "transcript.jsonl";

  // The seeded database every round copies into a fresh profile.
  bench_support::SeededProfiles profiles(kName, dir.base, project);
  const fs::path& seeded = profiles.seeded();
  const auto fresh_root = [&] { return profiles.fresh_root(); };
  const std::map<std::string, std::string> env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                                  {"VORLITH_FAKE_APP_SERVER_SCRIPT", script_path.string()},
                                                  {"VORLITH_FAKE_APP_SERVER_TRANSCRIPT", transcript.string()}};
  const json launch = bench_support::native_launch();
  fs::path last_root;
  std::int64_t launched_at = 0;
  // Where each round's time went: the median offset from the launch of
  // each journal event the dispatch wrote, in milliseconds.
  std::map<std::string, std::vector<double>> offsets;
  std::vector<std::string> order;
  const auto dispatch = [&] {
    const fs::path root = fresh_root();
    last_root = root;
    double ms = 0;
    {
      bench_support::BenchHost host(kName, root.string(), env);
      auto opened = SessionDb::open(root / "sessions.db");
      if (!opened) fail(opened.error().display());
      // The service answers before the launch: its start belongs to the
      // handshake, not to the dispatch.
      host.round_trip("backend_invoke", bench_support::invoke("machine_list_interactions", json::object()));
      const auto t0 = std::chrono::steady_clock::now();
      launched_at = unix_time_ms();
      const auto answer = json::parse(host.round_trip("backend_invoke", launch), nullptr, false);
      if (!answer.is_object() || !answer.contains("result")) fail("launch: " + answer.dump());
      const auto deadline = t0 + std::chrono::minutes(1);
      for (std::string now; (now = phase(*opened)) != "terminal";) {
        if (now == "aborted" || now.starts_with("paused") || std::chrono::steady_clock::now() > deadline)
          fail("the attempt stopped at " + now);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      {
        auto locked = opened->lock_connection();
        // The journal's timeline for the report, read once after the timed dispatch; no store reads it.
        const std::string sql = "SELECT kind||' '||(occurred_at-" + std::to_string(launched_at) +
                                ") FROM supervisor_events WHERE kind LIKE 'machine_%' ORDER BY rowid";
        std::vector<std::string> seen;
        for (const auto& line : column_strings(locked.db(), sql)) {
          const auto space = line.find(' ');
          const std::string kind = line.substr(0, space);
          if (std::find(order.begin(), order.end(), kind) == order.end()) order.push_back(kind);
          offsets[kind].push_back(std::stod(line.substr(space + 1)));
        }
        offsets["terminal_seen"].push_back(ms);
      }
      bench_support::stop_native_service(host, kName);
    }
    return ms;
  };

  // One dispatch read for what it sent and wrote.
  fs::remove(transcript);
  (void)dispatch();
  const bench_support::SentRequests requests = bench_support::transcript_requests(transcript);
  if (requests.empty()) fail("the dispatch sent no requests");
  const Written rows = written_rows(seeded, last_root / "sessions.db");

  bench_support::IoThread io;
  const auto bare = [&] {
    const fs::path root = fresh_root();
    auto opened = SessionDb::open(root / "sessions.db");
    if (!opened) fail(opened.error().display());
    (void)phase(*opened);
    const auto t0 = std::chrono::steady_clock::now();
    {
      vorlith_testkit::FakeAppServer fake(fake_script);
      auto c = io.serve(fake);
      if (!io.run(bench_support::send_bare(c, requests))) fail("a bare request failed");
      // It dies of the SIGTERM.
      if (const int status = fake.stop(); status != -SIGTERM) fail("the fake ended with " + std::to_string(status));
    }
    write_rows(*opened, rows);
    if (phase(*opened) != "terminal") fail("the bare rows left the attempt unfinished");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };

  const auto sides = bench_support::alternate(kRounds, dispatch, bare);
  json methods = json::array();
  for (const auto& [method, params] : requests) methods.push_back(method);
  char counts[128];
  std::snprintf(counts, sizeof counts, "\"journal_events\":%zu,\"other_rows\":%zu,", rows.events.size(),
                rows.others.size());
  // The median milliseconds from the launch to each journal event.
  std::string timeline;
  order.push_back("terminal_seen");
  for (const auto& kind : order) {
    char field[160];
    std::snprintf(field, sizeof field, "%s[\"%s\",%.1f]", timeline.empty() ? "" : ",", kind.c_str(),
                  bench_support::median(offsets[kind]));
    timeline += field;
  }
  const std::string extra = "\"requests\":" + methods.dump() + "," + counts + "\"timeline_ms\":[" + timeline + "],";
  bench_support::report_ms(
      "a whole native dispatch through the host (launch until the attempt is terminal; one-item turn)",
      "the fake started, the same requests sent bare, the fake stopped, the same rows written bare", sides, 1.5, extra);
  return sides.ours <= 1.5 * sides.baseline ? 0 : 1;
}
