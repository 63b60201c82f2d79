// Delivering a dispatch's control to its native turn and relaying the
// user's answer to the server's request, over the fake app-server and a
// real session database file, each beside its floor.
//
// fail_control of a steer claimed by dispatch_machine_control, which the
// fake acknowledges with the running turn, beside the same turn/steer
// request sent bare through the connection plus the statements the
// delivery ran (traced once, with their values written in) replayed bare
// on the same connection, both awaited from the controller's thread.
// Target: at most 1.2x.
//
// The same rotation holds each half alone against its own bare side: the
// client's steer call beside its request, and the journal's settlement
// (record_steer_control) beside its statements.
//
// relay_answered_interaction of one answered command approval the server
// still waits on (the journal transaction, the reply, the registry read
// after it) beside its statements replayed bare and the same reply text
// queued bare on the connection's outgoing channel, both awaited from the
// controller's own thread. Target: at most 1.3x.
//
// Every round starts from the same rows; sides alternate, medians
// compared; one JSON line each.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_machine.hpp"
#include "vorlith_codex/controller/turns.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_machine/fixtures/machine_controls.hpp"
#include "vorlith_machine/fixtures/machine_interactions.hpp"
#include "vorlith_machine/machine_controls.hpp"
#include "vorlith_machine/machine_interactions.hpp"
#include "vorlith_machine/machine_runtime/controls.hpp"
#include "vorlith_machine/machine_runtime/relay.hpp"
#include "vorlith_machine/statements.hpp"
#include "vorlith_supervisor/fixtures/events.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/control_payload.hpp"

namespace {
namespace machine_sql = vorlith_machine::statements;
namespace supervisor_sql = vorlith_supervisor::statements;

using namespace vorlith_persistence::session_db;
namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;
namespace runtime = vorlith_machine::machine_runtime;
using bench_support::kMachineGeneration;
using nlohmann::json;
using vorlith_codex::controller::CodexTaskIdentity;
using vorlith_machine::machine_attempts::MachineControl;

constexpr int kRounds = 31;
constexpr std::string_view kCommand = "item/commandExecution/requestApproval";
const CodexTaskIdentity kRoot{"th", "tu"};

using bench_support::fail;

template <class... Values>
std::int64_t count(const SessionDb& sdb, std::string_view sql, const Values&... values) {
  auto locked = sdb.lock_connection();
  Statement statement;
  bench_support::prepare_bound(statement, locked.db(), sql, values...);
  if (!bench_support::next_row(statement, locked.db(), sql)) fail("no count");
  return statement.column_int64(0);
}

// The turn's model: thread "th" running turn "tu" in the worktree.
json running_model() {
  return {{"model",
           {{"threads", json::array({{{"id", kRoot.thread_id},
                                      {"cwd", "/wt/f0"},
                                      {"turns", json::array({{{"id", kRoot.turn_id},
                                                              {"status", "inProgress"},
                                                              {"items", json::array()}}})}}})}}}};
}

// ------------------------------------------------------------------ steer

std::string runtime_input(const MachineControl& control) {
  return std::get<vorlith_supervisor::ControlBranchFollowup>(control.payload.value).instruction;
}

// A follow-up job of the fork, due: the dispatch's next control is a steer.
void followup_job(const SessionDb& sdb) {
  auto locked = sdb.lock_connection();
  bench_support::run(locked.db(), vorlith_supervisor::statements::kInsertResumeFollowupJob, "fu", "r", "f0",
                     bench_support::followup_payload("also cover the empty input"), std::int64_t{1000});
}

MachineControl claim(const SessionDb& sdb) {
  auto sent = vorlith_machine::machine_attempts::dispatch_machine_control(sdb, "d0", kMachineGeneration, false);
  if (!sent) fail("dispatch_machine_control: " + sent.error().display());
  if (!*sent) fail("no control is due");
  if ((*sent)->kind != vorlith_machine::machine_attempts::MachineControlKind::steer) fail("the control is no steer");
  return **sent;
}

bool steer(bench_support::IoThread& io, const SessionDb& sdb) {
  json rules = json::array({{{"on", "turn/steer"}, {"reply", {{"result", {{"turnId", kRoot.turn_id}}}}}}});
  rules.push_back(running_model());
  vorlith_testkit::FakeAppServer fake(rules);
  auto c = io.serve(fake);
  followup_job(sdb);
  const MachineControl first = claim(sdb);
  const std::int64_t events = count(sdb, machine_sql::kLastEventSeq, "r");
  // Back to the steer claimed and not yet delivered, which no store does.
  // Rows are put back by statements, not by copying the database in: a copy
  // changes the schema's version, and every statement the journal keeps
  // prepared would then read the whole schema again inside the timed delivery.
  const auto reset = [&] {
    auto locked = sdb.lock_connection();
    sqlite3* db = locked.db();
    bench_support::in_transaction(db, [&] {
      bench_support::must(vorlith_supervisor::fixtures::drop_run_events_after(db, "r", events),
                          "drop_run_events_after");
      bench_support::must(vorlith_machine::fixtures::return_control_to_sent(db, first.id, kMachineGeneration,
                                                                            unix_time_ms() + 86'400'000),
                          "return_control_to_sent");
    });
  };
  const auto deliver = [&](const MachineControl& control) {
    auto result = io.run(runtime::fail_control(sdb, std::string(kMachineGeneration), c, control));
    if (!std::holds_alternative<runtime::control_result::Status>(result) ||
        std::get<runtime::control_result::Status>(result).status)
      fail("the steer was not acknowledged into the running turn");
  };

  const std::size_t before = fake.received_texts().size();
  const auto statements = bench_support::traced_statements(sdb, [&] { deliver(first); });
  const auto requests = bench_support::sent_requests(fake, before);
  if (requests.size() != 1 || requests[0].first != "turn/steer") fail("the delivery sent other than one steer");
  {
    auto locked = sdb.lock_connection();
    auto stored = vorlith_machine::machine_attempts::load_machine_control(locked.db(), first.id, kMachineGeneration);
    if (!stored || stored->state != "acknowledged") fail("the steer was not journalled as acknowledged");
  }

  // The request and then the statements, awaited from the controller's
  // thread as the delivery runs them.
  const auto steer_bare = [&]() -> asio::awaitable<bool> {
    if (!co_await bench_support::send_bare(c, requests)) co_return false;
    auto locked = sdb.lock_connection();
    co_return bench_support::run_bare(locked.db(), statements) != 0;
  };
  // The floors each half of the delivery is held against, in the same
  // rotation: the client's steer call alone, the journal's settlement
  // alone, and each half's bare side.
  const auto medians = bench_support::rotate(
      kRounds, {[&] {
                  reset();
                  return bench_support::timed_ms([&] { deliver(first); });
                },
                [&] {
                  reset();
                  return bench_support::timed_ms([&] {
                    if (!io.run(steer_bare())) fail("the bare steer failed");
                  });
                },
                [&] {
                  reset();
                  const MachineControl& control = first;
                  return bench_support::timed_ms([&] {
                    auto done = io.run(vorlith_codex::controller::steer_turn(
                        c, CodexTaskIdentity{control.thread_id, control.expected_turn_id},
                        runtime_input(control), control.client_message_id));
                    if (!done) fail("steer_turn: " + done.error().display());
                  });
                },
                [&] {
                  reset();
                  return io.bare_requests(c, requests);
                },
                [&] {
                  reset();
                  const MachineControl& control = first;
                  return bench_support::timed_ms([&] {
                    auto ok = vorlith_machine::machine_attempts::record_steer_control(
                        sdb, control.id, kMachineGeneration, control.thread_id, control.expected_turn_id);
                    if (!ok) fail("record_steer_control: " + ok.error().display());
                  });
                },
                [&] {
                  reset();
                  return bench_support::bare_statements(sdb, statements);
                }});
  reset();
  const std::string baseline = "its turn/steer request and " + std::to_string(statements.size()) + " statements bare";
  const char* operation = "fail_control(steer, acknowledged and journalled)";
  const bool ok = bench_support::report_us(operation, baseline.c_str(), {medians[0], medians[1]}, 1.2);
  bench_support::report_us("controller steer_turn (the delivery's request alone)", "its turn/steer request bare",
                           {medians[2], medians[3]}, 1.2);
  const std::string statements_bare = "its " + std::to_string(statements.size()) + " statements bare";
  bench_support::report_us("record_steer_control (the delivery's journal alone)", statements_bare.c_str(),
                           {medians[4], medians[5]}, 1.2);
  return ok;
}

// ------------------------------------------------------------------ relay

const json kApprovalParams{
    {"threadId", "th"}, {"turnId", "tu"}, {"itemId", "c1"}, {"command", "cargo test"}, {"cwd", "/wt/f0"}};

// The user's answer to request 1, kept in the row. The request is recorded
// with the journal's own statement (the store records one only from a live
// server), then answered through the store as the user answers it.
void answered_interaction(const SessionDb& sdb) {
  namespace interactions = vorlith_machine::machine_interactions;
  const std::string fingerprint = interactions::interaction_fingerprint(kCommand, kApprovalParams);
  {
    auto locked = sdb.lock_connection();
    bench_support::run(locked.db(), machine_sql::kInsertInteraction, "i1", "d0", kMachineGeneration, "th", "tu", "1",
                       kCommand, vorlith_core::json::dump_compact(kApprovalParams), fingerprint,
                       std::int64_t{5000}, std::optional<std::string>{});
  }
  // The request offers no decisions of its own: the default ones, "0" the
  // first of them, acceptance.
  const vorlith_machine::machine_interaction::InteractionAnswer accept{
      vorlith_machine::machine_interaction::InteractionAnswer::Choice{"0"}};
  bench_support::must(interactions::answer_machine_interaction(sdb, "ws", "i1", fingerprint, "n", accept),
                      "answer_machine_interaction");
  auto locked = sdb.lock_connection();
  auto stored = interactions::load_machine_interaction(locked.db(), "i1");
  if (!stored || stored->state != interactions::MachineInteractionState::answered || !stored->response ||
      *stored->response != json{{"decision", "accept"}})
    fail("the approval was not answered with its acceptance");
}

// The server's request waits on an answer again.
void pending_again(app_server::CodexController& c) {
  auto registry = c.connection().server_requests();
  if (!registry) fail("no registry");
  auto table = registry->lock();
  if (table->entries.size() != 1) fail("the registry does not hold the one request");
  for (auto& [key, entry] : table->entries) entry.state = app_server::ServerRequestState::Pending;
}

bool relay(bench_support::IoThread& io, const SessionDb& sdb) {
  json send_request = json{{"id", 1}, {"method", kCommand}, {"params", kApprovalParams}};
  json rules = json::array({{{"on", "go"},
                             {"reply", {{"result", json::object()}}},
                             {"then", json::array({{{"send", std::move(send_request)}}})}}});
  rules.push_back(running_model());
  vorlith_testkit::FakeAppServer fake(rules);
  auto c = io.serve(fake);
  if (auto went = io.run(c.connection().request("go", nullptr, std::chrono::minutes(1))); !went) fail(went.error());
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  const auto held = [&] {
    auto snapshot = app_server::server_requests_snapshot(c.connection());
    return snapshot ? snapshot->size() : 0;
  };
  while (held() < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (held() != 1) fail("the fake's approval did not arrive");
  answered_interaction(sdb);
  const std::int64_t events = count(sdb, machine_sql::kLastEventSeq, "r");
  // The answer not yet sent, put back by statements (see steer); no store
  // takes a sent answer back.
  const auto reset = [&] {
    auto locked = sdb.lock_connection();
    sqlite3* db = locked.db();
    bench_support::in_transaction(db, [&] {
      bench_support::must(vorlith_supervisor::fixtures::drop_run_events_after(db, "r", events),
                          "drop_run_events_after");
      bench_support::must(vorlith_machine::fixtures::return_interaction_to_answered(db, "i1"),
                          "return_interaction_to_answered");
    });
  };
  const auto relay_one = [&] {
    auto done = io.run(runtime::relay_answered_interaction(sdb, std::string(kMachineGeneration), "d0", c, kRoot));
    if (!done) fail("relay_answered_interaction: " + done.error());
  };

  const auto statements = bench_support::traced_statements(sdb, relay_one);
  {
    auto locked = sdb.lock_connection();
    auto stored = vorlith_machine::machine_interactions::load_machine_interaction(locked.db(), "i1");
    if (!stored || stored->state != vorlith_machine::machine_interactions::MachineInteractionState::sent)
      fail("the relay did not mark the answer sent");
  }
  const std::string reply = vorlith_core::json::dump_compact(json{{"id", 1}, {"result", {{"decision", "accept"}}}});
  const auto bare = [&]() -> asio::awaitable<bool> {
    {
      auto locked = sdb.lock_connection();
      if (bench_support::run_bare(locked.db(), statements) == 0) co_return false;
    }
    auto permit = c.connection().outgoing().try_reserve();
    if (!permit) co_return false;
    (void)std::move(*permit).send(std::string(reply));
    co_return true;
  };

  const auto sides = bench_support::alternate(
      kRounds,
      [&] {
        reset();
        pending_again(c);
        return bench_support::timed_ms(relay_one);
      },
      [&] {
        reset();
        pending_again(c);
        return bench_support::timed_ms([&] {
          if (!io.run(bare())) fail("the bare relay failed");
        });
      });
  reset();
  const std::string baseline = "its " + std::to_string(statements.size()) + " statements and one queued reply text bare";
  return bench_support::report_us("relay_answered_interaction(one answered command approval)", baseline.c_str(), sides,
                                  1.3);
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-machine-controls-delivery");
  auto opened = SessionDb::open(dir.base / "sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb sdb = *opened;
  bench_support::seed_running_machine_turn(sdb);
  // The launch is acknowledged and its job done: the dispatch takes controls.
  {
    auto locked = sdb.lock_connection();
    bench_support::run(locked.db(), supervisor_sql::kCompleteLeasedJob, "job-d0", unix_time_ms());
  }

  bench_support::IoThread io;
  bool ok = true;
  ok &= steer(io, sdb);
  ok &= relay(io, sdb);
  return ok ? 0 : 1;
}
