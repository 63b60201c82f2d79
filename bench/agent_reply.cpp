// The reply to a delegated question, correlated from the agent's transcript,
// beside the session history read it is made of, in one run with the sides
// alternating and medians reported. Both read the same 4 MiB written past
// the reply boundary, through the same pinned descriptor:
// - a Codex turn of 4 MiB (tool calls with their outputs, then the answer),
//   whose reply is returned (target: within 1.2x);
// - a Claude answer of 4 MiB of text, which the history reader cuts and the
//   correlation therefore refuses (same target).
// Prints one JSON line per measurement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_support.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_agent/tools/builtin/agent/reply.hpp"
#include "vorlith_cli_agents/history.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace agent = vorlith_agent::tools::builtin::agent;
namespace history = vorlith_cli_agents::history;
using bench_support::alternate;
using bench_support::Sides;
using bench_support::timed_ms;
using nlohmann::json;
using vorlith_cli_agents::jsonl::AgentKind;

constexpr int kRounds = 21;
// What is written past the boundary: as close to the reader's bound as a
// whole number of records allows.
constexpr std::size_t kReplyBytes = history::kHistoryScanBytes - 65'536;

volatile std::size_t g_sink = 0;
void sink(std::size_t v) { g_sink = g_sink + v; }

using bench_support::fail;

bool report(const char* measure, const char* baseline, Sides sides, double target, std::size_t bytes) {
  const bool met = bench_support::report_ratio_ms(
      measure, baseline, sides, target, bench_support::field("reply_bytes", static_cast<double>(bytes), "%.0f"));
  std::fflush(stdout);
  return met;
}

std::string line(const json& record) { return record.dump() + "\n"; }

// A transcript with an earlier exchange, the boundary taken after it, and
// `reply` appended past the boundary. Returns the bytes appended.
struct Asked {
  std::string path;
  vorlith_platform::UniqueFd pin;
  agent::ReplyBoundary boundary;
  std::size_t reply_bytes = 0;
};

Asked ask(const stdfs::path& dir, const char* name, const std::string& earlier, const std::string& reply) {
  Asked out;
  out.path = (dir / name).string();
  std::ofstream(out.path, std::ios::binary) << earlier;
  auto fd = agent::open_transcript(out.path);
  if (!fd) fail(fd.error());
  out.pin = std::move(*fd);
  struct stat st {};
  if (::fstat(out.pin.get(), &st) != 0) fail("fstat");
  out.boundary = agent::ReplyBoundary{static_cast<std::uint64_t>(st.st_size), out.pin.get()};
  std::ofstream(out.path, std::ios::binary | std::ios::app) << reply;
  out.reply_bytes = reply.size();
  return out;
}

Sides measure(const Asked& asked, AgentKind kind) {
  auto ours = [&] {
    return timed_ms([&] {
      auto reply = agent::correlate_reply(asked.path, kind, asked.boundary, "q");
      sink(reply ? (*reply ? (*reply)->size() : 1) : reply.error().size());
    });
  };
  auto baseline = [&] {
    return timed_ms([&] {
      auto h = history::read_session_history(asked.path, kind, history::kMaxHistoryMessages, asked.boundary);
      sink(h ? h->turns.size() : 0);
    });
  };
  return alternate(kRounds, ours, baseline, 2);
}

bool codex_tool_run(const stdfs::path& dir) {
  auto event = [](const char* type, const char* message) {
    return line({{"type", "event_msg"}, {"payload", {{"type", type}, {"message", message}}}});
  };
  auto item = [](const char* role, const char* text) {
    return line({{"type", "response_item"},
                 {"payload",
                  {{"type", "message"},
                   {"role", role},
                   {"content", json::array({{{"type", role[0] == 'u' ? "input_text" : "output_text"}, {"text", text}}})}}}});
  };
  const std::string earlier = item("user", "q") + item("assistant", "earlier answer") + event("task_complete", "");
  const std::string answer = item("assistant", "final answer") + event("task_complete", "");
  std::string reply = item("user", "q");
  for (int i = 0;; ++i) {
    std::string id("c");
    id += std::to_string(i);
    const std::string call = line({{"type", "response_item"},
                                   {"payload",
                                    {{"type", "function_call"},
                                     {"name", "shell"},
                                     {"call_id", id},
                                     {"arguments", R"({"command":["cat","big.txt"]})"}}}});
    const std::string output = line({{"type", "response_item"},
                                     {"payload",
                                      {{"type", "function_call_output"},
                                       {"call_id", id},
                                       {"output", std::string(64'000, static_cast<char>('a' + i % 26))}}}});
    if (reply.size() + call.size() + output.size() + answer.size() > kReplyBytes) break;
    reply += call + output;
  }
  reply += answer;
  Asked asked = ask(dir, "codex.jsonl", earlier, reply);
  auto check = agent::correlate_reply(asked.path, AgentKind::Codex, asked.boundary, "q");
  if (!check || *check != std::optional<std::string>("final answer"))
    fail("the Codex reply was not correlated: " + (check ? check->value_or("none") : check.error()));
  return report("correlate_reply_4mib_codex_tool_run", "read_session_history_pinned",
                measure(asked, AgentKind::Codex), 1.2, asked.reply_bytes);
}

bool claude_text(const stdfs::path& dir) {
  auto record = [](const char* type, const std::string& text) {
    return line({{"type", type}, {"message", {{"role", type}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}});
  };
  const std::string earlier = record("user", "q") + record("assistant", "earlier answer");
  std::string reply = record("user", "q");
  for (int i = 0;; ++i) {
    const std::string part = record("assistant", std::string(16'000, static_cast<char>('a' + i % 26)));
    if (reply.size() + part.size() > kReplyBytes) break;
    reply += part;
  }
  Asked asked = ask(dir, "claude.jsonl", earlier, reply);
  auto check = agent::correlate_reply(asked.path, AgentKind::Claude, asked.boundary, "q");
  if (check || check.error() != agent::kIncompleteTurnsText)
    fail("the cut Claude reply was not refused: " + (check ? check->value_or("none") : check.error()));
  return report("correlate_reply_4mib_claude_text_refused", "read_session_history_pinned",
                measure(asked, AgentKind::Claude), 1.2, asked.reply_bytes);
}

}  // namespace

int main() {
  vorlith_testkit::TempDir dir("vorlith-bench-reply");
  bool met = codex_tool_run(dir.path());
  met = claude_text(dir.path()) && met;
  return met ? 0 : 1;
}
