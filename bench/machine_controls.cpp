// Machine controls on a run of 100,000 supervisor events and 200 pending
// follow-up jobs, each operation beside the least work it could do instead.
//
// dispatch_machine_control then record_steer_control (two journal
// transactions: guard, active-control check, job selection with the
// request-event subquery, payload and identity checks, launch check, lease,
// control insert, event and reload; then the control's load and checks,
// the guard, job completion, the control's settlement, the history record
// and the event) is timed beside the same statements run bare in two
// immediate transactions. The floor's job selection is the journal's own
// (due follow-ups in the order they were asked for), where it once read
// only the oldest pending job. Target: at most 2x.
//
// Both floors take the connection's prepared copies of their statements,
// as the stores do: prepared afresh each round, they cost more than the
// operations they are the floor of.
//
// reconcile_uncertain_controls of an uncertain steer under a new host
// generation (guard, the socket attachment's event reads, the snapshot's
// reload and checks, the re-lease, the control's update, the whole
// acknowledgement, the open-control check, the attempt's update and the
// event) is timed beside the same statements run bare. Target: at most 2x.
// Sides alternate, medians compared; one JSON line each.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_flow.hpp"
#include "bench_machine_store.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_machine/fixtures/machine_attempts.hpp"
#include "vorlith_machine/fixtures/machine_controls.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_control_recovery.hpp"
#include "vorlith_machine/machine_controls.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/fixtures/events.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"

namespace {
namespace machine_sql = vorlith_machine::statements;
namespace supervisor_sql = vorlith_supervisor::statements;

using bench_support::guard_reads;
using bench_support::scalar;
using bench_support::append_event;
using bench_support::must;
using namespace vorlith_persistence::session_db;
namespace attempts = vorlith_machine::machine_attempts;

constexpr int kRounds = 31;
constexpr int kEvents = 100'000;
constexpr int kJobs = 200;
constexpr std::string_view kGeneration = bench_support::kMachineGeneration;

using bench_support::fail;

// A run "r" of one codex fork whose launch "job-d0" is leased to the
// generation and dispatched into its worktree, the attempt "d0" on thread
// "th" waiting for its first turn, and 100,000 events; returns the last seq.
std::int64_t seed(const SessionDb& sdb) {
  const std::string filler = bench_support::filler_event_payload();
  const auto last = bench_support::seed_machine_journal(
      sdb, "running", std::string_view("th"), std::string_view("tu"), kEvents, [&](int i) -> std::pair<std::string, std::string> {
        // 200 follow-ups, each requested by an event spread through the run.
        if (i % (kEvents / kJobs) != 0) return {"branch_state_changed", filler};
        const std::string key = "fu-" + std::to_string(kJobs - i / (kEvents / kJobs));
        return {"branch_followup_requested", R"({"action_key":")" + key + "\"}"};
      });
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  bench_support::in_transaction(db, [&] {
    bench_support::run(db, vorlith_supervisor::statements::kCompleteLeasedJob, "job-d0", unix_time_ms());
    for (int j = 0; j < kJobs; ++j)
      bench_support::run(db, vorlith_supervisor::statements::kInsertResumeFollowupJob, "fu-" + std::to_string(j), "r",
                         "f0", bench_support::followup_payload("also cover the edge cases"), std::int64_t{1000 + j});
  });
  return last;
}

// The control job's identity read bare, checked as the store checks a
// follow-up of "d0": 1 when it still names the current attempt.
std::size_t job_identity(sqlite3* db, const std::string& job_id) {
  constexpr std::string_view sql = supervisor_sql::kControlJobIdentity;
  Statement read;
  bench_support::prepare_bound(read, db, sql, job_id);
  if (!bench_support::next_row(read, db, sql)) fail("no control job");
  return static_cast<std::size_t>(read.column_text(2) == "running" && read.column_int64(5) == 1 &&
                                  read.column_text(6) == "d0" && read.column_text(7) == "t0");
}

// The control's reload run bare, checked as the journal checks it: its row,
// its payload parsed, its job's payload unchanged and the job's identity.
// A sum of what was read.
std::size_t reload_control(sqlite3* db, const std::string& id, const std::string& job_id,
                           const std::string& payload) {
  constexpr std::string_view load = machine_sql::kLoadControl;
  Statement control;
  bench_support::prepare_bound(control, db, load, id);
  if (!bench_support::next_row(control, db, load)) fail("no control");
  return nlohmann::json::parse(control.column_text(7)).size() +
         static_cast<std::size_t>(scalar(db, machine_sql::kJobPayloadUnchanged, job_id, payload)) +
         job_identity(db, job_id);
}

// The steer's acknowledgement run bare: the guard's reads, the job's
// completion, the control's settlement, the history check and the two
// events. A sum of what was read.
std::size_t bare_acknowledgement(sqlite3* db, const std::string& id, const std::string& job_id, std::int64_t now) {
  std::size_t sink = guard_reads(db);
  bench_support::run(db, supervisor_sql::kCompleteLeasedJob, job_id, now);
  bench_support::run(db, machine_sql::kSettleControl, id, "acknowledged", R"({"thread_id":"th","turn_id":"tu"})",
                     now);
  sink += static_cast<std::size_t>(scalar(db, machine_sql::kHistoryMessage, "r", "d0", "input:" + id, "th", "tu"));
  append_event(db, "machine_history_message",
               R"({"details":{"message_id":"input:)" + id +
                   R"(","role":"user","source":"accepted_input","text":"also cover the edge cases"},)"
                   R"("dispatch_id":"d0","thread_id":"th","turn_id":"tu"})");
  append_event(db, "machine_control_acknowledged",
               R"({"details":{"control_id":")" + id + R"(","job_id":")" + job_id +
                   R"(","kind":"steer","result_turn_id":"tu"},"dispatch_id":"d0","thread_id":"th","turn_id":"tu"})");
  return sink;
}

// Every control gone and every follow-up pending again, the events of the
// previous round gone: a per-round reset, which no store does.
void reset(const SessionDb& sdb, std::int64_t last_seq) {
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  bench_support::in_transaction(db, [&] {
    must(vorlith_supervisor::fixtures::drop_run_events_after(db, "r", last_seq), "drop_run_events_after");
    must(vorlith_machine::fixtures::withdraw_controls_and_requeue_followups(db),
         "withdraw_controls_and_requeue_followups");
  });
}

void controls(const SessionDb& sdb, std::int64_t last_seq) {
  auto ours = [&] {
    reset(sdb, last_seq);
    return bench_support::timed_ms([&] {
      auto sent = attempts::dispatch_machine_control(sdb, "d0", kGeneration, false);
      if (!sent) fail(sent.error().display());
      if (!*sent) fail("nothing dispatched");
      if (auto ok = attempts::record_steer_control(sdb, (*sent)->id, kGeneration, "th", "tu"); !ok)
        fail(ok.error().display());
    });
  };
  auto bare = [&] {
    reset(sdb, last_seq);
    return bench_support::timed_ms([&] {
      auto locked = sdb.lock_connection();
      sqlite3* db = locked.db();
      const bench_support::ReusePrepared reuse;
      const auto now = unix_time_ms();
      std::size_t sink = 0;
      std::string job_id, payload;
      const std::string id = "machine-control-" + vorlith_core::hex_lower(new_row_id());
      auto reload = [&] { sink += reload_control(db, id, job_id, payload); };
      bench_support::in_transaction(db, [&] {
        sink += guard_reads(db);
        sink += static_cast<std::size_t>(scalar(db, machine_sql::kOpenControlExists, "d0"));
        {
          constexpr std::string_view due = machine_sql::kNextDueControlJob;
          Statement select;
          bench_support::prepare_bound(select, db, due, "d0", now, std::int64_t{0}, "running", std::int64_t{0});
          if (!bench_support::next_row(select, db, due)) fail("no job");
          job_id = select.column_text(0);
          payload = select.column_text(2);
        }
        sink += nlohmann::json::parse(payload).size();
        sink += job_identity(db, job_id);
        sink += static_cast<std::size_t>(scalar(db, supervisor_sql::kControlForLaunch, job_id));
        bench_support::run(db, supervisor_sql::kLeaseControlJob, job_id, kGeneration, now + 120'000, now);
        bench_support::run(db, machine_sql::kInsertControl, id, job_id, "d0", kGeneration, "th", "tu", "steer",
                           payload, now);
        append_event(db, "machine_control_dispatch_started",
                     R"({"details":{"control_id":")" + id + R"(","job_id":")" + job_id +
                         R"(","kind":"steer"},"dispatch_id":"d0","thread_id":"th","turn_id":"tu"})");
        reload();
      });
      bench_support::in_transaction(db, [&] {
        reload();
        sink += bare_acknowledgement(db, id, job_id, now);
      });
      if (sink == 0) fail("bare controls read nothing");
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  bench_support::report_us("dispatch_machine_control+record_steer_control",
                           "guard reads, the due job's selection, checks, writes and events run bare",
                           sides, 2.0);
}

constexpr std::string_view kNew = "machine-host-00000000-0000-4000-8000-00000000000a";
constexpr std::string_view kSocket = "/tmp/vorlith-bench-controls.sock";
const attempts::MachineConnection kConnection{"machine-connection-1", std::string(kGeneration), 4242, "start-77",
                                              4242};

using Phase = vorlith_persistence::session_db::MachineAttemptPhase;

// The attempt "d0" in `phase` under `generation`, without an error.
void put_in_phase(const SessionDb& sdb, Phase phase, std::string_view generation) {
  auto locked = sdb.lock_connection();
  must(vorlith_machine::fixtures::put_attempt_in_phase(locked.db(), "d0", phase, generation), "put_attempt_in_phase");
}

// The process journaled with its socket, then the host restarted as kNew
// and reattached; returns the last seq, the base of every round.
std::int64_t connect(const SessionDb& sdb) {
  // The attempt's phases around the restart are set outright by the
  // journal's fixture: no store operation moves an attempt between them
  // outside a whole launch or recovery.
  put_in_phase(sdb, Phase::preparing, kGeneration);
  if (auto ok = attempts::record_native_connection(sdb, "d0", kGeneration, kConnection, kSocket); !ok)
    fail(ok.error().display());
  put_in_phase(sdb, Phase::uncertain, kNew);
  if (auto ok = attempts::record_native_socket_attached(sdb, "d0", kNew, kConnection, kSocket); !ok)
    fail(ok.error().display());
  auto locked = sdb.lock_connection();
  return scalar(locked.db(), machine_sql::kLastEventSeq, "r");
}

// A steer of the old generation whose delivery failed, on the uncertain
// attempt that kNew owns; its snapshot.
attempts::MachineControl uncertain_steer(const SessionDb& sdb, std::int64_t last_seq) {
  reset(sdb, last_seq);
  // As in connect: the old generation's running attempt, then kNew's
  // uncertain one, set outright.
  put_in_phase(sdb, Phase::running, kGeneration);
  auto sent = attempts::dispatch_machine_control(sdb, "d0", kGeneration, false);
  if (!sent || !*sent) fail("no control to reconcile");
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  bench_support::run(db, machine_sql::kUncertainControl, (*sent)->id, R"({"reason":"lost"})", unix_time_ms());
  bench_support::run(db, vorlith_supervisor::statements::kFailControlJob, (*sent)->job_id, "lost", unix_time_ms());
  must(vorlith_machine::fixtures::put_attempt_in_phase(db, "d0", Phase::uncertain, kNew, "lost"),
       "put_attempt_in_phase");
  auto snapshot = attempts::load_machine_control(db, (*sent)->id, kGeneration);
  if (!snapshot) fail(snapshot.error().display());
  return *snapshot;
}

void reconcile(const SessionDb& sdb, std::int64_t last_seq) {
  auto ours = [&] {
    const auto snapshot = uncertain_steer(sdb, last_seq);
    return bench_support::timed_ms([&] {
      if (auto ok = attempts::reconcile_uncertain_controls(sdb, "d0", kNew, kConnection, snapshot, "th", "tu"); !ok)
        fail(ok.error().display());
    });
  };
  auto bare = [&] {
    const auto snapshot = uncertain_steer(sdb, last_seq);
    const std::string payload = snapshot.payload.serialize();
    return bench_support::timed_ms([&] {
      auto locked = sdb.lock_connection();
      sqlite3* db = locked.db();
      const bench_support::ReusePrepared reuse;
      const auto now = unix_time_ms();
      const std::string& id = snapshot.id;
      const std::string& job_id = snapshot.job_id;
      std::size_t sink = 0;
      bench_support::in_transaction(db, [&] {
        sink += guard_reads(db);
        {
          constexpr std::string_view open = machine_sql::kOpenConnections;
          Statement s;
          bench_support::prepare_bound(s, db, open, "r", "d0");
          while (bench_support::next_row(s, db, open)) sink += nlohmann::json::parse(s.column_text(0)).size();
        }
        sink += static_cast<std::size_t>(
            scalar(db, machine_sql::kSocketAttached, "r", "d0", kConnection.connection_id, kNew));
        {
          constexpr std::string_view bound = machine_sql::kSocketBindings;
          Statement s;
          bench_support::prepare_bound(s, db, bound, "r", "d0", kConnection.connection_id);
          while (bench_support::next_row(s, db, bound)) sink += s.column_text(0).size();
        }
        auto reload = [&] { sink += reload_control(db, id, job_id, payload); };
        {
          constexpr std::string_view generation = machine_sql::kControlHostGeneration;
          Statement s;
          bench_support::prepare_bound(s, db, generation, id);
          if (bench_support::next_row(s, db, generation)) sink += s.column_text(0).size();
        }
        reload();
        bench_support::run(db, supervisor_sql::kReleaseControlJob, job_id, kNew, now + 120'000, now, kGeneration,
                           "uncertain", id);
        bench_support::run(db, machine_sql::kResendControl, id, kNew, now);
        reload();
        sink += bare_acknowledgement(db, id, job_id, now);
        sink += static_cast<std::size_t>(scalar(db, machine_sql::kOpenControlExists, "d0"));
        bench_support::run(db, machine_sql::kAttemptRunningAgain, "d0", now);
        append_event(db, "machine_control_receipt_reconciled",
                     R"({"details":{"connection_id":"machine-connection-1","control_id":")" + id +
                         R"(","kind":"steer","previous_host_generation":")" + std::string(kGeneration) +
                         R"(","thread_id":"th","turn_id":"tu"},"dispatch_id":"d0","thread_id":"th","turn_id":"tu"})");
      });
      if (sink == 0) fail("bare reconciliation read nothing");
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  bench_support::report_us("reconcile_uncertain_controls",
                           "guard and attachment reads, control checks, re-lease, acknowledgement and events run bare",
                           sides, 2.0);
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-machine-controls");
  auto opened = SessionDb::open(scratch.base / "sessions.db");
  if (!opened) fail(opened.error().display());
  const auto last_seq = seed(*opened);
  controls(*opened, last_seq);
  reconcile(*opened, connect(*opened));
  return 0;
}
