// vorlith-tests: one thread
// The agent watcher's pure rules: which tmux sessions match a project, how
// the session listing is read, what an event carries and when it is
// refused, the nudge channel and the order of tracking keys.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vorlith_cli_agents/agent_watch.hpp"

namespace {

namespace w = vorlith_cli_agents::watcher;
using namespace std::chrono_literals;

TEST(WatcherMatching, ClaudeProjectsMatchTheirDirectoryItsAncestorsAndDescendants) {
  struct Case {
    const char* directory;
    const char* project;
    bool matches;
  };
  const Case cases[] = {
      {"/Users/me/app", "-Users-me-app", true},
      {"/Users/me", "-Users-me-app", true},            // ancestor
      {"/Users/me/app/web", "-Users-me-app", true},    // descendant
      {"/Users/me/application", "-Users-me-app", false},
      {"/Users/me/ap", "-Users-me-app", false},
      {"/Users/me/app", "Users-me-app", true},         // leading dashes do not count
      {"/Users/me/app", "--Users-me-app", true},
      // Claude Code's folder of a directory whose name holds "." or "_".
      {"/Users/me/app.d", "-Users-me-app-d", true},
      {"/w/run-toolu_1/attempt-1", "-w-run-toolu-1-attempt-1", true},
      {"/w/run-toolu_1", "-w-run-toolu-1-attempt-1", true},
      {"/w/run-toolu_1/attempt-1", "-w-run-toolu_1-attempt-1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(w::claude_project_matches(c.directory, c.project), c.matches) << c.directory << " " << c.project;

  w::WatcherSessionMap sessions{{"a", "/Users/me/app"}, {"b", "/Users/me"}, {"c", "/Users/me/app/web"},
                                {"d", "/Users/other"}};
  EXPECT_EQ(w::claude_session_candidates(sessions, "-Users-me-app"), (std::vector<std::string>{"a", "b", "c"}));
  w::WatcherScanContext context;
  EXPECT_EQ(w::choose_session(context, w::claude_session_candidates(sessions, "-Users-me-app"), "claude"),
            std::nullopt);
  EXPECT_EQ(w::choose_session(context, w::claude_session_candidates(sessions, "-Users-other"), "claude"), "d");
}

TEST(WatcherMatching, DirectoriesMatchAsBytesAtComponentBoundaries) {
  struct Case {
    const char* directory;
    const char* project;
    bool matches;
  };
  const Case cases[] = {
      {"/w/app", "/w/app", true},   {"/w/app/src", "/w/app", true}, {"/w", "/w/app", true},
      {"/w/app2", "/w/app", false}, {"/w/ap", "/w/app", false},     {"/w/app/", "/w/app", true},
      {"/w/app", "/w/app/", true},  // "/w/app/" lies below "/w/app" + "/"
      {"/w/app/", "/w/app/", true}, {"/w/app//x", "/w/app/", true}, {"/w/app/x", "/w/app/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(w::directory_matches(c.directory, c.project), c.matches) << c.directory << " " << c.project;
}

TEST(WatcherTmuxListing, QuotedFieldsNeverShift) {
  const auto deadline = std::chrono::steady_clock::now() + 1h;
  const std::string output =
      "tile-1|/w/app|/home/u\n"
      "tile-2||/w/from\\ path\\|x\r\n"      // no host directory: the session path
      "with\\ space|/w/a|/w/a\n"           // a name with a space is not a session name
      "a/b|/w/a|/w/a\n"
      "tile-1|/w/second|/w\n"              // the first line of a name wins
      "tile-3|relative|/w\n"
      "tile-4|/w/tab\there|/w\n"
      "tile-5|/w/a\\\\b|/w\n"
      "tile-6|/w/x|/w|extra\n"
      "\n";
  auto parsed = w::parse_tmux_sessions(output, deadline);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, (w::WatcherSessionMap{{"tile-1", "/w/app"}, {"tile-2", "/w/from path|x"}, {"tile-5", "/w/a\\b"}}));

  EXPECT_EQ(w::parse_tmux_sessions("t|/w\xFF|/w\n", deadline).error(), "agent watcher tmux output is not UTF-8");
  std::string many;
  for (int i = 0; i < 513; ++i) many += "s" + std::to_string(i) + "|/w|/w\n";
  EXPECT_EQ(w::parse_tmux_sessions(many, deadline).error(), "agent watcher tmux result exceeds the item limit");
  many.resize(many.rfind("s512"));
  EXPECT_EQ(w::parse_tmux_sessions(many, deadline)->size(), 512u);
  EXPECT_EQ(w::parse_tmux_sessions("s|/w|/w\n", std::chrono::steady_clock::now() - 1s).error(),
            "agent watcher tmux discovery deadline exceeded");
}

TEST(WatcherEvents, AChangeBecomesAnEventInItsDeclaredOrder) {
  w::WatcherChange change{"agent-a", "-Users-me-app", "working",
                          "/claude/-Users-me-app/0d6c/subagents/workflows/wf_7/agent-a.jsonl", 1234, true, false};
  auto event = w::build_event(change, w::kClaude, {"tile-1", true}, false);
  EXPECT_TRUE(event.is_workflow_subagent);
  EXPECT_EQ(event.workflow_run_id, "wf_7");
  EXPECT_EQ(w::checked_event_text(event),
            R"({"tmux_session":"tile-1","status":"working","thread_id":"agent-a","updated_at_ms":1234,)"
            R"("project_dir":"-Users-me-app","agent_name":"claude","is_seed":false,"exact_binding":true,)"
            R"("is_workflow_subagent":true,"workflow_run_id":"wf_7"})");

  change.path = "/claude/-Users-me-app/abc.jsonl";
  auto main = w::build_event(change, w::kCodex, {}, true);
  EXPECT_FALSE(main.is_workflow_subagent);
  EXPECT_EQ(main.workflow_run_id, std::nullopt);
  EXPECT_EQ(main.agent_name, "codex");
  EXPECT_EQ(main.tmux_session, "");
  EXPECT_FALSE(main.exact_binding);
  EXPECT_TRUE(main.is_seed);

  // The workflow marker without a run directory: flagged, no run id.
  change.path = "/claude/p/s/subagents/workflows/x/agent-a.jsonl";
  auto no_run = w::build_event(change, w::kClaude, {}, false);
  EXPECT_TRUE(no_run.is_workflow_subagent);
  EXPECT_EQ(no_run.workflow_run_id, std::nullopt);
}

TEST(WatcherEvents, AConversationsOwnSubAgentsAreFlaggedWithoutARun) {
  struct Case {
    std::string path;
    std::uint8_t kind;
    bool subagent;
  };
  const Case cases[] = {
      {"/claude/-w-app/0d6c/subagents/agent-a1.jsonl", w::kClaude, true},
      {"/claude/-w-app/0d6c/subagents/agent-acompact-9f.jsonl", w::kClaude, true},
      {"/claude/wf_1/wf_2/subagents/agent-a1.jsonl", w::kClaude, true},
      {"/claude/-w-app/subagents/agent-a1.jsonl", w::kClaude, false},
      {"/claude/-w-app/0d6c/subagents/x/agent-a1.jsonl", w::kClaude, false},
      {"/codex/0d6c/x/subagents/agent-a1.jsonl", w::kCodex, false},
  };
  for (const auto& c : cases) {
    w::WatcherChange change{"agent-a1", "-w-app", "working", c.path, 1, false, false};
    auto event = w::build_event(change, c.kind, {}, false);
    EXPECT_EQ(event.is_workflow_subagent, c.subagent) << c.path;
    EXPECT_EQ(event.workflow_run_id, std::nullopt) << c.path;
  }
}

TEST(WatcherEvents, EventsOutsideTheirBoundsAreRefused) {
  w::WatcherChange change{"t", "/w", "working", "/codex/t.jsonl", 1, false, false};
  auto refused = [&](auto mutate) {
    auto event = w::build_event(change, w::kCodex, {}, false);
    mutate(event);
    return !w::checked_event_text(event).has_value();
  };
  using E = vorlith_core::AgentWatcherEvent;
  EXPECT_FALSE(refused([](E&) {}));
  EXPECT_FALSE(refused([](E& e) { e.thread_id = std::string(512, 't'); }));
  EXPECT_TRUE(refused([](E& e) { e.thread_id = std::string(513, 't'); }));
  EXPECT_TRUE(refused([](E& e) { e.status = "dancing"; }));
  EXPECT_TRUE(refused([](E& e) { e.project_dir = "/w/a\nb"; }));
  EXPECT_TRUE(refused([](E& e) { e.project_dir = "/w/a\tb"; }));
  EXPECT_TRUE(refused([](E& e) { e.updated_at_ms = 9'007'199'254'740'992ULL; }));
  EXPECT_TRUE(refused([](E& e) { e.tmux_session = std::string(129, 's'); }));
  EXPECT_TRUE(refused([](E& e) { e.workflow_run_id = std::string(257, 'w'); }));
}

TEST(WatcherNudges, OnePendingNudgeAtATime) {
  using Offer = w::NudgeChannel::Offer;
  w::NudgeChannel channel;
  EXPECT_FALSE(channel.take());
  EXPECT_EQ(channel.offer(), Offer::Queued);
  EXPECT_EQ(channel.offer(), Offer::Full);
  EXPECT_TRUE(channel.take());
  EXPECT_FALSE(channel.take());
  EXPECT_EQ(channel.offer(), Offer::Queued);
  channel.drop_receiver();
  EXPECT_EQ(channel.offer(), Offer::Disconnected);
}

TEST(WatcherTracking, KeysCompareAsPaths) {
  w::PathKeyLess less;
  // Bytewise "-" sorts before "/"; as paths "a" comes before "a-b".
  EXPECT_TRUE(less("claude/a/x.jsonl", "claude/a-b/x.jsonl"));
  EXPECT_FALSE(less("claude/a-b/x.jsonl", "claude/a/x.jsonl"));
  EXPECT_FALSE(less("amp/T-1.json", "amp/T-1.json"));
  EXPECT_TRUE(less("codex/2025", "codex/2025/05"));
}

}  // namespace
