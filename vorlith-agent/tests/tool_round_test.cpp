// Tool rounds driven with scripted calls: real files, real hook scripts in
// a temporary data root, the process's real session database and
// persistence hook.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "runtime/blocking_batch.hpp"
#include "tool_round_support.hpp"
#include "vorlith_agent/background.hpp"
#include "vorlith_providers/cancel_watch.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_testkit/waits.hpp"

namespace vorlith_agent::runtime::agent_loop {
namespace {

using vorlith_providers::ToolCall;
using testing::process_agent_db;
using tools::ToolResult;
using vorlith_core::log::Level;

class ToolRound : public testing::ToolRoundFixture {
 protected:
  // Writes the file under the work directory and returns its full path, ready to be a call's
  // "path" argument.
  std::string file(std::string_view name, std::string_view content = "hello\n") const {
    auto path = work / std::string(name);
    write(path, content);
    return path;
  }

  // The files the tools work on, outside the data root: the file tools
  // keep away from the host's profile.
  vorlith_testkit::TempDir work{"vorlith-round-work"};
};

// Each read's pre-hook marks its arrival and waits for the other read's
// mark: only a batch that runs both at once lets either through. The write's
// hook checks that both reads arrived before it.
TEST_F(ToolRound, ReadOnlyCallsRunTogetherBeforeTheOthersInModelOrder) {
  const std::string marks = root / "marks";
  std::filesystem::create_directory(marks);
  // The wait is bounded: 400 turns of 0.02 s, about eight seconds, after which the hook denies
  // with "alone". A batch that ran its reads one by one would thus fail the test instead of
  // hanging it.
  write(root / "read_hook.sh",
        "case \"$TOOL_INPUT\" in *a.txt*) me=A; other=C;; *) me=C; other=A;; esac\n"
        "touch \"" + marks + "/$me\"\n"
        "i=0; while [ ! -e \"" + marks + "/$other\" ]; do\n"
        "  i=$((i+1)); if [ $i -gt 400 ]; then echo '{\"action\":\"deny\",\"reason\":\"alone\"}'; exit 0; fi\n"
        "  sleep 0.02\n"
        "done\n"
        "echo '{\"action\":\"allow\"}'\n");
  // This hook looks once and does not wait, so a write that started ahead of the reads is denied
  // with "early".
  write(root / "write_hook.sh",
        "if [ -e \"" + marks + "/A\" ] && [ -e \"" + marks + "/C\" ]; then echo '{\"action\":\"allow\"}';\n"
        "else echo '{\"action\":\"deny\",\"reason\":\"early\"}'; fi\n");
  write_hooks({{"pre_tool_use",
                {{{"tool", "read_file"}, {"command", "sh " + (root / "read_hook.sh")}},
                 {{"tool", "write_file"}, {"command", "sh " + (root / "write_hook.sh")}}}}});
  const auto a = file("a.txt", "first\n");
  const auto c = file("c.txt", "third\n");
  // The write stands between the two reads on purpose: the model's order is 1, 2, 3 while the
  // execution order is 1, 3, 2, so the checks below can tell the two apart.
  const std::vector<ToolCall> calls = {{"1", "read_file", {{"path", a}}},
                                       {"2", "write_file", {{"path", work / "b.txt"}, {"content", "second"}}},
                                       {"3", "read_file", {{"path", c}}}};
  TurnToolContext turn;
  turn.turn_binding = process_agent_db().begin_turn();
  auto outcome = run_round(calls, turn);

  ASSERT_EQ(outcome.results.size(), 3u);
  // Results come back in the model's order, each paired with the call it answers, although call 3
  // ran before call 2.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(outcome.results[i].second, calls[i]);
    EXPECT_EQ(outcome.results[i].first.call_id, calls[i].id);
    EXPECT_FALSE(outcome.results[i].first.is_error) << outcome.results[i].first.content;
  }
  // The file holds "first" and a newline; the tool's content field leaves the final newline out.
  EXPECT_EQ(nlohmann::json::parse(outcome.results[0].first.content)["content"], "first");
  EXPECT_EQ(nlohmann::json::parse(outcome.results[2].first.content)["content"], "third");
  EXPECT_EQ(read(work / "b.txt"), "second");
  EXPECT_FALSE(outcome.poll_only);

  // Recorded in execution order: the batch, then the write.
  auto records = turn.turn_binding->pending_tool_calls();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].tool_call_id, "1");
  EXPECT_EQ(records[1].tool_call_id, "3");
  EXPECT_EQ(records[2].tool_call_id, "2");
  EXPECT_EQ(records[2].status, "ok");
  EXPECT_EQ(records[2].args_json, vorlith_core::json::dump_compact(calls[1].input));
  // The two reads carry one and the same start stamp, as members of a single batch.
  EXPECT_EQ(records[0].started_at, records[1].started_at);
}

TEST_F(ToolRound, AdmissionRefusesBeforeHooksAndRecords) {
  const std::string hook_mark = root / "hook-ran";
  // The hook matches every tool and leaves a file behind, so a refused call that still reached the
  // hooks would show.
  write_hooks({{"pre_tool_use", {{{"tool", "*"}, {"command", "touch " + hook_mark}}}}});
  const auto a = file("a.txt");
  TurnToolContext turn;
  turn.turn_binding = process_agent_db().begin_turn();

  // An empty object is enough: the turn counts as a companion turn because the request is present,
  // whatever it holds.
  turn.companion_request = nlohmann::json::object();
  auto companion = run_round({{"1", "read_file", {{"path", a}}}}, turn);
  EXPECT_EQ(companion.results[0].first,
            (ToolResult{"1", "Trusted Companion Flow turns only allow fork_explore", true}));
  EXPECT_FALSE(companion.poll_only);
  // Reading the messages also drains the log, so the next check finds just the warning of its own
  // round.
  EXPECT_EQ(messages(Level::Warn),
            std::vector<std::string>{"[tool-loop] blocked non-Flow tool 'read_file' during trusted Companion turn"});
  // Must be cleared first, or the next refusal could come from the companion rule instead of the
  // tool list.
  turn.companion_request.reset();

  // This makes a list that is present but empty, so no tool is available. An absent list, as set
  // further down, turns the check off.
  turn.advertised_tools.emplace();
  auto unavailable = run_round({{"1", "read_file", {{"path", a}}}}, turn);
  EXPECT_EQ(unavailable.results[0].first,
            (ToolResult{"1",
                        "Tool 'read_file' is not available in this turn. Use one of the tools advertised in the "
                        "current tool schema.",
                        true}));
  EXPECT_EQ(messages(Level::Warn),
            std::vector<std::string>{"[tool-loop] blocked unavailable tool 'read_file' (not in current tool schema)"});
  // Checked after both refusals: neither left a record or ran the hook.
  EXPECT_TRUE(turn.turn_binding->pending_tool_calls().empty());
  EXPECT_FALSE(std::filesystem::exists(hook_mark));

  // Without a tool list an unknown name is queued as read-only and reaches
  // the executor.
  turn.advertised_tools.reset();
  auto unknown = run_round({{"1", "foo", nlohmann::json::object()}}, turn);
  EXPECT_EQ(unknown.results[0].first, (ToolResult{"1", "Unknown tool: foo", true}));
  // The same hook that stayed silent for the refused calls runs now, which shows that the unknown
  // name got past admission.
  EXPECT_TRUE(std::filesystem::exists(hook_mark));
  auto records = turn.turn_binding->pending_tool_calls();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, "error");
  // The one-line error text is stored whole as the record's error kind.
  EXPECT_EQ(records[0].error_kind, "Unknown tool: foo");
}

TEST_F(ToolRound, OnlyPollCallsKeepThePollOnlyFlag) {
  TurnToolContext turn;
  const std::vector<ToolCall> polls = {{"1", "read_terminal_output", nlohmann::json::object()},
                                       {"2", "get_terminal_status", nlohmann::json::object()}};
  EXPECT_TRUE(run_round(polls, turn).poll_only);
  auto mixed = polls;
  // One call that is not a poll is enough to clear the flag for the whole round.
  mixed.push_back({"3", "list_directory", {{"path", work.path().string()}}});
  EXPECT_FALSE(run_round(mixed, turn).poll_only);
  turn.advertised_tools = std::unordered_set<std::string>{"read_terminal_output", "get_terminal_status"};
  auto refused = polls;
  // "hidden" is not on the list set above, so it is refused and never runs, yet it still clears
  // the flag.
  refused.push_back({"3", "hidden", nlohmann::json::object()});
  EXPECT_FALSE(run_round(refused, turn).poll_only);
  // The same turn context gives true again: the flag is worked out for each round and does not
  // stick to the turn.
  EXPECT_TRUE(run_round(polls, turn).poll_only);
}

TEST_F(ToolRound, APreHookDenialIsRecordedAndSkipsThePostHook) {
  const std::string post_mark = root / "post-ran";
  // Two hooks match write_file: the first one's allow does not end the chain, so the later deny
  // still decides. The edit_file hook denies without a reason, and the result falls back to
  // "Denied by hook".
  write_hooks({{"pre_tool_use",
                {{{"tool", "write_file"}, {"command", R"(echo '{"action":"allow"}')"}},
                 {{"tool", "write_file"}, {"command", R"(echo '{"action":"deny","reason":"no writes today"}')"}},
                 {{"tool", "edit_file"}, {"command", R"(echo '{"action":"deny"}')"}}}},
               {"post_tool_use", {{{"tool", "*"}, {"command", "touch " + post_mark}}}}});
  TurnToolContext turn;
  turn.turn_binding = process_agent_db().begin_turn();
  auto outcome = run_round({{"w", "write_file", {{"path", work / "x.txt"}, {"content", "x"}}},
                            {"e", "edit_file", {{"path", work / "x.txt"}}}},
                           turn);
  EXPECT_EQ(outcome.results[0].first, (ToolResult{"w", "Blocked by hook: no writes today", true}));
  EXPECT_EQ(outcome.results[1].first, (ToolResult{"e", "Blocked by hook: Denied by hook", true}));
  EXPECT_FALSE(std::filesystem::exists(work / "x.txt"));
  // The post-hook matches every tool, so the missing file shows that it ran for neither of the
  // denied calls.
  EXPECT_FALSE(std::filesystem::exists(post_mark));
  auto records = turn.turn_binding->pending_tool_calls();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].status, "error");
  // The tool itself never ran, so the record has no duration and ends at the moment it starts.
  EXPECT_EQ(records[0].latency_ms, 0);
  EXPECT_EQ(records[0].ended_at, records[0].started_at);
  EXPECT_EQ(records[0].error_kind, "Blocked by hook: no writes today");
  auto info = messages(Level::Info);
  // Looks for this one line among the rest, so other info messages of the round do not matter.
  EXPECT_NE(std::find(info.begin(), info.end(), "[tool-loop] write_file denied by pre-hook: no writes today"),
            info.end());
}

TEST_F(ToolRound, ATransformChangesWhatTheToolAndPostHookSeeButNotTheRecord) {
  const std::string seen = root / "post-input";
  const std::string moved = work / "moved.txt";
  nlohmann::json replacement = {{"path", moved}, {"content", "moved"}};
  // The second write_file hook would deny the call, but it has no effect: a transform settles the
  // matter and ends the chain. The call asks for asked.txt and the tool writes moved.txt.
  write_hooks({{"pre_tool_use",
                {{{"tool", "write_file"},
                  {"command", "echo '" + nlohmann::json{{"action", "transform"}, {"input", replacement}}.dump() + "'"}},
                 {{"tool", "write_file"}, {"command", R"(echo '{"action":"deny"}')"}}}},
               {"post_tool_use",
                {{{"tool", "write_file"},
                  {"command", "printf '%s|%s|%s' \"$TOOL_INPUT\" \"$TOOL_ERROR\" \"$TOOL_NAME\" > " + seen}}}}});
  TurnToolContext turn;
  turn.turn_binding = process_agent_db().begin_turn();
  const ToolCall call{"w", "write_file", {{"path", work / "asked.txt"}, {"content", "asked"}}};
  auto outcome = run_round({call}, turn);
  EXPECT_FALSE(outcome.results[0].first.is_error) << outcome.results[0].first.content;
  // The result stays paired with the call as the model made it, not with the replaced input.
  EXPECT_EQ(outcome.results[0].second, call);
  EXPECT_EQ(read(moved), "moved");
  EXPECT_FALSE(std::filesystem::exists(work / "asked.txt"));
  // The post-hook is given the replacement as compact JSON, followed by the error flag and the
  // tool name, so "false" here means that the write succeeded.
  EXPECT_EQ(read(seen), vorlith_core::json::dump_compact(replacement) + "|false|write_file");
  auto records = turn.turn_binding->pending_tool_calls();
  ASSERT_EQ(records.size(), 1u);
  // The record keeps the arguments that the model sent, here asked.txt, even though another file
  // was written.
  EXPECT_EQ(records[0].args_json, vorlith_core::json::dump_compact(call.input));
}

TEST_F(ToolRound, ReadOnlyBatchHooksDenyAndTransformToo) {
  const auto a = file("a.txt", "aaa\n");
  const auto b = file("b.txt", "bbb\n");
  // One call of the batch is denied while the other is sent from a.txt to b.txt. The content "bbb"
  // below can only come from the replaced path.
  write_hooks({{"pre_tool_use",
                {{{"tool", "list_directory"}, {"command", R"(echo '{"action":"deny","reason":"hidden"}')"}},
                 {{"tool", "read_file"},
                  {"command", "echo '" +
                                  nlohmann::json{{"action", "transform"}, {"input", {{"path", b}}}}.dump() + "'"}}}}});
  // No turn binding is set here, so the round has to work without a place for its records.
  TurnToolContext turn;
  auto outcome = run_round({{"1", "list_directory", {{"path", work.path().string()}}}, {"2", "read_file", {{"path", a}}}},
                           turn);
  EXPECT_EQ(outcome.results[0].first, (ToolResult{"1", "Blocked by hook: hidden", true}));
  EXPECT_EQ(nlohmann::json::parse(outcome.results[1].first.content)["content"], "bbb");
}

TEST_F(ToolRound, AnActionErrorPassesUnchanged) {
  // get_workspace_context is an action: without a front end and a snapshot
  // it fails, and the failure passes the dispatcher unchanged.
  TurnToolContext turn;
  auto outcome = run_round({{"2", "get_workspace_context", nlohmann::json::object()}}, turn);
  EXPECT_EQ(outcome.results[0].first, (ToolResult{"2", "Workspace context not available", true}));
}

TEST(ToolRoundBatch, AThrowingTaskFailsOnlyItsOwnCall) {
  std::vector<BlockingTask> tasks;
  tasks.push_back({"1", [] { return ToolResult{"1", "one", false}; }});
  // The exception's text takes the place of {} in the message given to run_blocking_batch, which
  // yields "Internal error: boom" under this task's own call id.
  tasks.push_back({"2", []() -> ToolResult { throw std::runtime_error("boom"); }});
  tasks.push_back({"3", [] { return ToolResult{"3", "three", false}; }});
  boost::asio::io_context io;
  std::vector<ToolResult> results;
  // The handler ignores the exception pointer. If an exception did leave the batch, the results
  // would not match the three expected ones and the comparison would fail. That comparison also
  // fixes their order as the order of the tasks.
  boost::asio::co_spawn(io, run_blocking_batch(std::move(tasks), "Internal error: {}"),
                        [&](std::exception_ptr, std::vector<ToolResult> r) { results = std::move(r); });
  io.run();
  EXPECT_EQ(results, (std::vector<ToolResult>{{"1", "one", false}, {"2", "Internal error: boom", true},
                                              {"3", "three", false}}));
}

// A read-only call whose pre-hook blocks on a FIFO until the test writes to
// it. Once the hook has started the turn is cancelled: the round comes back
// while the hook still blocks (the FIFO still has its reader), runs no call
// after the batch and records nothing.
TEST_F(ToolRound, ACancelledRoundStopsWaitingForItsBlockedReadOnlyCalls) {
  const std::string gate = root / "gate";
  const std::string started = root / "started";
  // Opening a FIFO for reading blocks until someone opens it for writing, so the hook stays stuck
  // for as long as the test likes.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  write_hooks({{"pre_tool_use",
                {{{"tool", "read_file"},
                  {"command", "touch '" + started + "'; read line < '" + gate + "'; echo '{\"action\":\"allow\"}'"}}}}});
  const auto a = file("a.txt");
  const std::vector<ToolCall> calls = {{"1", "read_file", {{"path", a}}},
                                       {"2", "write_file", {{"path", root / "b.txt"}, {"content", "late"}}}};
  TurnToolContext turn;
  turn.turn_binding = process_agent_db().begin_turn();
  // The flag is set before the round starts and shared with it; the test thread flips it later
  // through the same pointer.
  turn.cancel_flag = std::make_shared<std::atomic<bool>>(false);
  // The round blocks the thread it runs on, so it gets its own and leaves this one free to cancel
  // it.
  auto round = std::async(std::launch::async, [&] { return run_round(calls, turn); });
  // Cancelling before this mark would test a batch that never started, which is a different case.
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return std::filesystem::exists(started); }));
  turn.cancel_flag->store(true);
  // The answer is kept and checked later. Returning from here would leave the hook blocked on its
  // FIFO with nobody to release it.
  const bool answered = round.wait_for(vorlith_testkit::kLongWait) == std::future_status::ready;
  // Whatever happened, the hook is let go before the checks.
  // The hook marks its start before it opens the FIFO, so on a busy
  // machine its reader may come a moment after the mark.
  vorlith_platform::UniqueFd writer;
  const bool hook_still_waiting = vorlith_testkit::wait_until([&] {
    // A non-blocking open for writing fails while the FIFO has no reader. It succeeds once the
    // hook is at its read, which proves that the hook was still waiting after the round had been
    // given its time to return.
    writer.reset(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return static_cast<bool>(writer);
  });
  if (writer) {
    // The newline completes the line that the hook's read waits for, so the script goes on to
    // print its allow.
    EXPECT_EQ(::write(writer.get(), "go\n", 3), 3);
  }
  writer.reset();
  auto outcome = round.get();
  // The abandoned call goes on in the background after the round has returned. It has to end
  // before the checks, so that a late record or write would be seen, and before the temporary
  // directories are removed.
  ASSERT_TRUE(vorlith_agent::background::wait_idle(vorlith_testkit::kLongWait));

  EXPECT_TRUE(answered);
  EXPECT_TRUE(hook_still_waiting);
  EXPECT_TRUE(outcome.cancelled);
  // Even the read that had started gives no result: a cancelled round hands back none at all.
  EXPECT_TRUE(outcome.results.empty());
  EXPECT_FALSE(std::filesystem::exists(root / "b.txt"));
  EXPECT_TRUE(turn.turn_binding->pending_tool_calls().empty());
}

TEST_F(ToolRound, ACancelledTurnStartsNoReadOnlyCall) {
  const std::string ran = root / "ran";
  write_hooks({{"pre_tool_use", {{{"tool", "read_file"}, {"command", "touch '" + ran + "'"}}}}});
  TurnToolContext turn;
  // The flag is already true when the round begins, unlike in the test above, where it changes in
  // mid-batch.
  turn.cancel_flag = std::make_shared<std::atomic<bool>>(true);
  auto outcome = run_round({{"1", "read_file", {{"path", file("a.txt")}}}}, turn);
  // Waiting first gives a wrongly started hook time to leave its mark, so the check below cannot
  // pass merely by being early.
  ASSERT_TRUE(vorlith_agent::background::wait_idle(vorlith_testkit::kLongWait));
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_FALSE(std::filesystem::exists(ran));
}

// A task that never looks at the flag: the cancelled await resumes anyway,
// and the task finishes later on its own.
TEST(ToolRoundBatch, ACancelledAwaitResumesWhileItsTaskStillRuns) {
  // The task can outlive the await that started it, so it holds its own share of this promise and
  // its own copy of the release future.
  auto entered = std::make_shared<std::promise<void>>();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<BlockingTask> tasks;
  tasks.push_back({"1", [entered, released] {
                     entered->set_value();
                     released.wait();
                     return ToolResult{"1", "late", false};
                   }});
  auto task_entered = entered->get_future();
  std::atomic<bool> flag{false};
  boost::asio::io_context io;
  // The outer optional tells whether the completion handler ran at all; the inner one is empty
  // when the await was cancelled and holds the results otherwise.
  std::optional<std::optional<std::vector<ToolResult>>> outcome;
  boost::asio::co_spawn(io, vorlith_providers::race_cancel(run_blocking_batch(std::move(tasks), "Internal error: {}"), &flag),
                        [&](std::exception_ptr, std::optional<std::vector<ToolResult>> r) { outcome = std::move(r); });
  // The io_context runs on another thread, so that this one can set the flag while the await is
  // pending.
  auto running = std::async(std::launch::async, [&] { io.run(); });
  ASSERT_EQ(task_entered.wait_for(vorlith_testkit::kLongWait), std::future_status::ready);
  flag = true;
  // io.run() can return here only if the await has resumed, because the task is still blocked: its
  // release comes one line later.
  const bool resumed = running.wait_for(vorlith_testkit::kLongWait) == std::future_status::ready;
  release.set_value();
  running.get();
  // Lets the released task finish before the test ends, so that it does not run on into the next
  // one.
  ASSERT_TRUE(vorlith_agent::background::wait_idle(vorlith_testkit::kLongWait));
  EXPECT_TRUE(resumed);
  ASSERT_TRUE(outcome);
  // The task's own result, "late", came after the cancellation and is not delivered.
  EXPECT_FALSE(*outcome);
}

// The stored record's cuts, on inputs built to sit at their edges.
TEST(ToolCallRecords, ArgumentsAndResultsAreCutWithinTheirCaps) {
  // Builds an input whose compact dump has exactly the given size, as long as nothing in it needs
  // escaping. Whole units are added while they fit, then "a" fills the rest. For 4097 bytes and
  // "é", 2044 units make 4088 bytes, one "a" brings the text to 4089, and the 8 bytes around it
  // give 4097.
  auto input_of_size = [](std::size_t bytes, std::string_view unit) {
    std::string text;
    while (text.size() + 8 + unit.size() <= bytes) text += unit;  // {"p":""} is 8 bytes
    text.append(bytes - 8 - text.size(), 'a');
    return nlohmann::json{{"p", text}};
  };
  const ToolResult ok{"c", "done", false};
  // The cap includes its last byte: a dump of 4096 bytes is stored unchanged, without the wrapper
  // object tested below.
  auto whole = input_of_size(4096, "a");
  ASSERT_EQ(vorlith_core::json::dump_compact(whole).size(), 4096u);
  EXPECT_EQ(make_tool_call_record({"c", "t", whole}, ok, 1, 100).args_json, vorlith_core::json::dump_compact(whole));

  // The units take one, two and three bytes, so a cut by bytes can fall inside a character. The
  // quote takes one byte in the value but two in the dump.
  for (std::string_view unit : {"a", "é", "€", "\""}) {
    SCOPED_TRACE(std::string(unit));
    auto input = input_of_size(unit == "\"" ? 4098 : 4097, unit);
    const std::string text = vorlith_core::json::dump_compact(input);
    ASSERT_GE(text.size(), 4097u);
    auto record = make_tool_call_record({"c", "t", input}, ok, 1, 100);
    // The cap holds for the whole stored object, with its field names and escapes, and not just
    // for the preview.
    ASSERT_LE(record.args_json.size(), 4096u);
    auto object = nlohmann::json::parse(record.args_json);
    EXPECT_EQ(object["_vorlith_truncated_arguments"], true);
    // The size is that of the full compact dump. For the quote that is 4090 quotes at two bytes
    // each plus 8, so 8188 and not 4098.
    EXPECT_EQ(object["original_bytes"], text.size());
    // The preview is a prefix of the dumped JSON text, and it is escaped once more when stored. A
    // quote, already two bytes in the dump, takes four in the record, so only about half as much
    // preview fits and the lower bound drops to 1900.
    const std::string preview = object["preview"];
    EXPECT_TRUE(text.starts_with(preview));
    EXPECT_TRUE(vorlith_core::utf8::is_valid(preview));
    // As much preview as fits: one more character would not.
    EXPECT_GT(preview.size(), unit == "\"" ? 1900u : 3900u);
    EXPECT_TRUE(record.args_json.starts_with(R"({"_vorlith_truncated_arguments":true,"original_bytes":)"));
  }

  std::string long_result(4094, 'r');
  long_result += "é€";  // 4,099 bytes: the cut falls inside the euro sign
  auto cut = make_tool_call_record({"c", "t", nlohmann::json::object()}, {"c", long_result, false}, 1, 100);
  // The "é" ends exactly at byte 4096 and is kept, while the euro sign is dropped whole. The
  // ellipsis is added on top of the cap, so the stored text is longer than 4096 bytes.
  EXPECT_EQ(cut.result_inline, std::string(4094, 'r') + "é…");
  std::string five_thousand(5000, 'x');
  EXPECT_EQ(make_tool_call_record({"c", "t", {}}, {"c", five_thousand, false}, 1, 100).result_inline,
            std::string(4096, 'x') + "…");
  // Exactly 4096 bytes are not cut, so no ellipsis is added.
  EXPECT_EQ(make_tool_call_record({"c", "t", {}}, {"c", std::string(4096, 'y'), false}, 1, 100).result_inline,
            std::string(4096, 'y'));

  std::string first_line;
  // Each "ä" is two bytes, so this line has 600 bytes. The error kind keeps the first 240 of them,
  // which are 120 whole characters.
  for (int i = 0; i < 300; ++i) first_line += "ä";
  auto failed = make_tool_call_record({"c", "t", {}}, {"c", first_line + "\r\nmore", true}, 7, 100);
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.error_kind, first_line.substr(0, 240));
  EXPECT_EQ(failed.latency_ms, 7);
  // The end is worked out from the two numbers passed in: start 100 plus latency 7.
  EXPECT_EQ(failed.ended_at, 107);
  // An empty error leaves both texts unset rather than storing empty strings; the status alone
  // tells that the call failed.
  auto empty_error = make_tool_call_record({"c", "t", {}}, {"c", "", true}, 0, 100);
  EXPECT_EQ(empty_error.status, "error");
  EXPECT_FALSE(empty_error.error_kind);
  EXPECT_FALSE(empty_error.result_inline);
  auto success = make_tool_call_record({"c", "t", {}}, {"c", "fine\nok", false}, 0, 100);
  EXPECT_EQ(success.status, "ok");
  // An error kind belongs to failed calls, so the first line of a successful result is not taken
  // for one.
  EXPECT_FALSE(success.error_kind);
}

}  // namespace
}  // namespace vorlith_agent::runtime::agent_loop
