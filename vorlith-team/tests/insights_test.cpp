// vorlith-tests: one thread
// Agent insight on real files: a profile with its runtime lock and granted
// folders, and a home directory laid out as Claude Code keeps it
// (.claude/projects/<the workspace's project folder>/<session>.jsonl and a
// session's workflow documents).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_files_support.hpp"
#include "vorlith_persistence/profile/grants.hpp"
#include "vorlith_persistence/profile/runtime_lock.hpp"
#include "vorlith_persistence/profile/workspace_paths.hpp"
#include "vorlith_team/claude_projects.hpp"
#include "vorlith_team/insights.hpp"

namespace {

using namespace agent_files;
using namespace std::chrono_literals;
using nlohmann::json;
using vorlith_team::Clock;
using vorlith_team::FileTime;
namespace insights = vorlith_team::insights;
namespace profile = vorlith_persistence::profile;

// One record is one line of a transcript. dump() escapes newlines inside strings, so a text with
// line breaks still takes a single line.
std::string line(const json& record) { return record.dump() + "\n"; }

// The usage is an empty object unless given, so such a record yields a preview but no token
// counts.
std::string assistant_text(std::string text, json usage = json::object()) {
  return line({{"type", "assistant"},
               {"message", {{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})},
                            {"usage", std::move(usage)}}}});
}

// The content may be a plain string or an array of blocks; the tests need both forms for user
// records.
std::string user_text(json content) { return line({{"type", "user"}, {"message", {{"content", std::move(content)}}}}); }

// The counterpart of assistant_text: token counts and a model, but no content to preview.
std::string assistant_usage(std::uint64_t input, std::uint64_t output = 0) {
  return line({{"type", "assistant"},
               {"message", {{"model", "claude-sonnet-4-6"},
                            {"usage", {{"input_tokens", input}, {"output_tokens", output}}}}}});
}

// Holds a granted workspace and a pinned home inside one temporary tree. The grants are loaded
// under the runtime lock, and each request is given a snapshot of them together with the pinned
// home. Tests then lay out transcripts below project() and call rules(), sessions() or stats(),
// which all go through run().
class Insights : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree / "home");
    fs::create_directories(workspace);
    // The lock comes first because loading the grants and adding one both take it as an argument.
    // Both directories above must exist before the workspace is granted and the home opened.
    auto acquired = profile::acquire_runtime_lock(layout);
    ASSERT_TRUE(acquired) << acquired.error().display();
    lock = *acquired;
    auto loaded = profile::load_workspace_grants(layout, *lock);
    ASSERT_TRUE(loaded) << loaded.error().describe();
    authority.emplace(std::move(*loaded));
    grant(workspace);
    pin_home();
  }

  void grant(const fs::path& path) {
    auto granted = profile::grant_directory(*authority, *lock, path.string());
    ASSERT_TRUE(granted) << granted.error().describe();
  }

  // Builds the team authority by hand, with a home path and an anchor only. Device, inode and mode
  // are read from the open descriptor and not from the path, so they surely describe the directory
  // that is held.
  void pin_home() {
    auto fd = std::make_shared<vorlith_platform::UniqueFd>(open_dir(tree / "home"));
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    auto team = std::make_shared<vorlith_team::TeamAuthority>();
    team->home_path = (tree / "home").string();
    team->anchor = vorlith_team::HomeAnchor{fd, static_cast<std::uint64_t>(st.st_dev),
                                            static_cast<std::uint64_t>(st.st_ino), st.st_mode};
    team_authority = team;
  }

  // Claude's project directory of a workspace path.
  fs::path project(const fs::path& workspace_path) const {
    return tree / "home" / ".claude" / "projects" / vorlith_team::claude::project_folder_name(workspace_path.string());
  }

  using Kind = decltype(insights::AgentInsightRequest::kind);
  // Default arguments are evaluated at each call, so every request gets a fresh deadline, however
  // long the test has been running.
  std::expected<json, std::string> run(Kind kind, bool cancelled = false,
                                       Clock::time_point deadline = Clock::now() + kLongWait) {
    insights::AgentInsightRequest request;
    request.kind = std::move(kind);
    // The snapshot is copied for this one request, so it shows the grants as they are at the time
    // of the call.
    request.workspace =
        std::make_shared<profile::WorkspaceAuthoritySnapshot>(authority->copy_for_worker(lock));
    request.team = team_authority;
    auto cancel = std::make_shared<std::atomic<bool>>(cancelled);
    return insights::read_agent_insight(request, deadline, cancel);
  }

  std::expected<json, std::string> rules(std::string workspace_path, fs::path terminal, std::string agent = "claude") {
    return run(insights::ProjectRulesRequest{std::move(workspace_path), terminal.string(), std::move(agent)});
  }
  std::expected<json, std::string> sessions(std::string workspace_path) {
    return run(insights::ResumableSessionsRequest{std::move(workspace_path)});
  }
  // A start 600 seconds ago lies before anything the test has just written, so new transcripts
  // count as written since the terminal started.
  std::expected<json, std::string> stats(fs::path terminal, FileTime started = seconds_ago(600)) {
    return run(insights::SessionStatsRequest{terminal.string(), started});
  }

  // The tree must stay the first member: the workspace and the layout are built from it, and as
  // members are destroyed in reverse order, the folders outlast the lock and the authority.
  TempTree tree;
  fs::path workspace = tree / "work" / "my.proj";
  profile::ProfileLayout layout = profile::ProfileLayout::primary(tree / "app" / "profile" / "data");
  profile::SharedRuntimeLock lock;
  std::optional<profile::WorkspaceAuthority> authority;
  std::shared_ptr<const vorlith_team::TeamAuthority> team_authority;
};

// ------------------------------------------------------------ grants

TEST_F(Insights, OnlyAnExactlyGrantedWorkspaceIsRead) {
  fs::create_directories(workspace / "sub");
  fs::create_directory_symlink(workspace, tree / "work" / "alias");
  // On a file system that ignores case this names the very folder that was granted, and it is
  // still refused.
  std::string upper = (tree / "work" / "MY.PROJ").string();
  // A grant covers neither a folder below it nor the one above, and a link to the granted folder
  // does not count as that folder.
  for (std::string path : {(workspace / "sub").string(), (tree / "work" / "alias").string(), upper,
                           std::string("relative/path"), (tree / "work").string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error_of(sessions(path)), "workspace_not_granted");
    EXPECT_EQ(error_of(rules(path, workspace)), "workspace_not_granted");
  }
  // No project directory exists yet. For a listing that means no sessions, not a failure.
  EXPECT_EQ(sessions(workspace.string()).value(), json::array());
  EXPECT_EQ(sessions(workspace.string() + "/").value(), json::array());
}

TEST_F(Insights, AWorkspaceWhoseFolderWasReplacedIsNotGranted) {
  // The old folder is moved and not deleted, so its inode stays in use and the new folder at the
  // same path is sure to have another one.
  fs::rename(workspace, tree / "work" / "old");
  fs::create_directories(workspace);
  EXPECT_EQ(error_of(sessions(workspace.string())), "workspace_not_granted");
  EXPECT_EQ(error_of(stats(workspace)), "workspace_not_granted");
}

TEST_F(Insights, StaleRequestsFailBeforeAnythingIsRead) {
  Kind request = insights::ResumableSessionsRequest{workspace.string()};
  // A set cancel flag and a deadline that has passed give the same text, so a caller can't tell
  // them apart by the message.
  EXPECT_EQ(error_of(run(request, true)), "stale workspace request");
  EXPECT_EQ(error_of(run(request, false, Clock::now() - 1ms)), "stale workspace request");
}

// ------------------------------------------------------------ project rules

TEST_F(Insights, ProjectRulesComeFromTheNearestFolderInTheAgentsOrder) {
  // The heading and the blank line are there to be skipped: first_line has to come from the third
  // line.
  write_file(workspace / "CLAUDE.md", "# Title\n\n  Use\ttabs   carefully\nmore\n");
  write_file(workspace / "sub" / "AGENTS.md", "agents rule\n");
  write_file(workspace / "sub" / "CLAUDE.md", "# only a heading\n");
  fs::create_directories(workspace / "sub" / "deeper");
  write_file(workspace / "other" / "AGENTS.md", "other\n");

  // The search starts in "deeper", which is empty, and stops one level up at the first rules file.
  // That file has only a heading, so first_line is empty, yet the search does not go on to the top
  // folder with its real rule.
  auto claude = rules(workspace.string(), workspace / "sub" / "deeper");
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_EQ(*claude, (json{{"filename", "CLAUDE.md"},
                           {"source_path", (workspace / "sub" / "CLAUDE.md").string()},
                           {"first_line", ""},
                           {"full_text", "# only a heading\n"}}));
  // Same starting folder, other agent: both files lie in "sub", and the agent decides which one is
  // taken.
  auto codex = rules(workspace.string(), workspace / "sub" / "deeper", "codex");
  ASSERT_TRUE(codex);
  EXPECT_EQ((*codex)["filename"], "AGENTS.md");
  EXPECT_EQ((*codex)["first_line"], "agents rule");

  auto top = rules(workspace.string(), workspace);
  ASSERT_TRUE(top);
  // The indentation is gone and the tab has become a space, but the three spaces in a row stay.
  // Previews of sessions, in contrast, join their words with single spaces.
  EXPECT_EQ((*top)["first_line"], "Use tabs   carefully");

  // A terminal directory reached through a link resolves into the workspace.
  fs::create_directory_symlink(workspace / "sub", tree / "sub-link");
  auto linked = rules(workspace.string(), tree / "sub-link");
  ASSERT_TRUE(linked);
  // The source path is the real one inside the workspace, not the one through the link.
  EXPECT_EQ((*linked)["source_path"], (workspace / "sub" / "CLAUDE.md").string());

  EXPECT_EQ(error_of(rules(workspace.string(), workspace, "amp")), "workspace insight agent is invalid");
}

TEST_F(Insights, ProjectRulesNeedTheTerminalInsideTheWorkspace) {
  fs::create_directories(tree / "elsewhere");
  // The workspace is granted in all these cases; it is the terminal directory that does not belong
  // to it. One that does not exist gives the same answer as one that lies elsewhere.
  EXPECT_EQ(error_of(rules(workspace.string(), tree / "elsewhere")), "workspace_mismatch");
  EXPECT_EQ(error_of(rules(workspace.string(), workspace / "missing")), "workspace_mismatch");
  EXPECT_EQ(error_of(rules(workspace.string(), tree / "work" / "my.projx")), "workspace_mismatch");
  fs::create_directories(workspace / "empty");
  // No rules file between the terminal and the workspace is a success with a null result.
  EXPECT_EQ(rules(workspace.string(), workspace / "empty").value(), json(nullptr));
}

// ------------------------------------------------------------ resumable sessions

TEST_F(Insights, SessionsAreTheNewestSixtyFourNewestFirst) {
  const auto dir = project(workspace);
  const FileTime base = seconds_ago(10'000);
  // The names run from s100 to s169, each one second newer than the last. The times are set by
  // hand, since files written in a quick loop could end up too close together to be ordered.
  for (int i = 0; i < 70; ++i) {
    auto name = "s" + std::to_string(100 + i) + ".jsonl";
    write_file(dir / name, assistant_text("reply " + std::to_string(i)));
    set_modified(dir / name, FileTime{base.seconds + i, 0});
  }
  // Equal times go by name.
  write_file(dir / "a-tie.jsonl", "");
  write_file(dir / "b_tie.jsonl", "");
  // Together with s169 three files now share the newest time, so their order rests on the names
  // alone.
  set_modified(dir / "a-tie.jsonl", FileTime{base.seconds + 69, 0});
  set_modified(dir / "b_tie.jsonl", FileTime{base.seconds + 69, 0});

  auto r = sessions(workspace.string());
  ASSERT_TRUE(r) << r.error();
  // 72 transcripts exist and the eight oldest, s100 to s107, are left out.
  ASSERT_EQ(r->size(), 64u);
  EXPECT_EQ((*r)[0]["session_id"], "a-tie");
  EXPECT_EQ((*r)[1]["session_id"], "b_tie");
  EXPECT_EQ((*r)[2]["session_id"], "s169");
  // The two ties take places 0 and 1 and s169 takes place 2, so place 63 is 61 sessions further
  // down: 169 - 61 = 108.
  EXPECT_EQ((*r)[63]["session_id"], "s108");
  // File times are in seconds, while the result gives milliseconds.
  EXPECT_EQ((*r)[2]["last_activity_at"], (base.seconds + 69) * 1000);
  EXPECT_EQ((*r)[2]["last_assistant_preview"], "reply 69");
  EXPECT_EQ((*r)[2]["turn_count"], 1);
}

TEST_F(Insights, OnlySessionTranscriptNamesAreListed) {
  const auto dir = project(workspace);
  // Only two of these can name a session. The others have a dot inside the id, another extension,
  // an id of 129 characters or no id at all; 128 characters still fit.
  const std::vector<std::string> names{"notes.jsonl", "a.b.jsonl", "x.json", std::string(129, 'i') + ".jsonl",
                                       std::string(128, 'k') + ".jsonl", ".jsonl"};
  for (const auto& name : names) write_file(dir / name, assistant_text("hi"));
  // The names of the directory and the link would pass, so these two are left out for their file
  // type.
  fs::create_directories(dir / "dir.jsonl");
  fs::create_symlink(dir / "notes.jsonl", dir / "link.jsonl");
  auto r = sessions(workspace.string());
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> ids;
  for (const auto& s : *r) ids.push_back(s["session_id"]);
  // The files were written within moments of each other, so their order in the listing is not
  // certain and is not what is tested here.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{std::string(128, 'k'), "notes"}));
}

TEST_F(Insights, PreviewsHoldTheFirstVisibleUserTextAndTheLatestAssistantText) {
  const auto dir = project(workspace);
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "w\t ";
  // A tool result is not visible text, so the user preview comes from the second record, whose
  // text blocks are joined around the image. The broken line is passed over. Assistant content
  // that is a plain string gives no preview, and the tool call at the end does not replace the
  // last text found.
  write_file(dir / "conv.jsonl",
             user_text(json::array({{{"type", "tool_result"}, {"content", "ignored"}}})) +
                 user_text(json::array({{{"type", "text"}, {"text", "first\nquestion"}},
                                        {{"type", "image"}},
                                        {{"type", "text"}, {"text", " here "}}})) +
                 assistant_text("early answer") + "not json\n" + user_text("later question") +
                 line({{"type", "assistant"}, {"message", {{"content", "plain text is no preview"}}}}) +
                 assistant_text(long_text) + R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})");
  auto r = sessions(workspace.string());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  const auto& s = (*r)[0];
  // The field holds the first visible user text, despite its name; "later question" does not
  // replace it.
  EXPECT_EQ(s["last_user_preview"], "first question here");
  // The first 200 characters of the words joined by single spaces.
  std::string expected;
  // The joined words alternate letter and space, so character 200 is a space. The cut leaves it
  // there, which is why the expected text ends with one.
  for (int i = 0; i < 100; ++i) expected += "w ";
  EXPECT_EQ(s["last_assistant_preview"], expected);
  // The four assistant records are counted, with or without text, including the last one, which
  // has no final newline. The three user records don't add to the number.
  EXPECT_EQ(s["turn_count"], 4);
  EXPECT_EQ(s.size(), 6u);
}

TEST_F(Insights, ALineOfMoreThanOneMebibyteFailsTheListing) {
  const auto dir = project(workspace);
  // The first line is exactly 1 MiB; its newline does not count towards the limit.
  write_file(dir / "fits.jsonl", std::string(1 << 20, ' ') + "\n" + assistant_text("ok"));
  auto fits = sessions(workspace.string());
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ((*fits)[0]["last_assistant_preview"], "ok");
  // One byte more, and no newline at all. The whole listing fails, although the other transcript
  // could still be read.
  write_file(dir / "long.jsonl", std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(error_of(sessions(workspace.string())), "Claude insight JSONL line limit exceeded");
}

TEST_F(Insights, SizeBoundsAreCheckedBeforeAFileIsRead) {
  const auto dir = project(workspace);
  write_file(dir / "newest.jsonl", "x");
  // Sparse files: their sizes count, their bytes are never read.
  auto sized = [&](const char* name, off_t size, std::int64_t age) {
    // truncate() stretches the empty file without writing data. The time is set last, because
    // changing the size would renew it.
    write_file(dir / name, "");
    ASSERT_EQ(::truncate((dir / name).c_str(), size), 0);
    set_modified(dir / name, seconds_ago(age));
  };
  set_modified(dir / "newest.jsonl", seconds_ago(10));
  // 64 MiB is still allowed for a single file, but the one byte of newest.jsonl takes the sum over
  // the same limit.
  sized("sum.jsonl", 64 << 20, 20);
  EXPECT_EQ(error_of(sessions(workspace.string())), "Claude insight aggregate read limit exceeded");
  fs::remove(dir / "sum.jsonl");
  // This file is over both limits, and the message shows that its own size is judged before the
  // sum.
  sized("huge.jsonl", (64 << 20) + 1, 20);
  EXPECT_EQ(error_of(sessions(workspace.string())), "Claude insight file exceeds the size limit");
}

TEST_F(Insights, TheResultBudgetCountsIdsPreviewsAndAnOverhead) {
  std::uint64_t used = 0;
  ASSERT_TRUE(insights::charge_result(used, "abc", "u", "aa"));
  // Each entry costs the bytes of its three texts and a fixed 96 on top, here 3 + 1 + 2 + 96 =
  // 102.
  EXPECT_EQ(used, 3u + 1 + 2 + 96);
  // Four bytes and the 96 fill the remaining 100 exactly, so a total equal to the limit is still
  // allowed.
  used = 524'288 - 100;
  ASSERT_TRUE(insights::charge_result(used, "", "", "1234"));
  EXPECT_EQ(used, 524'288u);
  // Even an entry with three empty texts costs its 96 bytes, so a full budget takes nothing more.
  EXPECT_EQ(error_of(insights::charge_result(used, "", "", "")), "Claude insight result limit exceeded");
  // Adding 96 here would wrap round to 85, which looks like a nearly unused budget. The overflow
  // has to be noticed before the limit is compared.
  used = UINT64_MAX - 10;
  EXPECT_EQ(error_of(insights::charge_result(used, "", "", "")), "Claude insight result overflow");

  // The largest listing possible stays within it: 64 sessions with
  // 128-byte ids and previews of 200 four-byte characters.
  const auto dir = project(workspace);
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\xF0\x9F\x98\x80";
  // Each id is 125 letters and three digits, the longest allowed. Each session then costs at most
  // 128 + 800 + 800 + 96 = 1,824 bytes, and 64 of them 116,736, well under the limit of 524,288.
  for (int i = 0; i < 64; ++i)
    write_file(dir / (std::string(125, 'a') + std::to_string(100 + i) + ".jsonl"),
               user_text(wide) + assistant_text(wide));
  auto r = sessions(workspace.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 64u);
  // 250 characters were written and 200 are kept, at four bytes each.
  EXPECT_EQ((*r)[0]["last_user_preview"].get<std::string>().size(), 800u);
}

TEST_F(Insights, ListingsStopAtFiveHundredTwelveEntries) {
  const auto dir = project(workspace);
  // None of these names is a transcript, but they count as entries all the same. The limit is on
  // what the directory holds, not on the sessions found in it.
  for (int i = 0; i < 512; ++i) write_file(dir / ("n" + std::to_string(i)), "");
  auto r = sessions(workspace.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::array());
  write_file(dir / "n512", "");
  EXPECT_EQ(error_of(sessions(workspace.string())), "Claude insight entry limit exceeded");
}

TEST_F(Insights, AProjectDirectoryThatIsALinkCountsAsAbsent) {
  const auto real = tree / "real-project";
  write_file(real / "s.jsonl", assistant_usage(100));
  // The transcript is recent and has usage, so it would be reported if the link were followed.
  set_modified(real / "s.jsonl", seconds_ago(1));
  fs::create_directories(project(workspace).parent_path());
  fs::create_directory_symlink(real, project(workspace));
  // An absent project directory means an empty listing here but an error for the stats, which need
  // a session to report on.
  EXPECT_EQ(sessions(workspace.string()).value(), json::array());
  EXPECT_EQ(error_of(stats(workspace)), "Claude insight unavailable");
}

TEST_F(Insights, AChangedHomeIsRefused) {
  // The folder is still the same one. The mode belongs to the pinned identity, so this change
  // alone is enough.
  ASSERT_EQ(::chmod((tree / "home").c_str(), 0750), 0);
  EXPECT_EQ(error_of(sessions(workspace.string())), "fixed insight home identity changed");
}

// ------------------------------------------------------------ session stats

TEST_F(Insights, StatsBindTheOneSessionWrittenSinceTheTerminalStarted) {
  const auto dir = project(workspace);
  // The record without tokens comes first, so the figures have to be those of the record after it.
  write_file(dir / "s1.jsonl", assistant_usage(0) + assistant_usage(1500, 42));
  set_modified(dir / "s1.jsonl", seconds_ago(5));
  write_file(dir / "old.jsonl", assistant_usage(9));
  set_modified(dir / "old.jsonl", seconds_ago(901));
  write_file(dir / "before.jsonl", assistant_usage(9));
  set_modified(dir / "before.jsonl", seconds_ago(100));

  // The ages are 5, 100 and 901 seconds, so with a start 50 seconds ago only s1 was written since.
  auto r = stats(workspace, seconds_ago(50));
  ASSERT_TRUE(r) << r.error();
  // Without any workflow the token sum is null and not 0, while the active flag is plainly false.
  EXPECT_EQ(*r, (json{{"context_tokens", 1500},
                      {"output_tokens_last", 42},
                      {"model", "claude-sonnet-4-6"},
                      {"context_window", 1'000'000},
                      {"workflow_tokens", nullptr},
                      {"workflow_active", false}}));

  // A terminal in a folder below the granted one has a project directory
  // of its own.
  fs::create_directories(workspace / "src");
  // The terminal lies inside a granted folder, so the failure is about the missing project
  // directory and not about the grant.
  EXPECT_EQ(error_of(stats(workspace / "src", seconds_ago(50))), "Claude insight unavailable");

  constexpr const char* kUnbound = "Claude insight session binding is unavailable or ambiguous";
  // A start 200 seconds ago lets in both s1 and before.jsonl; a start one second ago lets in
  // neither. Two candidates and none give the same error, and no guess is made between them.
  EXPECT_EQ(error_of(stats(workspace, seconds_ago(200))), kUnbound);
  EXPECT_EQ(error_of(stats(workspace, seconds_ago(1))), kUnbound);
  // Older than 900 seconds is outside the binding window.
  fs::remove(dir / "before.jsonl");
  // The terminal started long before old.jsonl was written, but at 901 seconds that file is
  // outside the window, which leaves s1 alone.
  auto windowed = stats(workspace, seconds_ago(2000));
  ASSERT_TRUE(windowed) << windowed.error();
  EXPECT_EQ((*windowed)["context_tokens"], 1500);
  // Just inside the window the old file becomes a second candidate. One second is left for the
  // test to run before it would drop out again.
  set_modified(dir / "old.jsonl", seconds_ago(899));
  EXPECT_EQ(error_of(stats(workspace, seconds_ago(2000))), kUnbound);
  EXPECT_EQ(error_of(stats(tree / "elsewhere")), "workspace_not_granted");
}

TEST_F(Insights, StatsReadOnlyTheWholeLinesOfTheSessionTail) {
  const auto dir = project(workspace);
  // The tail starts exactly where a usable record sits inside a longer line;
  // after it come lines without usage.
  const std::string inner = assistant_usage(999);
  const std::string last = assistant_usage(0);
  const std::size_t tail = 262'144;
  // Sized so that inner, padding and last together fill the 262,144 bytes of the tail exactly,
  // with the 1 standing for the newline.
  const std::string padding = std::string(tail - inner.size() - last.size() - 1, 'x') + "\n";
  // The 1,000 bytes in front have no newline, so they belong to the same line as inner. The tail
  // begins right at inner, where the text looks like a complete record although its line started
  // earlier.
  const std::string text = std::string(1000, 'x') + inner + padding + last;
  ASSERT_EQ(text.size() - tail, 1000u);
  write_file(dir / "s.jsonl", text);
  EXPECT_EQ(error_of(stats(workspace)), "No assistant usage found in bounded Claude session tail");
  // The same lines read from the start of the file are all whole.
  write_file(dir / "s.jsonl", inner + padding + last);
  auto whole = stats(workspace);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ((*whole)["context_tokens"], 999);
}

TEST_F(Insights, WorkflowsAddTheirSummaryOrTheirAgentsUsage) {
  const auto dir = project(workspace);
  write_file(dir / "sess.jsonl", assistant_usage(100));
  const auto agents = dir / "sess" / "subagents" / "workflows";
  // A summary document wins over the agent files.
  write_file(dir / "sess" / "workflows" / "wf_a.json", R"({"totalTokens": 1200})");
  // These 5,000 tokens must not show up in the sum, as the summary of wf_a already answers with
  // 1,200.
  write_file(agents / "wf_a" / "agent-1.jsonl", assistant_usage(5000));
  // Without one, each agent adds its last non-zero total.
  write_file(dir / "sess" / "workflows" / "wf_b.json", R"({"totalTokens": -3})");
  // Input and output are added, 10 + 5 = 15, and the later record with no tokens does not replace
  // that.
  write_file(agents / "wf_b" / "agent-1.jsonl", assistant_usage(10, 5) + assistant_usage(0));
  write_file(agents / "wf_b" / "agent-2.jsonl", assistant_usage(7) + "\n");
  // Neither a file that is not named as an agent's nor a folder that is not named as a workflow's
  // may add to the sum.
  write_file(agents / "wf_b" / "notes.jsonl", assistant_usage(100'000));
  write_file(agents / "not_a_workflow" / "agent-1.jsonl", assistant_usage(100'000));
  // Only the files that count are made older. The two stray ones keep their fresh times, so they
  // would show up as activity if they were looked at.
  for (const char* f : {"wf_a/agent-1.jsonl", "wf_b/agent-1.jsonl", "wf_b/agent-2.jsonl"})
    set_modified(agents / f, seconds_ago(120));

  auto r = stats(workspace);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["workflow_tokens"], 1200 + 15 + 7);
  EXPECT_EQ((*r)["workflow_active"], false);

  // One recent agent file is enough to make the workflows active: 59 seconds still counts, while
  // the 120 from before did not.
  set_modified(agents / "wf_b" / "agent-2.jsonl", seconds_ago(59));
  r = stats(workspace);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["workflow_active"], true);

  // Active workflows answer even without usage in the session itself.
  write_file(dir / "sess.jsonl", "{}\n");
  r = stats(workspace);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["context_tokens"], 0);
  EXPECT_EQ((*r)["model"], nullptr);
  EXPECT_EQ((*r)["workflow_tokens"], 1222);
}

TEST_F(Insights, ATooLargeWorkflowDocumentFailsTheStats) {
  const auto dir = project(workspace);
  write_file(dir / "sess.jsonl", assistant_usage(100));
  fs::create_directories(dir / "sess" / "subagents" / "workflows" / "wf_a");
  // One byte over 1 MiB. The oversized summary fails the whole request, unlike the one with a
  // negative total, which only gives way to the agent files.
  write_file(dir / "sess" / "workflows" / "wf_a.json", std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(error_of(stats(workspace)), "Claude workflow document exceeds the size limit");
}

// ------------------------------------------------------------ pieces

TEST(InsightPieces, Previews) {
  struct Case {
    std::string text;
    std::string preview;
  };
  // Control characters separate words just as white space does, and so does a space outside ASCII.
  // The literal with the em space is written in two pieces because the "b" of "break" is a hex
  // digit and would otherwise be read as part of the escape before it.
  const Case cases[] = {
      {"  a\t\tb\nc  ", "a b c"},
      {"x\x01y\x7fz", "x y z"},
      {"no\xe2\x80\x83" "break", "no break"},  // U+2003 EM SPACE
      {std::string(250, 'a'), std::string(200, 'a')},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(insights::preview_text(c.text), c.preview);
  std::string wide;
  // 201 characters of two bytes each come back as 400 bytes, so the limit counts characters and
  // does not cut one in half.
  for (int i = 0; i < 201; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(insights::preview_text(wide).size(), 400u);
}

TEST(InsightPieces, BoundedJson) {
  // Builds arrays inside one another, so nested(2) is "[[]]".
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(insights::parse_bounded_json(nested(64)));
  EXPECT_FALSE(insights::parse_bounded_json(nested(65)));
  // Brackets inside a string don't count as levels, and the escaped quote does not end the string.
  // Otherwise the closing brackets after it would not match up.
  EXPECT_TRUE(insights::parse_bounded_json(R"({"a":"[[[[\"]]]"})"));
  // In turn: a closer with no opener, a wrong closer, an object left open, a string left open, a
  // string that ends in a backslash, a bare word and empty text.
  for (const char* text : {"]", "[}", "{\"a\":1", "\"open", "\"ends\\", "nope", ""})
    EXPECT_FALSE(insights::parse_bounded_json(text)) << text;
}

TEST(InsightPieces, SessionIds) {
  EXPECT_EQ(insights::session_id_of("notes.jsonl"), std::optional<std::string_view>("notes"));
  EXPECT_EQ(insights::session_id_of("A_b-9.jsonl"), std::optional<std::string_view>("A_b-9"));
  // The same naming rules as in the listing, checked without any files, and with a space inside
  // the id as a further refusal.
  const std::vector<std::string> names{"a.b.jsonl", "x.json", ".jsonl", std::string(129, 'i') + ".jsonl",
                                       "sp ace.jsonl"};
  for (const auto& name : names)
    EXPECT_FALSE(insights::session_id_of(name)) << name;
}

TEST(InsightPieces, ProjectDirectoryNames) {
  // Named as Claude Code names them: a deep workspace too has its folder.
  EXPECT_EQ(insights::project_directory_name("/Users/a/my.proj").value(), "-Users-a-my-proj");
  // The path has 4,096 bytes. It is compared with project_folder_name() and not with a written-out
  // name, so both functions have to agree on long paths.
  EXPECT_EQ(insights::project_directory_name("/" + std::string(4095, 'a')).value(),
            vorlith_team::claude::project_folder_name("/" + std::string(4095, 'a')));
  // The byte 0xFF never occurs in UTF-8. It has a message of its own, apart from the one for paths
  // that are empty, relative or hold control characters.
  EXPECT_EQ(error_of(insights::project_directory_name("/a\xff")), "workspace authority is not UTF-8");
  for (std::string bad : {"", "relative", "/a\tb", "/a\x7f"})
    EXPECT_EQ(error_of(insights::project_directory_name(bad)), "workspace authority is invalid");
}

}  // namespace
