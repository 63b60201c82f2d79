// What one transcript record adds to the scan state, and the three
// last-reply readers built on it.
#include "vorlith_build/seams.hpp"
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "jsonl/outside_program.hpp"
#include "jsonl/transcript_cache.hpp"
#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_cli_agents::jsonl {
namespace {

constexpr std::string_view kLog = "vorlith_agent::jsonl";

// A member of the kind the rule needs; anything else counts as absent.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}
const std::string* string_member(const nlohmann::json& value, std::string_view key) {
  auto* found = member(value, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}
const nlohmann::json* object_member(const nlohmann::json& value, std::string_view key) {
  auto* found = member(value, key);
  return found && found->is_object() ? found : nullptr;
}
const nlohmann::json* array_member(const nlohmann::json& value, std::string_view key) {
  auto* found = member(value, key);
  return found && found->is_array() ? found : nullptr;
}
bool string_is(const nlohmann::json& value, std::string_view key, std::string_view expected) {
  auto* found = string_member(value, key);
  return found && *found == expected;
}

bool is_blank(std::string_view text) { return vorlith_core::utf8::trim_white_space(text).empty(); }

// Records the agents write beside the conversation, as a record's type or
// as the type of a Codex event or item: hook and tool progress, hook
// summaries and turn timings, the queue of prompts typed meanwhile, token
// counts, turn settings, compaction and undo snapshots. They come after a
// turn's last reply and between the parts of one, so they neither decide
// the state nor end a reply.
bool is_side_record(std::string_view type) {
  return type == "progress" || type == "system" || type == "queue-operation" || type == "token_count" ||
         type == "turn_context" || type == "compacted" || type == "ghost_snapshot";
}

bool asks_for_tool(const nlohmann::json& record) {
  auto* message = member(record, "message");
  auto* content = message ? array_member(*message, "content") : nullptr;
  if (!content) return false;
  for (const auto& element : *content)
    if (string_is(element, "type", "tool_use")) return true;
  return false;
}

void set_codex_reply(TranscriptScanState& state, std::string text) {
  state.last_agent_message = std::move(text);
  state.reply_before_unphased.reset();
}

// The record's "timestamp" as Codex writes it, "2025-05-07T10:00:00.123Z"
// (UTC, the fraction optional), in Unix milliseconds; none in another form.
std::optional<std::int64_t> record_time_ms(const nlohmann::json& record) {
  auto* text = string_member(record, "timestamp");
  if (!text) return std::nullopt;
  std::string_view t = *text;
  auto number = [&](std::size_t at, std::size_t width) -> std::optional<int> {
    int value = 0;
    if (at + width > t.size()) return std::nullopt;
    auto [end, error] = std::from_chars(t.data() + at, t.data() + at + width, value);
    if (error != std::errc() || end != t.data() + at + width || t[at] == '-' || t[at] == '+') return std::nullopt;
    return value;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2), minute = number(14, 2),
       second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || t.size() < 20 || t[4] != '-' || t[7] != '-' ||
      t[10] != 'T' || t[13] != ':' || t[16] != ':' || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::int64_t millis = 0;
  std::size_t at = 19;
  if (t[at] == '.') {
    int digits = 0;
    for (++at; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at, ++digits)
      if (digits < 3) millis = millis * 10 + (t[at] - '0');
    if (digits == 0) return std::nullopt;
    for (; digits < 3; ++digits) millis *= 10;
  }
  if (at + 1 != t.size() || t[at] != 'Z') return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return ((static_cast<std::int64_t>(days) * 24 + *hour) * 60 + *minute) * 60'000 + *second * 1000 + millis;
}

// Which turn is open and which one the last completion closed. A
// completion counts only when it names the turn a start record opened
// before it: a completion line appended on its own closes nothing. The
// turn stays open after its completion, so a stretch of records applied
// again (the two readers share the state) gives the same answer.
void track_codex_turn(std::string_view event, const nlohmann::json& payload, const nlohmann::json& record,
                      TranscriptScanState& state) {
  auto* turn = string_member(payload, "turn_id");
  if (event == "task_started" || event == "turn_started") {
    state.open_turn_id = turn ? *turn : std::string();
    state.open_turn_started_ms = record_time_ms(record);
    state.closed_turn_started_ms.reset();
  } else if (event == "task_complete" || event == "turn_complete") {
    const bool closes = turn && !turn->empty() && *turn == state.open_turn_id;
    state.closed_turn_started_ms = closes ? state.open_turn_started_ms : std::nullopt;
  } else if (event == "turn_aborted") {
    state.closed_turn_started_ms.reset();
  }
}

void apply_codex_event(const nlohmann::json& record, TranscriptScanState& state) {
  auto* payload = object_member(record, "payload");
  auto* event = payload ? string_member(*payload, "type") : nullptr;
  if (!event || is_side_record(*event)) return;
  track_codex_turn(*event, *payload, record, state);
  if (!is_turn_start_event(state.last_event) || is_turn_boundary_event(*event)) state.last_event = *event;
  state.last_record_type = "event_msg";
  if (*event == "agent_message") {
    auto* phase = string_member(*payload, "phase");
    auto text = codex_message_text(record);
    if (phase && *phase != "commentary" && text) {
      set_codex_reply(state, std::move(*text));
    } else if (!phase && text && !state.items_carry_phase) {
      // Its message item, written next to it, may yet call it commentary.
      if (!state.reply_before_unphased) state.reply_before_unphased = state.last_agent_message;
      state.last_agent_message = std::move(*text);
    }
  }
  if (*event == "task_complete" || *event == "turn_complete") {
    auto* last = string_member(*payload, "last_agent_message");
    if (last && !last->empty()) set_codex_reply(state, *last);
  }
}

void apply_codex_response_item(const nlohmann::json& record, TranscriptScanState& state) {
  auto* payload = object_member(record, "payload");
  auto* item = payload ? string_member(*payload, "type") : nullptr;
  if (!item || is_side_record(*item)) return;
  const bool message = *item == "message";
  // A final answer ends the turn's work even while its start event stands.
  if ((message && string_is(*payload, "phase", "final_answer")) || !is_turn_start_event(state.last_event))
    state.last_event = fmt::format("ri_{}", *item);
  state.last_record_type = "response_item";
  if (!message || !string_is(*payload, "role", "assistant")) return;
  auto* phase = string_member(*payload, "phase");
  if (phase) state.items_carry_phase = true;
  if (phase && *phase == "commentary") {
    // Commentary is never the reply, also when its event came first.
    if (state.reply_before_unphased) set_codex_reply(state, std::move(*state.reply_before_unphased));
  } else if (auto text = codex_message_text(record)) {
    set_codex_reply(state, std::move(*text));
  } else {
    state.reply_before_unphased.reset();
  }
}

// The Claude reader's own rule: the reply is the text of the last run of
// assistant records, with long file writes counted as text.
void claude_reply_rule(std::string_view type, const nlohmann::json& record, TranscriptScanState& state) {
  if (is_side_record(type)) return;
  if (type == "user" || type == "summary" || type == "event_msg" || type == "response_item" ||
      type == "file-history-snapshot") {
    state.in_assistant_run = false;
    return;
  }
  if (type != "assistant") return;
  if (!state.in_assistant_run) state.reply_blocks.clear();
  state.in_assistant_run = true;
  auto* message = member(record, "message");
  auto* content = message ? array_member(*message, "content") : nullptr;
  if (!content) return;
  for (const auto& element : *content) {
    if (!element.is_object()) continue;
    auto* kind = string_member(element, "type");
    if (!kind) continue;
    if (*kind == "text") {
      auto* text = string_member(element, "text");
      if (text && !is_blank(*text)) state.reply_blocks.push_back(*text);
    } else if (*kind == "tool_use") {
      auto* name = string_member(element, "name");
      auto* input = object_member(element, "input");
      if (!name || (*name != "Edit" && *name != "Write") || !input) continue;
      const std::string* written = string_member(*input, "content");
      if (!written) written = string_member(*input, "new_string");
      if (written && written->size() >= 101) state.reply_blocks.push_back(*written);
    }
  }
}

std::string join(const std::vector<std::string>& blocks, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += separator;
    out += blocks[i];
  }
  return out;
}

// ---- the Amp reply cache

struct CachedAmpReply {
  std::uint64_t revision = 0;
  std::string reply;
  std::uint64_t last_used = 0;
};
struct AmpMap {
  std::map<std::filesystem::path, CachedAmpReply> entries;
  std::uint64_t clock = 0;
};
using AmpReplyCache = vorlith_core::PoisonMutex<AmpMap>;

std::unique_ptr<AmpReplyCache>& amp_cache_slot() {
  static std::unique_ptr<AmpReplyCache> cache = std::make_unique<AmpReplyCache>();
  return cache;
}

std::expected<nlohmann::json, std::string> parse_json_text(const std::string& bytes) {
  auto parsed = vorlith_core::record::from_text<nlohmann::json>(bytes);
  if (!parsed) return std::unexpected(parsed.error().display());
  return std::move(*parsed);
}

}  // namespace

bool is_turn_start_event(std::string_view event) {
  return event == "task_started" || event == "turn_started" || event == "user_message";
}

bool is_turn_boundary_event(std::string_view event) {
  return is_turn_start_event(event) || event == "task_complete" || event == "turn_complete" ||
         event == "turn_aborted" || event == "error";
}

void apply_transcript_record(std::string_view type, const nlohmann::json& record, TranscriptScanState& state) {
  if (type.empty()) return;
  state.has_typed_records = true;
  if (is_side_record(type)) return;
  if (type == "user") {
    state.last_record_type = "user";
    state.tool_use_pending = false;
  } else if (type == "summary" || type == "file-history-snapshot") {
    state.last_record_type = "idle-marker";
    state.tool_use_pending = false;
  } else if (type == "assistant") {
    state.last_record_type = "assistant";
    state.tool_use_pending = asks_for_tool(record);
  } else if (type == "event_msg") {
    apply_codex_event(record, state);
  } else if (type == "response_item") {
    apply_codex_response_item(record, state);
  }
}

std::optional<std::string> codex_message_text(const nlohmann::json& record) {
  auto* payload = object_member(record, "payload");
  if (!payload) return std::nullopt;
  if (auto* message = string_member(*payload, "message"); message && !message->empty()) return *message;
  auto* content = array_member(*payload, "content");
  if (!content) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& element : *content) {
    if (!string_is(element, "type", "text") && !string_is(element, "type", "output_text")) continue;
    if (auto* text = string_member(element, "text")) parts.push_back(*text);
  }
  if (parts.empty()) return std::nullopt;
  return join(parts, "\n");
}

std::expected<std::string, std::string> read_claude_last_response(const std::filesystem::path& path) {
  const std::string shown = path.string();
  detail::PassHooks hooks;
  hooks.per_record = claude_reply_rule;
  hooks.on_shrunk = [&](std::uint64_t offset, std::uint64_t size) {
    vorlith_core::log::info(kLog, "[agent] JSONL cache invalidated (file shrunk): {}, was {} now {} bytes", shown, offset,
                            size);
  };
  auto pass = detail::incremental_pass(path, detail::ReaderPair::Reply, hooks);
  if (!pass) {
    switch (pass.error().step) {
      case detail::PassFailure::Step::Stat: return std::unexpected(fmt::format("Failed to stat JSONL: {}", pass.error().text));
      case detail::PassFailure::Step::Lock: return std::unexpected(fmt::format("Cache lock poisoned: {}", pass.error().text));
      case detail::PassFailure::Step::Open: return std::unexpected(fmt::format("Failed to open JSONL: {}", pass.error().text));
      case detail::PassFailure::Step::Seek: return std::unexpected(fmt::format("Failed to seek JSONL: {}", pass.error().text));
    }
  }
  std::string answer = join(pass->scan.reply_blocks, "\n\n");
  if (pass->hit)
    vorlith_core::log::info(kLog, "[agent] JSONL cache hit: {}, {} chars (file unchanged at {} bytes)", shown,
                            answer.size(), pass->size);
  else if (pass->start_offset != 0)
    vorlith_core::log::info(kLog, "[agent] JSONL incremental read: {}, offset {}\u2192{}, {} new lines, {} chars", shown,
                            pass->start_offset, pass->size, pass->lines, answer.size());
  else
    vorlith_core::log::info(kLog, "[agent] JSONL full read: {}, {} lines, {} chars", shown, pass->lines, answer.size());
  return answer;
}

std::expected<std::string, std::string> read_codex_last_response(const std::filesystem::path& path) {
  auto pass = detail::incremental_pass(path, detail::ReaderPair::Reply, {});
  if (!pass) {
    switch (pass.error().step) {
      case detail::PassFailure::Step::Stat: return std::unexpected(fmt::format("Failed to stat Codex JSONL: {}", pass.error().text));
      case detail::PassFailure::Step::Lock: return std::unexpected(fmt::format("Cache lock poisoned: {}", pass.error().text));
      case detail::PassFailure::Step::Open: return std::unexpected(fmt::format("Failed to open Codex JSONL: {}", pass.error().text));
      case detail::PassFailure::Step::Seek: return std::unexpected(fmt::format("Failed to seek: {}", pass.error().text));
    }
  }
  if (!pass->scan.last_agent_message.empty()) return std::move(pass->scan.last_agent_message);
  return std::unexpected(std::string(pass->hit ? "No Codex response found (cached)" : "No Codex response found"));
}

std::uint64_t amp_thread_revision(const nlohmann::json& thread) {
  auto* v = member(thread, "v");
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 0;
}

std::expected<std::string, std::string> read_amp_last_response(const std::filesystem::path& path) {
  auto bytes = detail::read_whole_file(path.string());
  if (!bytes) return std::unexpected(fmt::format("Failed to read Amp thread: {}", bytes.error()));
  if (!vorlith_core::utf8::is_valid(*bytes))
    return std::unexpected(std::string("Failed to read Amp thread: stream did not contain valid UTF-8"));
  auto thread = parse_json_text(*bytes);
  if (!thread) return std::unexpected(fmt::format("Failed to parse Amp JSON: {}", thread.error()));
  const std::uint64_t revision = amp_thread_revision(*thread);
  {
    auto guard = amp_cache_slot()->lock();
    if (!guard.poisoned()) {
      auto found = guard->entries.find(path);
      if (found != guard->entries.end() && found->second.revision == revision && !found->second.reply.empty()) {
        found->second.last_used = ++guard->clock;
        return found->second.reply;
      }
    }
  }
  auto* messages = array_member(*thread, "messages");
  if (!messages) return std::unexpected(std::string("No messages array"));
  std::vector<std::string> blocks;
  for (auto message = messages->rbegin(); message != messages->rend(); ++message) {
    if (!string_is(*message, "role", "assistant")) continue;
    if (auto* content = array_member(*message, "content")) {
      for (const auto& element : *content) {
        if (!string_is(element, "type", "text")) continue;
        auto* text = string_member(element, "text");
        if (text && !is_blank(*text)) blocks.push_back(*text);
      }
    }
    break;
  }
  std::string reply = join(blocks, "\n\n");
  {
    auto guard = amp_cache_slot()->lock();
    if (!guard.poisoned()) {
      auto& slot = guard->entries[path];
      slot.revision = revision;
      slot.reply = reply;
      slot.last_used = ++guard->clock;
      if (guard->entries.size() > kTranscriptCacheCapacity) {
        auto oldest = guard->entries.begin();
        for (auto it = guard->entries.begin(); it != guard->entries.end(); ++it)
          if (it->second.last_used < oldest->second.last_used) oldest = it;
        guard->entries.erase(oldest);
      }
    }
  }
  if (reply.empty()) return std::unexpected(std::string("No assistant text in Amp thread"));
  return reply;
}

#ifdef VORLITH_TEST_SEAMS
void poison_amp_reply_cache_for_tests() {
  try {
    auto guard = amp_cache_slot()->lock();
    throw std::runtime_error("poisoning the Amp reply cache");
  } catch (const std::runtime_error&) {
  }
}

void reset_transcript_caches_for_tests() {
  detail::reset_transcript_map_for_tests();
  amp_cache_slot() = std::make_unique<AmpReplyCache>();
}
#endif

}  // namespace vorlith_cli_agents::jsonl
