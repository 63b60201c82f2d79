// The machine journal's native history on a run of 100,000 events, 10,000
// of them history messages of the dispatch, each operation beside the least
// work it could do instead.
//
// ingest_native_history_message of a new assistant item (one journal
// transaction, committed) is timed beside the same statements run bare in
// BEGIN IMMEDIATE … COMMIT: the attempt read, the launch-current check, the
// look-up of an earlier copy of the message, the next seq and the insert,
// with the envelope written beforehand. Target: at most 1.5x.
//
// native_history_page of 50 messages is timed beside its queries run bare
// in one read transaction (tile, attempt, launch-current, observed seq, the
// 51 newest rows by the page's own statement, three counts) plus parsing
// each row's JSON and writing the message. Target: at most 1.5x.
// Sides alternate, medians compared; one JSON line each.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_flow.hpp"
#include "bench_machine_store.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_machine/machine_history.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/launch/launch_requirements.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"

namespace {
namespace supervisor_sql = vorlith_supervisor::statements;
namespace machine_sql = vorlith_machine::statements;

using bench_support::batch;
using bench_support::guard_reads;
using namespace vorlith_persistence::session_db;
namespace history = vorlith_machine::machine_history;

constexpr int kRounds = 31;
constexpr int kEvents = 100'000;
constexpr int kHistoryEvery = 10;
constexpr std::string_view kGeneration = bench_support::kMachineGeneration;

using bench_support::fail;

std::string text_of(int n) { return "message " + std::to_string(n) + " " + std::string(300, 'w'); }

std::string envelope(const std::string& message_id, const std::string& text) {
  return nlohmann::json{{"details",
                         {{"message_id", message_id},
                          {"role", "assistant"},
                          {"sha256", vorlith_core::sha256_hex(text)},
                          {"source", "native_item"},
                          {"text", text},
                          {"truncated", false}}},
                        {"dispatch_id", "d0"},
                        {"thread_id", "th"},
                        {"turn_id", "tu"}}
      .dump();
}

// A run "r" of one codex fork dispatched as "d0" (running, thread "th",
// turn "tu") holding 100,000 events.
void seed(const SessionDb& sdb) {
  auto launch = bench_support::seed_one_fork_machine_run(sdb);
  auto locked = sdb.lock_connection();
  sqlite3* db = locked.db();
  bench_support::in_transaction(db, [&] {
    bench_support::seed_dispatched_attempt(db, kGeneration, launch, "running", std::string_view("th"),
                                           std::string_view("tu"));
    const std::string other = bench_support::filler_event_payload();
    for (int seq = 1; seq <= kEvents; ++seq) {
      const bool message = seq % kHistoryEvery == 0;
      // After the events run creation wrote, each occurring at its seq.
      const auto at = static_cast<std::int64_t>(1'000 + seq);
      bench_support::run(db, supervisor_sql::kInsertEvent, "r", at, "f0",
                         message ? "machine_history_message" : "branch_state_changed",
                         message ? envelope("item:h" + std::to_string(seq), text_of(seq)) : other, at);
    }
  });
}

void ingest(const SessionDb& sdb) {
  int n = 0;
  const std::string text = text_of(7);
  auto ours = [&] {
    const std::string item = "new" + std::to_string(++n);
    return bench_support::timed_ms([&] {
      if (auto ok = history::ingest_native_history_message(sdb, "d0", kGeneration, "th", "tu", item, text); !ok)
        fail(ok.error().display());
    });
  };
  auto bare = [&] {
    const std::string message_id = "item:bare" + std::to_string(++n);
    const std::string payload = envelope(message_id, text);
    return bench_support::timed_ms([&] {
      auto locked = sdb.lock_connection();
      sqlite3* db = locked.db();
      std::size_t sink = 0;
      bench_support::in_transaction(db, [&] {
        sink += guard_reads(db);
        {
          constexpr std::string_view sql = machine_sql::kHistoryMessage;
          Statement same;
          bench_support::prepare_bound(same, db, sql, "r", "d0", message_id, "th", "tu");
          if (bench_support::next_row(same, db, sql)) fail("the bare message exists");
        }
        bench_support::append_event(db, "machine_history_message", payload);
      });
      if (sink == 0) fail("bare guard read nothing");
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  bench_support::report_us("ingest_native_history_message", "guard reads, look-up, next seq and insert run bare",
                           sides, 1.5);
}

void page(const SessionDb& sdb) {
  history::NativeHistoryScope scope{std::nullopt, std::nullopt, bench_support::kParent};
  auto ours = [&] {
    return bench_support::timed_ms([&] {
      auto read = history::native_history_page(sdb, "t0", std::nullopt, scope, std::nullopt, 50);
      if (!read || !*read || (*read)->messages.size() != 50) fail(read ? "short page" : read.error().display());
    });
  };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
      auto locked = sdb.lock_connection();
      sqlite3* db = locked.db();
      std::size_t sink = 0;
      bench_support::in_rolled_back_transaction(db, [&] {
        {
          constexpr std::string_view sql = machine_sql::kTileAttempt;
          Statement tile;
          bench_support::prepare_bound(tile, db, sql, "t0");
          while (bench_support::next_row(tile, db, sql)) sink += tile.column_text(0).size();
        }
        sink += guard_reads(db);
        const auto scalar = [&](std::string_view sql, std::string_view bound) {
          Statement s;
          bench_support::prepare_bound(s, db, sql, bound);
          if (bench_support::next_row(s, db, sql)) sink += static_cast<std::size_t>(s.column_int64(0));
        };
        scalar(machine_sql::kLastEventSeq, "r");
        {
          constexpr std::string_view sql = machine_sql::kHistoryRows;
          Statement rows;
          bench_support::prepare_bound(rows, db, sql, "r", "d0", nullptr, std::int64_t{51});
          std::string written;
          while (bench_support::next_row(rows, db, sql)) {
            auto payload = nlohmann::json::parse(rows.column_text(1));
            nlohmann::ordered_json message{{"seq", rows.column_int64(0)},
                                           {"thread_id", payload["thread_id"]},
                                           {"turn_id", payload["turn_id"]},
                                           {"message_id", payload["details"]["message_id"]},
                                           {"role", payload["details"]["role"]},
                                           {"text", payload["details"]["text"]},
                                           {"source", payload["details"]["source"]},
                                           {"truncated", payload["details"]["truncated"]}};
            written = message.dump();
            sink += written.size();
          }
        }
        scalar(supervisor_sql::kOpenControlCount, "d0");
        scalar(machine_sql::kPendingControlJobCount, "d0");
        scalar(machine_sql::kOpenInteractionCount, "d0");
      }, vorlith_persistence::session_db::TransactionKind::Deferred);
      if (sink == 0) fail("bare page read nothing");
    });
  };
  auto sides = bench_support::alternate(kRounds, ours, bare, 3);
  bench_support::report_us("native_history_page(50)", "its queries run bare plus JSON parse and message writing", sides,
                           1.5);
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-machine-history");
  auto opened = SessionDb::open(scratch.base / "sessions.db");
  if (!opened) fail(opened.error().display());
  seed(*opened);
  ingest(*opened);
  page(*opened);
  return 0;
}
