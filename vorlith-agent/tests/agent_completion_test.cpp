// vorlith-tests: one thread
// Whether a delegated agent finished its task: fake coding agents run in a
// tmux server of the test's own, their transcripts appended between calls;
// deliveries are recorded as the terminal action dispatcher records them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/agent_fakes.hpp"
#include "testkit/private_tmux.hpp"
#include "vorlith_agent/delivery/delivery_baselines.hpp"
#include "vorlith_agent/tools/builtin/agent/completion.hpp"
#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_core/types/action_receipt.hpp"
#include "vorlith_testkit/env.hpp"

namespace {

namespace agent = vorlith_agent::tools::builtin::agent;
namespace jsonl = vorlith_cli_agents::jsonl;
using agent::CompletionVerdict;
using nlohmann::json;
using testkit::FakeAgents;
using testkit::shell_quote;
using vorlith_testkit::ScopedEnv;

// dump() without an indent writes the record on one line and escapes newlines inside strings, so
// each call yields exactly one JSONL record. A transcript is built by concatenating such records.
std::string line(const json& record) { return record.dump() + "\n"; }
std::string event(const json& payload) { return line({{"type", "event_msg"}, {"payload", payload}}); }
std::string started() { return event({{"type", "task_started"}}); }
std::string completed(std::string_view text) { return event({{"type", "task_complete"}, {"last_agent_message", text}}); }
std::string message(std::string_view text) { return event({{"type", "agent_message"}, {"message", text}}); }
std::string failure() { return event({{"type", "error"}, {"message", "model failed"}}); }

// Starts a transcript from nothing, dropping earlier content. The stream is a temporary that
// closes at the end of the statement, so the bytes are on disk before the caller starts an agent
// or reads the file size.
void put(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// Opens in append mode so that the file keeps its identity and its earlier bytes. A rewrite could
// look like another session file, which the completion check reports as a failure.
void append(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Sets up one tile whose agent is a process in a private tmux server. deliver() is public because
// a hook in one test calls it through a TaskCompletion pointer, and a derived test class cannot
// reach protected members that way.
class TaskCompletion : public ::testing::Test {
 public:
  // A task delivered to the tile by `action_id`, its baseline taken just
  // before, as the dispatcher takes and stores it.
  void deliver(const std::string& action_id, bool reused = true) {
    // The capture has to happen before the test appends to the transcript, since its size at this
    // moment becomes the baseline. `reused` says whether the terminal existed before the task; it
    // decides whether a missing baseline is an error.
    const auto captures =
        jsonl::capture_target_transcripts(json{{"__action", "assign_task"}, {"tile_id", kTile}, {"reused", reused}}, action_id);
    store(action_id, captures);
  }

 protected:
  // The transcript caches and the delivery records outlive a single test, so both are cleared on
  // the way in as well as on the way out. A leftover record for the tile would otherwise be
  // observed as this test's delivery.
  void SetUp() override {
    jsonl::reset_transcript_caches_for_tests();
    records().remove(kTile);
  }
  void TearDown() override {
    // Clears the hook even when a fatal assertion left the test before its own reset. The hook
    // reaches into a fixture object that is about to be destroyed.
    agent::set_completion_settle_hook_for_tests(nullptr);
    records().remove(kTile);
    jsonl::reset_transcript_caches_for_tests();
  }

  static vorlith_agent::delivery::TaskDeliveryBaselines& records() {
    return vorlith_agent::delivery::task_delivery_baselines();
  }

  // A Codex agent in the tile's tmux session that holds `rollout` open, as
  // Codex holds its session file.
  std::string codex(std::string_view content, const std::string& tag = "codex") {
    // The path lies under the fake HOME, and the tag makes the file name distinct, so two agents
    // started in one test hold two different session files.
    const std::string rollout = fakes_.home() + "/.codex/sessions/2026/12/15/rollout-" + tag + ".jsonl";
    put(rollout, content);
    // The shell opens the rollout for appending on descriptor 3 and keeps it for as long as it
    // runs. That open descriptor ties the process to its transcript; the path is quoted because it
    // passes through a shell.
    const std::string command = fakes_.agent("codex", "exec 3>>" + shell_quote(rollout), tag);
    // A tile that already has a session keeps it: respawn-pane -k kills the running process and
    // starts the new agent in the same pane. That is how a test swaps the agent without changing
    // the tile.
    if (tmux_.run({"has-session", "-t", kTile}))
      EXPECT_TRUE(tmux_.run({"respawn-pane", "-k", "-t", kTile, command})) << tmux_.last_error();
    else
      EXPECT_TRUE(tmux_.run({"new-session", "-d", "-s", kTile, command})) << tmux_.last_error();
    fakes_.pid_of(tag);
    return rollout;
  }

  // Records a delivery directly from given captures, so a test can also store one that deliver()
  // would not produce. The generation set here, "gen-7", comes back as target_generation in the
  // observation.
  void store(const std::string& action_id, const std::vector<jsonl::TargetTranscriptCapture>& captures) {
    vorlith_core::types::TerminalActionReceipt receipt;
    receipt.action_id = action_id;
    receipt.status = "ok";
    receipt.delivery = "confirmed";
    receipt.postcondition = "unverified";
    receipt.tile_id = kTile;
    receipt.result_generation = "gen-7";
    receipt.completion_scope = "dispatch_only";
    records().record(receipt, captures);
  }

  // Serves both as tile id and as tmux session name, which is how a tile is matched to its agent
  // process.
  static constexpr const char* kTile = "worker";
  // Member order matters. The fakes and the tmux server are built before the environment overrides
  // that take paths from them, and the overrides are undone first on destruction.
  FakeAgents fakes_;
  testkit::PrivateTmux tmux_;
  // Leads tmux commands run by the code under test to the private server's socket directory.
  ScopedEnv tmpdir_{"TMUX_TMPDIR", tmux_.dir()};
  // Inside a tmux session TMUX names that session's server and takes precedence over TMUX_TMPDIR,
  // so it must not be set while the tests run under tmux.
  ScopedEnv outer_tmux_{"TMUX", std::nullopt};
  ScopedEnv home_{"HOME", fakes_.home()};
};

// One delivery to an agent whose last turn answered "old", then the
// transcript as the agent leaves it.
TEST_F(TaskCompletion, TheVerdictFollowsTheTranscriptSinceTheDelivery) {
  struct Case {
    const char* name;
    std::string before;  // the transcript at delivery
    std::string after;   // appended after it
    CompletionVerdict verdict;
    std::string reason;
    std::string state;
    std::string text;
  };
  // A finished turn whose answer is "old". A later turn has to differ from this text to count as
  // fresh, not merely add bytes to the file.
  const std::string old_turn = started() + completed("old");
  // The verdict needs both growth and a new answer. Appending a completed turn that says "old"
  // again moves the revision and leaves the state "completed", yet the verdict stays StillWorking.
  // Blank text is no answer either, though it is reported as written. The failure case starts from
  // a turn without an answer, so its text is empty.
  const Case cases[] = {
      {"unchanged", old_turn, "", CompletionVerdict::StillWorking,
       "No transcript record newer than the confirmed task delivery", "completed", "old"},
      {"a fresh answer, completed", old_turn, started() + completed("new"), CompletionVerdict::Done,
       "Fresh assistant response reached a terminal worker state", "completed", "new"},
      {"the same answer again", old_turn, started() + completed("old"), CompletionVerdict::StillWorking,
       "Agent transcript advanced, but no fresh assistant response is complete", "completed", "old"},
      {"an answer of white space", old_turn, started() + completed("   "), CompletionVerdict::StillWorking,
       "Agent transcript advanced, but no fresh assistant response is complete", "completed", "   "},
      {"a failure without text", started(), failure(), CompletionVerdict::Failed, "Fresh Agent failure record observed",
       "failed", ""},
      {"working, with fresh text", old_turn, started() + message("halfway"), CompletionVerdict::StillWorking,
       "Agent is working", "working", "halfway"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The round number goes into the tag, giving each case its own rollout. From the second round
    // on, the tile's session exists and its pane is respawned. The increment must come before the
    // action id below uses the number.
    const std::string rollout = codex(c.before, "codex-" + std::to_string(++round));
    const std::string action = "terminal-action-call-" + std::to_string(round) + "-1";
    deliver(action);
    // Measured after the delivery and before the append, so it equals the size the capture saw.
    // Revisions are byte lengths of the transcript.
    const auto baseline = std::filesystem::file_size(rollout);
    append(rollout, c.after);

    auto observed = agent::observe_task_completion(kTile);
    ASSERT_TRUE(observed);
    EXPECT_EQ(observed->verdict, c.verdict);
    EXPECT_EQ(observed->reason, c.reason);
    EXPECT_EQ(observed->state, c.state);
    EXPECT_EQ(observed->text, c.text);
    EXPECT_EQ(observed->tile_id, kTile);
    EXPECT_EQ(observed->dispatch_action_id, action);
    EXPECT_EQ(observed->target_generation, "gen-7");
    EXPECT_EQ(observed->baseline_revision, baseline);
    EXPECT_EQ(observed->observed_revision, std::filesystem::file_size(rollout));
    // Done and Failed both settle a delivery in this table. The evidence kind follows: a settled
    // one cites the transcript, one still working cites the dispatch fence.
    const bool settled = c.verdict != CompletionVerdict::StillWorking;
    EXPECT_EQ(observed->to_json()["evidence"]["kind"], settled ? "fresh_agent_transcript" : "dispatch_fence");
    // A settled delivery is on record no more; one still working stays for the next look.
    EXPECT_EQ(records().get(kTile).has_value(), !settled);
    if (settled) {
      EXPECT_EQ(agent::observe_task_completion(kTile), std::nullopt);
    } else {
      // Looking does not move the baseline. If it did, the second look at "working, with fresh
      // text" would report that no newer record exists.
      auto again = agent::observe_task_completion(kTile);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->reason, c.reason);
    }
    // Drops the record of a case that is still working, so the next round starts without one.
    records().remove(kTile);
  }
}

// The tile stays the same while the process and its session file change between delivery and
// observation. Output in the second file cannot be credited to the task, so the delivery fails and
// is settled, even though the new agent is still working.
TEST_F(TaskCompletion, AnotherSessionFileAfterTheDeliveryFails) {
  codex(started() + completed("old"), "first");
  deliver("action-1");
  codex(started(), "second");
  auto observed = agent::observe_task_completion(kTile);
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->verdict, CompletionVerdict::Failed);
  EXPECT_EQ(observed->reason, "Agent transcript identity changed after task delivery");
  EXPECT_TRUE(observed->is_error());
  EXPECT_FALSE(records().get(kTile));
}

// Deliveries whose transcript cannot be compared, and the JSON of each.
TEST_F(TaskCompletion, DeliveriesWithoutABaseline) {
  // `arrange` brings the tile and its record into the state to observe. An empty `json` skips the
  // exact comparison, and `is_error` is what the tool result must carry.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string json;
    bool is_error;
  };
  // The default nlohmann object sorts its keys, so dump() gives a stable text and these two fields
  // come first. The scope reported is "worker_turn", although the stored receipt says
  // "dispatch_only".
  const std::string fence = R"("completion_scope":"worker_turn","dispatch_action_id":"action-1",)";
  const Case cases[] = {
      {"a headless worker",
       [&] {
         // Goes around deliver(), which writes an assign_task action; the headless case needs
         // dispatch_codex. No session exists for the tile here, and the result is still_working,
         // not an error.
         store("action-1", jsonl::capture_target_transcripts(json{{"__action", "dispatch_codex"}, {"tile_id", kTile}},
                                                             "action-1"));
       },
       "{" + fence +
           R"("evidence":{"baseline_revision":null,"kind":"dispatch_fence","observed_revision":null,)"
           R"("reason":"Headless Codex workers must be observed with collect_worker","target_generation":"gen-7"},)"
           R"("state":null,"status":"still_working","task_postcondition":"unverified","text":"","tile_id":"worker"})",
       false},
      {"a reused terminal whose agent was not found",
       [&] {
         // The pane runs a plain shell loop, so the session exists but holds no agent process. The
         // capture then records why it has no baseline, and that text ends up in the reason.
         ASSERT_TRUE(tmux_.run({"new-session", "-d", "-s", kTile, "sh -c 'while :; do sleep 1; done'"}));
         deliver("action-1");
       },
       "{" + fence +
           R"("evidence":{"baseline_revision":null,"kind":"fresh_agent_transcript","observed_revision":null,)"
           R"("reason":"Pre-delivery transcript baseline was unavailable: Agent process is not currently detectable",)"
           R"("target_generation":"gen-7"},"state":null,"status":"unverifiable","task_postcondition":"unverified",)"
           R"("text":"","tile_id":"worker"})",
       true},
      {"a reused terminal with no reason on record",
       [&] { store("action-1", {{"action-1", kTile, true, false, std::nullopt, std::nullopt}}); },
       "{" + fence +
           R"("evidence":{"baseline_revision":null,"kind":"fresh_agent_transcript","observed_revision":null,)"
           R"("reason":"Pre-delivery transcript baseline was unavailable: unknown transcript error",)"
           R"("target_generation":"gen-7"},"state":null,"status":"unverifiable","task_postcondition":"unverified",)"
           R"("text":"","tile_id":"worker"})",
       true},
      {"an OpenCode tile",
       [&] {
         ASSERT_TRUE(tmux_.run({"new-session", "-d", "-s", kTile, fakes_.agent("opencode")}));
         fakes_.pid_of("opencode");
         // Passes reused = false, so the unverifiable verdict comes from the agent being OpenCode
         // and not from a reused terminal without a baseline.
         deliver("action-1", false);
       },
       "{" + fence +
           R"("evidence":{"baseline_revision":null,"kind":"fresh_agent_transcript","observed_revision":null,)"
           R"("reason":"OpenCode task completion has no process-bound transcript verifier","target_generation":"gen-7"},)"
           R"("state":null,"status":"unverifiable","task_postcondition":"unverified","text":"","tile_id":"worker"})",
       true},
      {"a new terminal whose agent starts after the delivery",
       [&] {
         ASSERT_TRUE(tmux_.run({"new-session", "-d", "-s", kTile, "sh -c 'while :; do sleep 1; done'"}));
         // Captured while no agent runs. Because the terminal is not reused, the missing baseline
         // is acceptable, and the agent started next can be observed from the beginning of its
         // transcript.
         deliver("action-1", false);
         codex(started() + message("hello"));
       },
       "", false},
  };
  // tmux ends its server with the last session, without waiting for
  // clients: a new session asked of it on its way out fails ("server exited
  // unexpectedly"). A session of its own keeps it up between the cases.
  ASSERT_TRUE(tmux_.run({"new-session", "-d", "-s", "keep", "sh -c 'while :; do sleep 1; done'"}))
      << tmux_.last_error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)tmux_.run({"kill-session", "-t", kTile});
    // Together with the kill above, this leaves no process and no record from the previous case
    // before the next one is arranged.
    records().remove(kTile);
    c.arrange();
    auto observed = agent::observe_task_completion(kTile);
    ASSERT_TRUE(observed);
    if (!c.json.empty()) {
      EXPECT_EQ(observed->to_json().dump(), c.json);
    }
    // The tool result carries the observation's JSON as its content, so parsing it must give the
    // same value. Its error flag is checked apart from the verdict.
    const auto result = observed->to_tool_result("call-9");
    EXPECT_EQ(result.is_error, c.is_error);
    EXPECT_EQ(json::parse(result.content), observed->to_json());
  }
  // Without a baseline any revision past the start counts as news, and any
  // answer as fresh.
  auto observed = agent::observe_task_completion(kTile);
  // Relies on the table's last case, whose agent still runs and whose record remains because it is
  // still working. A case added after it would change what is observed here.
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->reason, "Agent is working");
  EXPECT_EQ(observed->text, "hello");
  EXPECT_EQ(observed->baseline_revision, std::nullopt);
  EXPECT_EQ(agent::observe_task_completion("no-such-tile"), std::nullopt);
}

// A second delivery recorded while the first one's observation is under
// way: the first settles, the second stays on record.
TEST_F(TaskCompletion, ANewerDeliverySurvivesTheSettlingOfTheOlder) {
  const std::string rollout = codex(started() + completed("old"));
  deliver("action-1");
  append(rollout, started() + completed("new"));
  // The hook's lambda captures nothing, so the fixture is reached through a static pointer, set
  // anew on each run of the test.
  static TaskCompletion* self = nullptr;
  self = this;
  // Runs inside the observation of action-1 and replaces the tile's record with action-2. Settling
  // must therefore remove the record only if it still belongs to the delivery that was observed;
  // removing by tile alone would lose action-2.
  agent::set_completion_settle_hook_for_tests([](std::string_view) { self->deliver("action-2"); });
  auto observed = agent::observe_task_completion(kTile);
  agent::set_completion_settle_hook_for_tests(nullptr);
  ASSERT_TRUE(observed);
  EXPECT_EQ(observed->verdict, CompletionVerdict::Done);
  EXPECT_EQ(observed->dispatch_action_id, "action-1");
  auto left = records().get(kTile);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->baseline.action_id, "action-2");
}

TEST_F(TaskCompletion, ATilesStateComesFromItsTranscriptElseFromTheCanvas) {
  vorlith_core::types::WorkspaceSnapshot snapshot;
  auto tile = [](std::string id, std::string state) {
    vorlith_core::types::TileInfo info;
    info.id = std::move(id);
    info.state = std::move(state);
    return info;
  };
  snapshot.tiles = {tile(kTile, "on the canvas"), tile("other", "idle here")};
  // No tmux session exists yet, so there is no transcript to read and the snapshot's state is
  // used. Without a snapshot, or with a tile it does not list, there is no state at all.
  EXPECT_EQ(agent::tile_state(kTile, &snapshot), "on the canvas");
  EXPECT_EQ(agent::tile_state("other", &snapshot), "idle here");
  EXPECT_EQ(agent::tile_state("absent", &snapshot), std::nullopt);
  EXPECT_EQ(agent::tile_state(kTile, nullptr), std::nullopt);

  // Once an agent with a transcript runs in the tile, its state wins over the canvas text for the
  // same tile.
  codex(started() + message("thinking"));
  EXPECT_EQ(agent::resolve_tile_transcript_state(kTile), "working");
  EXPECT_EQ(agent::tile_state(kTile, &snapshot), "working");
  // An OpenCode agent in a session of its own: the agent is present, but no state can be resolved
  // from a transcript.
  ASSERT_TRUE(tmux_.run({"new-session", "-d", "-s", "open", fakes_.agent("opencode")}));
  fakes_.pid_of("opencode");
  EXPECT_EQ(agent::resolve_tile_transcript_state("open"), std::nullopt);
}

}  // namespace
