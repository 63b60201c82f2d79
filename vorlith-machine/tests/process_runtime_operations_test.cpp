// The native execution service's operations over a real session database
// and a machine actor with the service's own passes: status, shutdown,
// resume and launch through the service state, and the interaction
// operation's checks of its arguments. An admitted dispatch is held until
// the service stops: these tests start no app-server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "machine_support.hpp"
#include "platform/process.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/process_runtime/interactions.hpp"
#include "vorlith_machine/machine_runtime/recovery_task.hpp"
#include "vorlith_machine/process_runtime/operations.hpp"
#include "vorlith_pty/process_identity.hpp"

namespace {

using namespace machine_test;
using namespace std::chrono_literals;
namespace pr = vorlith_machine::process_runtime;
using vorlith_machine::machine_runtime::MachineService;
namespace mr = vorlith_machine::machine_runtime;

boost::asio::awaitable<void> hold_until_stopped(mr::DispatchTask task) {
  while (!task.stop.value() && !task.stop.sender_gone()) co_await task.stop.changed();
}

// The service's own setup, its dispatches held.
mr::ActorSetup holding_setup() {
  auto setup = mr::default_actor_setup();
  setup.dispatch = hold_until_stopped;
  setup.recovery = [](mr::RecoveryTask task) { return mr::recovery::run_recovery(std::move(task), hold_until_stopped); };
  return setup;
}

class ServiceOperations : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    add_run("q", 2);
    for (auto d : {"q-d0", "q-d1"}) lease_launch(d);
    auto started = MachineService::start(*db, nullptr, holding_setup());
    ASSERT_TRUE(started) << started.error();
    state.emplace(std::move(*started));
  }
  void TearDown() override {
    if (state && !state->service.is_poisoned()) {
      auto guard = state->service.lock();
      if (guard->has_value()) (*guard)->release();
    }
  }

  pr::Outcome run(pr::Operation op) { return pr::handle_operation({std::move(op), *state, exit, *db}); }
  std::string text(pr::Operation op) {
    auto out = run(std::move(op));
    return out ? out->dump() : "error: " + out.error();
  }
  bool wait_actor_ended() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      {
        auto guard = state->service.lock();
        if (!(*guard)->actor_running()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::optional<pr::NativeServiceState> state;
  std::atomic<bool> exit{false};
};

const pr::Operation kStatus{pr::Operation::Status{}};
const pr::Operation kShutdown{pr::Operation::Shutdown{}};
const pr::Operation kResume{pr::Operation::Resume{}};

TEST_F(ServiceOperations, StatusShutdownAndResumeFollowTheActor) {
  EXPECT_EQ(text(kStatus), R"({"accepting":true,"stopped":false})");
  EXPECT_EQ(text(kResume), R"({"ready":true})");
  EXPECT_FALSE(exit.load());

  EXPECT_EQ(text(kShutdown), "null");
  EXPECT_EQ(text(kShutdown), "null");
  ASSERT_TRUE(wait_actor_ended());

  // The actor ended on request and no native process is recorded: a resume
  // before the exit flag is set starts a new generation.
  const std::string before = (*state->service.lock())->host_generation();
  EXPECT_EQ(text(kResume), R"({"ready":true})");
  EXPECT_NE((*state->service.lock())->host_generation(), before);
  EXPECT_EQ(text(kStatus), R"({"accepting":true,"stopped":false})");

  EXPECT_EQ(text(kShutdown), "null");
  ASSERT_TRUE(wait_actor_ended());
  EXPECT_EQ(text(kStatus), R"({"accepting":false,"stopped":true})");
  EXPECT_TRUE(exit.load());
  EXPECT_EQ(text(kResume), R"({"ready":false})");
  EXPECT_EQ(text(pr::Operation{pr::Operation::Launch{"job-q-d0", std::string(kClaimant)}}),
            "error: native execution is stopping; launch was not admitted");
}

// A native process whose socket the journal records bound holds the
// service after a requested shutdown while that very process lives; a pid
// that now belongs to another process does not.
TEST_F(ServiceOperations, AStoppedActorWaitsForItsBoundProcessToEnd) {
  for (const char* job : {"job-q-d0", "job-q-d1"})
    ASSERT_TRUE(run(pr::Operation{pr::Operation::Launch{job, std::string(kClaimant)}}).has_value()) << job;
  const std::string generation = (*state->service.lock())->host_generation();

  vorlith_platform::ProcessSpec sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.argv = {"sleep", "600"};
  auto child = vorlith_platform::spawn_process(sleeper);
  ASSERT_TRUE(child) << child.error().message();
  auto identity = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(child->pid()));
  ASSERT_TRUE(identity && *identity);
  const vorlith_machine::machine_attempts::MachineConnection live{
      "machine-connection-1", generation, child->pid(), (*identity)->process_start, (*identity)->session_id};
  ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_connection(*db, "q-d0", generation, live,
                                                                                 "/tmp/vorlith-q-d0.sock")),
            "ok");
  // Our own pid, recorded with a start it never had: another process now.
  auto own = vorlith_pty::inspect_process_identity(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own && *own);
  const vorlith_machine::machine_attempts::MachineConnection reused{
      "machine-connection-2", generation, ::getpid(), (*own)->process_start + "0", (*own)->session_id};
  ASSERT_EQ(outcome(vorlith_machine::machine_attempts::record_native_connection(*db, "q-d1", generation, reused,
                                                                                 "/tmp/vorlith-q-d1.sock")),
            "ok");

  EXPECT_EQ(text(kShutdown), "null");
  ASSERT_TRUE(wait_actor_ended());
  EXPECT_EQ(text(kStatus), R"({"accepting":false,"stopped":false})");
  EXPECT_FALSE(exit.load());

  ASSERT_FALSE(child->kill(SIGKILL));
  child->wait();
  EXPECT_EQ(text(kStatus), R"({"accepting":false,"stopped":true})");
  EXPECT_TRUE(exit.load());
}

// An actor that ended without being asked leaves nothing running: a resume
// starts a new generation that accepts launches again.
TEST_F(ServiceOperations, AResumeAfterAnActorThatEndedUnaskedStartsANewGeneration) {
  // An actor whose first pass fails ends on its own, its stop never set.
  {
    auto guard = state->service.lock();
    (*guard)->release();
    auto setup = holding_setup();
    setup.receipt_pass = [](vorlith_machine::machine_runtime::MachineActor&) {
      throw std::runtime_error("the receipt pass failed");
    };
    auto started = MachineService::start(*db, nullptr, std::move(setup));
    ASSERT_TRUE(started) << started.error();
    *guard = std::move(*started);
  }
  const std::string before = (*state->service.lock())->host_generation();
  ASSERT_TRUE(wait_actor_ended());
  EXPECT_EQ(text(kResume), R"({"ready":true})");
  EXPECT_NE((*state->service.lock())->host_generation(), before);
  EXPECT_EQ(text(kStatus), R"({"accepting":true,"stopped":false})");
  EXPECT_FALSE(exit.load());
}

TEST_F(ServiceOperations, ALaunchAnswersTheAttemptViewAndARepeatTheSameBytes) {
  auto first = run(pr::Operation{pr::Operation::Launch{"job-q-d0", std::string(kClaimant)}});
  ASSERT_TRUE(first.has_value()) << first.error();
  std::vector<std::string> keys;
  for (const auto& [k, v] : first->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"claimant", "client_message_id", "configuration", "error",
                                            "host_generation", "launch_job_id", "payload", "phase", "processes_stopped",
                                            "prompt_sha256", "thread_id", "turn_id", "turn_status"}));
  EXPECT_TRUE((*first)["thread_id"].is_null());
  EXPECT_TRUE((*first)["turn_status"].is_null());
  EXPECT_TRUE((*first)["configuration"].is_null());
  EXPECT_TRUE((*first)["error"].is_null());
  EXPECT_EQ((*first)["phase"], "preparing");
  EXPECT_EQ((*first)["payload"].size(), 10u);
  EXPECT_EQ((*first)["payload"]["dispatch_id"], "q-d0");

  auto again = run(pr::Operation{pr::Operation::Launch{"job-q-d0", std::string(kClaimant)}});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->dump(), first->dump());
}

TEST_F(ServiceOperations, ALaunchGivesUpAtTheConnectionDeadline) {
  // A deadline already past: the launch is not sent, and says so.
  auto out = pr::handle_operation({pr::Operation{pr::Operation::Launch{"job-q-d1", std::string(kClaimant)}}, *state, exit, *db,
                                   std::chrono::steady_clock::now()});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "machine execution service did not reach the launch in time; launch was not admitted");
  auto again = run(pr::Operation{pr::Operation::Launch{"job-q-d0", std::string(kClaimant)}});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(rows(*db, "SELECT 1 FROM machine_attempts WHERE launch_job_id='job-q-d1'").empty());
}

TEST_F(ServiceOperations, APoisonedStateRefusesEveryOperation) {
  {
    auto guard = state->service.lock();
    (*guard)->release();
  }
  try {
    auto guard = state->service.lock();
    throw std::runtime_error("abandoned while holding the state");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state->service.is_poisoned());
  for (const auto& op : {kStatus, kShutdown, kResume, pr::Operation{pr::Operation::Launch{"job-q-d0", std::string(kClaimant)}}})
    EXPECT_EQ(text(op), "error: native service state unavailable");
}

TEST_F(ServiceOperations, InteractionArgumentsAreCheckedBeforeTheJournal) {
  auto interaction = [&](std::string command, nlohmann::json args) {
    return text(pr::Operation{pr::Operation::Interaction{std::move(command), std::move(args)}});
  };
  // {"x":"…"} of exactly the bound passes the size check (and then fails as a query).
  const std::size_t overhead = std::string(R"({"x":""})").size();
  EXPECT_EQ(interaction("machine_list_interactions", nlohmann::json{{"x", std::string(pr::kInteractionArgsBound - overhead, 'a')}}),
            "error: Invalid interaction query");
  EXPECT_EQ(interaction("machine_list_interactions", nlohmann::json{{"x", std::string(pr::kInteractionArgsBound - overhead + 1, 'a')}}),
            "error: Interaction answer is too large");
  EXPECT_EQ(interaction("machine_forget", nlohmann::json::object()), "error: Unknown interaction operation");

  for (const auto& bad : {nlohmann::json{{"workspace_id", "w"}, {"x", 1}}, nlohmann::json(nullptr), nlohmann::json("s"),
                          nlohmann::json::array({"a", "b"})})
    EXPECT_EQ(interaction("machine_list_interactions", bad), "error: Invalid interaction query") << bad.dump();
  for (const auto& none : {nlohmann::json::object(), nlohmann::json{{"workspace_id", nullptr}},
                           nlohmann::json{{"args", {{"workspace_id", "w"}}}}, nlohmann::json::array({"w"})})
    EXPECT_EQ(interaction("machine_list_interactions", none), "[]") << none.dump();

  const nlohmann::json extra = {{"workspace_id", "w"}, {"id", "i"}, {"request_sha256", "s"}, {"nonce", "n"},
                                {"answer", {{"kind", "choice"}, {"id", "0"}}}, {"x", 1}};
  const nlohmann::json no_kind = {{"workspace_id", "w"}, {"id", "i"}, {"request_sha256", "s"}, {"nonce", "n"},
                                  {"answer", {{"id", "0"}}}};
  for (const auto& bad : {extra, no_kind})
    EXPECT_EQ(interaction("machine_answer_interaction", bad), "error: Invalid interaction answer") << bad.dump();
  // A well-formed answer reaches the journal, which knows no such interaction.
  auto unknown = interaction("machine_answer_interaction", nlohmann::json::array({"w", "id", "sha", "n", {"choice", "0"}}));
  EXPECT_NE(unknown, "error: Invalid interaction answer");
  EXPECT_EQ(unknown.rfind("error: ", 0), 0u) << unknown;
}

}  // namespace
