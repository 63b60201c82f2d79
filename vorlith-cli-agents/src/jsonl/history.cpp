// The bounded session history reader. One descriptor serves the whole read:
// its status gives the length that bounds the read (bytes the agent appends
// meanwhile are left for the next read), and positioned reads take the byte
// before a pin and the scanned bytes, so the file is read once, from where
// it was identified.
#include "vorlith_cli_agents/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_cli_agents::history {
namespace {

using vorlith_platform::UniqueFd;
using Json = nlohmann::json;

// Appends as much of `text` as fits in kMaxTurnTextBytes in all, after a
// newline when `out` already holds some (but not all) of its room. True
// when bytes were dropped.
bool append_capped(std::string& out, std::string_view text, bool newline_first) {
  if (newline_first && !out.empty() && out.size() < kMaxTurnTextBytes) out.push_back('\n');
  // The newline above already counts against the cap. Taking the minimum keeps the subtraction
  // from wrapping if `out` is longer than the cap.
  std::size_t room = kMaxTurnTextBytes - std::min(out.size(), kMaxTurnTextBytes);
  std::size_t take = vorlith_core::utf8::prefix_within_bytes(text, room).size();
  out.append(text.substr(0, take));
  return take < text.size();
}

// Answers null for a missing key and for a value that is not an object, so callers need no type
// test first. The pointer refers into `value` and is good only while that document lives.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string_view> text_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  // get_ref gives the string stored in the document, not a copy, so the view stays good as long as
  // the record does.
  return std::string_view(m->get_ref<const std::string&>());
}

struct ContentText {
  std::string text;
  bool cut = false;
};

// The text of a message's content: a string, or the "text" of the blocks
// whose type is one of `types`, one per line.
ContentText extract_content_text(const Json* content, std::initializer_list<std::string_view> types) {
  ContentText out;
  if (!content) return out;
  if (content->is_string()) {
    out.cut = append_capped(out.text, content->get_ref<const std::string&>(), false);
    return out;
  }
  if (!content->is_array()) return out;
  for (const Json& block : *content) {
    auto type = text_member(block, "type");
    auto text = text_member(block, "text");
    // Blocks of other types, and those without string "type" and "text" members, are skipped
    // without being counted as malformed.
    if (!type || !text || std::find(types.begin(), types.end(), *type) == types.end()) continue;
    if (append_capped(out.text, *text, true)) out.cut = true;
  }
  return out;
}

std::uint32_t count_tool_use_blocks(const Json* content) {
  std::uint32_t n = 0;
  if (!content || !content->is_array()) return n;
  for (const Json& block : *content) {
    if (text_member(block, "type") == "tool_use" && n < UINT32_MAX) ++n;
  }
  return n;
}

// Holds the newest `limit` turns, joining consecutive assistant messages into one turn.
// `truncated` records both dropped turns and cut text, and is not reset.
struct TurnBuffer {
  explicit TurnBuffer(std::size_t limit) : limit(limit) {}
  std::size_t limit;
  std::deque<HistoryTurn> turns;
  bool truncated = false;
  bool last_was_assistant = false;

  void push(std::string_view role, std::string_view text, std::uint32_t tool_calls) {
    // A blank message without tool calls leaves no trace: it does not even change
    // last_was_assistant, so it does not split a run of assistant messages.
    if (tool_calls == 0 && vorlith_core::utf8::trim_white_space(text).empty()) return;
    const bool assistant = role == "assistant";
    // Opens a new turn unless this continues an assistant run: user "q", assistant "a", assistant
    // "b" gives two turns, the second with the text "a\nb".
    if (!(assistant && last_was_assistant && !turns.empty())) {
      turns.push_back(HistoryTurn{std::string(role), {}, 0});
      // The oldest turn goes, not the new one. The reader refuses a limit of 0, so turns.back()
      // below still names the turn just pushed.
      if (turns.size() > limit) {
        turns.pop_front();
        truncated = true;
      }
    }
    HistoryTurn& turn = turns.back();
    if (!text.empty() && append_capped(turn.text, text, true)) truncated = true;
    // The sum is taken in 64 bits so that it can be clamped to the 32-bit maximum instead of
    // wrapping.
    std::uint64_t calls = std::uint64_t{turn.tool_calls} + tool_calls;
    turn.tool_calls = static_cast<std::uint32_t>(std::min<std::uint64_t>(calls, UINT32_MAX));
    last_was_assistant = assistant;
  }
};

// A Codex log is gathered into three separate buffers by record form, and the reader returns just
// one of them, so a message present in two forms is not shown twice. Claude records use `main`
// alone.
struct Buffers {
  explicit Buffers(std::size_t limit) : main(limit), response(limit), event(limit) {}
  TurnBuffer main;
  TurnBuffer response;
  TurnBuffer event;
  std::uint64_t malformed = 0;
  bool completed_taken = false;
  std::set<std::tuple<std::string, std::string, std::string>> seen_items;
};

void apply_claude(const Json& record, TurnBuffer& buffer) {
  auto type = text_member(record, "type");
  if (type != "user" && type != "assistant") return;
  // A user record ends the assistant run here, because push() returns early when the record has no
  // text. Without this line the assistant messages on both sides of it would merge.
  if (*type == "user") buffer.last_was_assistant = false;
  const Json* message = member(record, "message");
  const Json* content = message ? member(*message, "content") : nullptr;
  ContentText text = extract_content_text(content, {"text"});
  if (text.cut) buffer.truncated = true;
  std::uint32_t calls = *type == "assistant" ? count_tool_use_blocks(content) : 0;
  buffer.push(*type, text.text, calls);
}

constexpr std::string_view kCompletedItemTypes[] = {
    "UserMessage", "AgentMessage",     "McpToolCall",         "DynamicToolCall", "ImageGeneration",
    "CommandExecution", "CollabAgentToolCall", "WebSearch", "ImageView", "FileChange"};

std::string compact_or_null(const Json* value) {
  return value ? vorlith_core::json::dump_compact(*value) : std::string("null");
}

void apply_completed_item(const Json& payload, Buffers& b) {
  const Json* item = member(payload, "item");
  if (!item) return;
  auto type = text_member(*item, "type");
  if (!type || std::find(std::begin(kCompletedItemTypes), std::end(kCompletedItemTypes), *type) ==
                   std::end(kCompletedItemTypes))
    return;
  auto id = text_member(*item, "id");
  // An item of a wanted type without a string id cannot be told from a repeat, so it is counted as
  // malformed and dropped.
  if (!id) {
    ++b.malformed;
    return;
  }
  auto key = std::make_tuple(compact_or_null(member(payload, "thread_id")), compact_or_null(member(payload, "turn_id")),
                             std::string(*id));
  // The first item with a given thread, turn and id wins; later copies are ignored, so a repeated
  // tool call is not counted twice.
  if (!b.seen_items.insert(std::move(key)).second) return;
  if (*type == "UserMessage" || *type == "AgentMessage") {
    if (*type == "AgentMessage" && text_member(*item, "phase") == "analysis") return;
    ContentText text = extract_content_text(member(*item, "content"), {"Text", "text"});
    if (text.cut) b.main.truncated = true;
    b.main.push(*type == "UserMessage" ? "user" : "assistant", text.text, 0);
    // Set for messages and not for tool items: a log whose completed items are all tool calls
    // still falls back to the other record forms.
    b.completed_taken = true;
    return;
  }
  // The remaining types are counted as one tool call each, with no text, and join the assistant
  // turn in progress or start one.
  b.main.push("assistant", "", 1);
}

// Sorts a record into a buffer by its outer type, then by the payload's type. Unknown combinations
// are passed over and are not counted as malformed; messages marked "analysis" are left out.
void apply_codex(const Json& record, Buffers& b) {
  auto type = text_member(record, "type");
  const Json* payload = member(record, "payload");
  if (!type || !payload) return;
  auto payload_type = text_member(*payload, "type");
  if (*type == "event_msg") {
    if (payload_type == "item_completed") return apply_completed_item(*payload, b);
    if (payload_type != "agent_message" && payload_type != "user_message") return;
    if (text_member(*payload, "phase") == "analysis") return;
    auto message = text_member(*payload, "message");
    if (!message) return;
    b.event.push(*payload_type == "user_message" ? "user" : "assistant", *message, 0);
    return;
  }
  if (*type != "response_item") return;
  if (payload_type == "message") {
    auto role = text_member(*payload, "role");
    if (role != "assistant" && role != "user") return;
    if (text_member(*payload, "channel") == "analysis" || text_member(*payload, "phase") == "analysis") return;
    ContentText text = extract_content_text(member(*payload, "content"), {"input_text", "output_text"});
    if (text.cut) b.response.truncated = true;
    b.response.push(*role, text.text, 0);
  } else if (payload_type == "function_call" || payload_type == "custom_tool_call") {
    b.response.push("assistant", "", 1);
  }
}

std::string os_error_text(int err) { return vorlith_platform::describe_os_error(std::error_code(err, std::system_category())); }

// Positioned reads of exactly `count` bytes from `offset`, fewer only at
// the end of the file.
std::expected<std::string, std::string> pread_bytes(int fd, std::uint64_t offset, std::size_t count) {
  // A read may return fewer bytes than asked, so the loop continues at offset + have until the
  // count is met or a read gives 0, the end of the file. The buffer is then shortened to what
  // arrived.
  std::string out(count, '\0');
  std::size_t have = 0;
  while (have < count) {
    ssize_t n = vorlith_platform::retry_eintr(
        [&] { return ::pread(fd, out.data() + have, count - have, static_cast<off_t>(offset + have)); });
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

// Drops the oldest turns, then halves a lone turn's text, until the turns
// render in at most kMaxHistoryJsonBytes. True when anything was removed.
bool apply_result_cap(std::vector<HistoryTurn>& turns) {
  std::vector<std::size_t> sizes;
  // Counts two brackets, the turns and the commas between them: turns of 10, 20 and 30 bytes make
  // 2 + 60 + 2 = 64. Dropping the first takes away 10 and one comma, leaving 53.
  std::size_t total = 2;
  for (const auto& t : turns) {
    sizes.push_back(vorlith_core::record::to_text(t).size());
    total += sizes.back();
  }
  if (!turns.empty()) total += turns.size() - 1;
  std::size_t first = 0;
  bool removed = false;
  while (total > kMaxHistoryJsonBytes && turns.size() - first > 1) {
    total -= sizes[first] + 1;
    ++first;
    removed = true;
  }
  turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(first));
  // The size is measured again after each halving, because escaping makes the rendered length
  // differ from the text's length.
  while (total > kMaxHistoryJsonBytes && turns.size() == 1) {
    std::string& text = turns.front().text;
    text.resize(vorlith_core::utf8::prefix_within_bytes(text, text.size() / 2).size());
    total = 2 + vorlith_core::record::to_text(turns.front()).size();
    removed = true;
  }
  return removed;
}

}  // namespace

std::string write_turns_json(const std::vector<HistoryTurn>& turns) { return vorlith_core::record::to_text(turns); }

std::expected<SessionHistory, std::string> read_session_history(const std::string& path, jsonl::AgentKind kind,
                                                                std::size_t limit, std::optional<TranscriptPin> pin) {
  if (limit == 0 || limit > kMaxHistoryMessages || (kind != jsonl::AgentKind::Claude && kind != jsonl::AgentKind::Codex))
    return std::unexpected(std::string("Unsupported history provider or invalid message limit"));
  // Not waiting in open: a FIFO at the path is refused below, not waited on.
  UniqueFd fd(path.find('\0') == std::string::npos
                  ? vorlith_platform::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); })
                  : (errno = EINVAL, -1));
  // errno comes from the failed open, or is the EINVAL set above for a path that contains a NUL
  // byte.
  if (!fd) return std::unexpected("Cannot open exact session history: " + os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Session history must be a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::uint64_t start = 0;
  bool skip_first_line = false;
  if (!pin) {
    if (size > kHistoryScanBytes) {
      // This offset can fall inside a line, so everything up to the first newline is discarded.
      start = size - kHistoryScanBytes;
      skip_first_line = true;
    }
  } else {
    struct stat pinned {};
    if (::fstat(pin->file, &pinned) != 0) return std::unexpected(os_error_text(errno));
    // Device and inode together identify a file. The pin's descriptor is only inspected here, not
    // read or closed.
    if (pinned.st_dev != st.st_dev || pinned.st_ino != st.st_ino)
      return std::unexpected(std::string("Transcript file was replaced while waiting for the answer"));
    // Testing size against the offset first keeps the subtraction from wrapping.
    if (size < pin->offset || size - pin->offset > kHistoryScanBytes)
      return std::unexpected(std::string("Transcript was truncated or the reply exceeds the bounded scan"));
    start = pin->offset;
    if (start != 0) {
      auto before = pread_bytes(fd.get(), start - 1, 1);
      if (!before) return std::unexpected(before.error());
      if (before->empty()) return std::unexpected(std::string("failed to fill whole buffer"));
      // Unless the byte before the pin is a newline, the pin falls inside a line, and the rest of
      // that line is skipped.
      skip_first_line = before->front() != '\n';
    }
  }
  auto bytes = pread_bytes(fd.get(), start, static_cast<std::size_t>(size - start));
  if (!bytes) return std::unexpected(bytes.error());
  fd.reset();

  SessionHistory out;
  out.scan_bytes = bytes->size();
  out.scan_truncated = start != 0;
  out.incomplete_line = !bytes->empty() && bytes->back() != '\n';
  std::string_view region(*bytes);
  if (skip_first_line) {
    auto nl = region.find('\n');
    region = nl == std::string_view::npos ? std::string_view() : region.substr(nl + 1);
  }
  // Drops an unfinished last line, so "a\nb" becomes "a\n". The region is now empty or ends in a
  // newline, which is why the loop below can use `nl` without testing for npos.
  auto last_nl = region.rfind('\n');
  region = last_nl == std::string_view::npos ? std::string_view() : region.substr(0, last_nl + 1);

  Buffers b(limit);
  while (!region.empty()) {
    auto nl = region.find('\n');
    std::string_view line = region.substr(0, nl);
    region.remove_prefix(nl + 1);
    if (line.empty()) continue;
    Json record = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (record.is_discarded()) {
      ++b.malformed;
      continue;
    }
    if (kind == jsonl::AgentKind::Claude) apply_claude(record, b.main);
    else apply_codex(record, b);
  }

  // For Codex, completed items win over response items, and event messages are used when neither
  // of those gave anything.
  TurnBuffer* picked = &b.main;
  if (kind == jsonl::AgentKind::Claude) out.source = "claude_jsonl";
  else if (b.completed_taken) out.source = "codex_completed_items";
  else if (!b.response.turns.empty()) {
    out.source = "codex_response_items";
    picked = &b.response;
  } else {
    out.source = "codex_event_messages";
    picked = &b.event;
  }
  out.turns.assign(std::make_move_iterator(picked->turns.begin()), std::make_move_iterator(picked->turns.end()));
  bool capped = apply_result_cap(out.turns);
  out.turns_returned = out.turns.size();
  out.malformed_records = b.malformed;
  // Joins the cuts made while collecting the chosen buffer with those of the final size cap; cuts
  // in the other buffers are not reported.
  out.content_truncated = picked->truncated || capped;
  return out;
}

}  // namespace vorlith_cli_agents::history
