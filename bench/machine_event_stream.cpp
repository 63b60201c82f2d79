// A native turn's event stream over the fake app-server and a real session
// database file, beside the floor of its events drained bare.
//
// run_event_stream of a turn whose server sends 10,000 agent-message
// deltas and 100 completed agent messages (one after every 100 deltas),
// then the turn's completion, until the stream has closed the turn and
// completed the attempt, beside the same events drained from the
// controller, the same 100 items ingested (history message and progress),
// and the same close of the turn (cleanup_idle, then the attempt
// completed) bare. Target: at most 1.2x. Also beside the drain and the
// ingest alone, without the close.
//
// The activity writes of one streamed turn are counted from its
// statements: at most one per 30 seconds of turn time, however many
// deltas arrive. Also counted: the streams that fell more than the
// controller's 256-event broadcast behind and recovered from the saved
// thread, and the bare drains that lost events the same way (on a busy
// machine either happens now and then, even with the fake's pauses).
//
// Every round starts from the same rows; sides alternate, medians
// compared; one JSON line each.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_machine.hpp"
#include "vorlith_codex/app_server/events.hpp"
#include "vorlith_machine/machine_history.hpp"
#include "vorlith_machine/machine_lifecycle.hpp"
#include "vorlith_machine/machine_runtime/checks.hpp"
#include "vorlith_machine/machine_runtime/event_stream.hpp"
#include "vorlith_machine/machine_runtime/host_stop.hpp"
#include "vorlith_machine/machine_runtime/idle_cleanup.hpp"

namespace {

using namespace vorlith_persistence::session_db;
namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
namespace runtime = vorlith_machine::machine_runtime;
using bench_support::kMachineGeneration;
using nlohmann::json;
using vorlith_codex::controller::CodexTaskIdentity;

constexpr int kRounds = 15;
constexpr int kDeltas = 10'000;
constexpr int kItems = 100;
// The fake pauses after each item: sent in one burst, 10,000 events would
// overrun the controller's 256-event broadcast before any reader woke, and
// both sides would see them lost.
constexpr int kPauseMs = 5;
const CodexTaskIdentity kRoot{"th", "tu"};

using bench_support::fail;

// Whether `expanded`, a traced statement with its values written in, is
// `sql`: its text between the ?N parameters, in order.
bool expands(std::string_view expanded, std::string_view sql) {
  std::size_t at = 0;
  while (!sql.empty()) {
    std::size_t mark = sql.find('?');
    const std::string_view part = sql.substr(0, mark);
    const std::size_t found = expanded.find(part, at);
    if (found == std::string_view::npos || (at == 0 && found != 0)) return false;
    at = found + part.size();
    if (mark == std::string_view::npos) return at == expanded.size();
    mark += 1;
    while (mark < sql.size() && sql[mark] >= '0' && sql[mark] <= '9') ++mark;
    sql.remove_prefix(mark);
  }
  return true;
}

json notice(std::string method, json params) {
  return {{"send", {{"method", std::move(method)}, {"params", std::move(params)}}}};
}

json message(int i) {
  return {{"type", "agentMessage"},
          {"id", "m" + std::to_string(i)},
          {"text", "a reply of a typical length, some sixty bytes of text in all"}};
}

// "go" answers, then sends the turn's deltas and items (100 deltas, an item
// and a pause, 100 times) and its completion;
// the saved thread holds the completed turn with the same items.
json script() {
  json then = json::array();
  json items = json::array();
  for (int i = 0; i < kDeltas; ++i) {
    then.push_back(notice("item/agentMessage/delta", {{"threadId", kRoot.thread_id},
                                                      {"turnId", kRoot.turn_id},
                                                      {"itemId", "m" + std::to_string(i / (kDeltas / kItems))},
                                                      {"delta", "some words "}}));
    if ((i + 1) % (kDeltas / kItems) == 0) {
      json item = message(i / (kDeltas / kItems));
      items.push_back(item);
      then.push_back(notice("item/completed",
                            {{"threadId", kRoot.thread_id}, {"turnId", kRoot.turn_id}, {"item", std::move(item)}}));
      then.push_back({{"sleep_ms", kPauseMs}});
    }
  }
  then.push_back(notice("turn/completed",
                        {{"threadId", kRoot.thread_id}, {"turn", {{"id", kRoot.turn_id}, {"status", "completed"}}}}));
  json thread{{"id", kRoot.thread_id},
              {"cwd", "/wt/f0"},
              {"turns", json::array({{{"id", kRoot.turn_id}, {"status", "completed"}, {"items", std::move(items)}}})}};
  return json::array({{{"on", "go"}, {"reply", {{"result", json::object()}}}, {"then", std::move(then)}},
                      {{"model", {{"threads", json::array({std::move(thread)})}}}}});
}

// What the bare drain saw.
struct Drained {
  int notifications = 0;
  int items = 0;
  int lost = 0;
};

// The events drained until the turn's completion, each completed agent
// message ingested as the stream ingests it.
asio::awaitable<Drained> drain(const SessionDb& sdb, app_server::CodexController& c, bool ingest) {
  namespace n = app_server::notification;
  Drained seen;
  const std::string generation(kMachineGeneration);
  for (;;) {
    auto event = co_await c.next_event();
    if (!event) {
      if (event.error().kind() != app_server::CodexError::Kind::UncertainOutcome) fail(event.error().display());
      ++seen.lost;
      continue;
    }
    const auto* notification = std::get_if<app_server::CodexNotification>(&*event);
    if (!notification) continue;
    ++seen.notifications;
    if (std::holds_alternative<n::TurnCompleted>(*notification)) co_return seen;
    const auto* completed = std::get_if<n::ItemCompleted>(notification);
    if (!completed || completed->params.item.type != "agentMessage") continue;
    ++seen.items;
    if (!ingest) continue;
    const std::string& id = completed->item.at("id").get_ref<const std::string&>();
    const std::string& text = completed->item.at("text").get_ref<const std::string&>();
    if (auto ok = vorlith_machine::machine_history::ingest_native_history_message(
            sdb, "d0", generation, kRoot.thread_id, kRoot.turn_id, id, text);
        !ok)
      fail("ingest: " + ok.error().display());
    if (auto ok = vorlith_machine::machine_attempts::record_machine_progress(sdb, "d0", generation, kRoot.thread_id,
                                                                             kRoot.turn_id, std::string_view(text));
        !ok)
      fail("progress: " + ok.error().display());
  }
}

// The close of the ended turn as the stream makes it.
asio::awaitable<bool> close_turn(const SessionDb& sdb, app_server::CodexController& c) {
  const std::string generation(kMachineGeneration);
  auto cleaned = co_await runtime::cleanup_idle(sdb, generation, "d0", c, kRoot, app_server::TurnStatus::Completed);
  if (!cleaned) fail("cleanup_idle: " + cleaned.error());
  auto status = runtime::terminal_turn_status(*cleaned);
  if (!status) fail(status.error());
  auto done = vorlith_machine::machine_attempts::complete_machine_attempt(
      sdb, "d0", generation, kRoot.thread_id, kRoot.turn_id, *status,
      "a reply of a typical length, some sixty bytes of text in all");
  if (!done) fail("complete: " + done.error().display());
  co_return *done;
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-machine-event-stream");
  auto opened = SessionDb::open(dir.base / "sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb sdb = *opened;
  bench_support::seed_running_machine_turn(sdb);
  {
    auto locked = sdb.lock_connection();
    bench_support::run(locked.db(), vorlith_supervisor::statements::kCompleteLeasedJob, "job-d0", unix_time_ms());
  }

  bench_support::IoThread io;
  vorlith_testkit::FakeAppServer fake(script());
  auto c = io.serve(fake);
  const bench_support::DatabaseCopy fresh(sdb);
  runtime::HostStopSignal stop;
  // The first statement after a copy reads the schema again; not the
  // stream's cost nor the floor's.
  const auto restore = [&] {
    fresh.restore();
    // The attempt's load through the store, which reads the schema again.
    if (auto attempt = vorlith_machine::machine_attempts::load_machine_attempt(sdb, "d0"); !attempt)
      fail("no attempt: " + attempt.error().display());
  };
  const auto go = [&] {
    if (auto went = io.run(c.connection().request("go", nullptr, std::chrono::minutes(1))); !went) fail(went.error());
  };
  const auto stream = [&] {
    auto watcher = stop.watch();
    auto done = asio::co_spawn(io.executor(),
                               runtime::run_event_stream(sdb, std::string(kMachineGeneration), "d0", c, watcher,
                                                         kRoot.thread_id, kRoot.turn_id, "", std::nullopt),
                               asio::use_future);
    go();
    auto ended = done.get();
    if (!ended) fail("run_event_stream: " + ended.error());
  };
  Drained seen;
  int bare_lost_rounds = 0;
  const auto bare = [&](bool with_close, bool ingest = true) {
    auto drained = asio::co_spawn(io.executor(), drain(sdb, c, ingest), asio::use_future);
    go();
    seen = drained.get();
    if (seen.lost > 0) ++bare_lost_rounds;
    if (with_close && !io.run(close_turn(sdb, c))) fail("the bare close did not complete the attempt");
  };

  std::size_t before = fake.received_texts().size();
  const auto statements = bench_support::traced_statements(sdb, stream);
  const auto streamed = bench_support::sent_requests(fake, before);
  const std::size_t streamed_requests = streamed.size();
  if (auto attempt = vorlith_machine::machine_attempts::load_machine_attempt(sdb, "d0");
      !attempt || attempt->phase == vorlith_machine::machine_attempts::MachineAttemptPhase::running)
    fail("the stream left the attempt running");
  // The messages checked as the store pages them back.
  if (bench_support::history_message_count(sdb) != kItems)
    fail("the stream did not store the 100 messages");
  std::size_t activity_writes = 0;
  for (const auto& sql : statements)
    if (expands(sql, vorlith_supervisor::statements::kForkActivity)) ++activity_writes;
  restore();
  before = fake.received_texts().size();
  bare(true);
  // A stream that fell more than the broadcast's 256 events behind
  // recovers from the saved thread: more requests than the close's alone.
  const std::size_t closing_requests = bench_support::sent_requests(fake, before).size();
  int recovered_rounds = streamed_requests > closing_requests ? 1 : 0;
  if (seen.lost == 0 && (seen.items != kItems || seen.notifications != kDeltas + kItems + 1))
    fail("the bare drain saw " + std::to_string(seen.notifications) + " notifications, " +
         std::to_string(seen.items) + " items, " + std::to_string(seen.lost) + " losses");

  const auto medians = bench_support::rotate(kRounds, {[&] {
                                                         restore();
                                                         const std::size_t from = fake.received_texts().size();
                                                         const double ms = bench_support::timed_ms(stream);
                                                         if (bench_support::sent_requests(fake, from).size() >
                                                             closing_requests)
                                                           ++recovered_rounds;
                                                         return ms;
                                                       },
                                                       [&] {
                                                         restore();
                                                         return bench_support::timed_ms([&] { bare(true); });
                                                       },
                                                       [&] {
                                                         restore();
                                                         return bench_support::timed_ms([&] { bare(false); });
                                                       },
                                                       [&] {
                                                         restore();
                                                         return bench_support::timed_ms([&] { bare(false, false); });
                                                       }});
  restore();
  const char* operation = "run_event_stream(turn of 10,000 deltas and 100 agent messages, to the attempt completed)";
  const bool ok = bench_support::report_us(
      operation, "the same events drained, 100 items ingested and the turn closed bare", {medians[0], medians[1]},
      1.2);
  bench_support::report_us(operation, "the same events drained and 100 items ingested bare, no close",
                           {medians[0], medians[2]}, 1.2);
  bench_support::report_us(operation, "the same events drained bare, nothing ingested (the fake's pace)",
                           {medians[0], medians[3]}, 1.2);
  // At most one activity write per 30 s of turn time: a turn this short may write one.
  bench_support::print_result(
      {.benchmark = std::string(operation) + ": activity writes",
       .figure = static_cast<double>(activity_writes),
       .unit = "writes",
       .target = bench_support::Target::at_most(1),
       .floor = "",
       .floor_figure = 0,
       .fields = bench_support::field("turn_ms", medians[0], "%.1f") +
                 bench_support::field("delta_notifications", kDeltas, "%.0f") +
                 bench_support::field("streams_recovered_from_lost_events", recovered_rounds, "%.0f") +
                 bench_support::field("streams", kRounds + 2, "%.0f") +
                 bench_support::field("bare_drains_with_lost_events", bare_lost_rounds, "%.0f") +
                 bench_support::field("bare_drains", 3 * (kRounds + 1) + 1, "%.0f")});
  return ok && activity_writes <= 1 ? 0 : 1;
}
