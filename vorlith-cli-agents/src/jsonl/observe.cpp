// The snapshot of an agent's transcript that a delegated task is proved
// against: one observation per terminal, taken for every target of a
// terminal action just before it is delivered.
#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jsonl/outside_program.hpp"
#include "jsonl/transcript_cache.hpp"
#include "platform/io.hpp"
#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_cli_agents::jsonl {
namespace {

// SipHash-1-3: one compression round per word, three to finish.
class SipHasher13 {
 public:
  // The constants are the standard SipHash starting values, each mixed with one half of the key.
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  // Packs bytes into 64-bit words, lowest byte first, and mixes in each word as it fills. Leftover
  // bytes wait in tail_, so splitting the input over several calls gives the same hash as one
  // call.
  void write(std::string_view bytes) {
    for (unsigned char byte : bytes) {
      tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_length_);
      ++length_;
      if (++tail_length_ == 8) {
        compress(tail_);
        tail_ = 0;
        tail_length_ = 0;
      }
    }
  }

  // Call this once, after the last write: it changes the state and does not reset it.
  std::uint64_t finish() {
    // The top byte carries the length modulo 256, and the tail holds at most seven bytes, so the
    // two never overlap. For "abc" followed by 0xff the word is 0x04000000ff636261.
    const std::uint64_t last = (static_cast<std::uint64_t>(length_ & 0xff) << 56) | tail_;
    compress(last);
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  // The word enters v3 before the round and v0 after it; both halves are part of the algorithm.
  void compress(std::uint64_t word) {
    v3_ ^= word;
    round();
    v0_ ^= word;
  }
  // The order of the statements matters: v0 is rotated by 32 only after v1 has been mixed with it
  // and before v3 is added. Any change gives different hashes for the same text.
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  unsigned tail_length_ = 0;
  std::uint64_t length_ = 0;
};

// Takes revision and state from one parse of the thread, while the reply comes from a separate
// read by path. A reply that cannot be read becomes an empty string and does not fail the
// observation.
std::expected<TranscriptObservation, std::string> observe_amp(std::uint32_t pid) {
  auto path = resolve_amp_thread_by_pid(pid);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = detail::read_whole_file(*path);
  if (!bytes) return std::unexpected(fmt::format("Failed to read Amp transcript: {}", bytes.error()));
  if (!vorlith_core::utf8::is_valid(*bytes))
    return std::unexpected(std::string("Failed to read Amp transcript: stream did not contain valid UTF-8"));
  auto thread = vorlith_core::record::from_text<nlohmann::json>(*bytes);
  if (!thread) return std::unexpected(fmt::format("Failed to parse Amp transcript: {}", thread.error().display()));
  TranscriptObservation observation;
  observation.kind = AgentKind::Amp;
  observation.revision = amp_thread_revision(*thread);
  observation.state = std::string(amp_thread_state(*thread));
  observation.reply = read_amp_last_response(*path).value_or(std::string());
  observation.transcript_path = std::move(*path);
  return observation;
}

// Expects Claude or Codex; any kind other than Claude takes the Codex route.
std::expected<TranscriptObservation, std::string> observe_jsonl(std::uint32_t pid, AgentKind kind) {
  auto path = kind == AgentKind::Claude ? resolve_claude_jsonl_by_pid(pid) : resolve_codex_jsonl_by_pid(pid);
  if (!path) return std::unexpected(std::move(path.error()));
  // The file size in bytes serves as the revision, so it grows as records are appended. It is
  // taken before the state and the reply are read, which may therefore include records written
  // after it.
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0)
    return std::unexpected(fmt::format("Failed to stat Agent transcript: {}",
                                       vorlith_platform::describe_os_error({errno, std::generic_category()})));
  TranscriptObservation observation;
  observation.kind = kind;
  observation.revision = static_cast<std::uint64_t>(info.st_size);
  // The state is read before the reply, as the completion check expects.
  auto state = detail::read_state(*path, kind);
  observation.state = std::move(state.state.state);
  observation.closed_turn_started_ms = state.closed_turn_started_ms;
  auto reply = kind == AgentKind::Claude ? read_claude_last_response(*path) : read_codex_last_response(*path);
  observation.reply = reply.value_or(std::string());
  observation.transcript_path = std::move(*path);
  return observation;
}

// One terminal named by an action. reused decides whether a failed observation is reported as an
// error, and headless_worker means that no observation is attempted.
struct Target {
  std::string tile_id;
  bool reused = false;
  bool headless_worker = false;
};

// The pointer refers into the JSON value, so it is valid only while that value lives unchanged.
// Null means the element names no terminal and is passed over.
const std::string* tile_id_of(const nlohmann::json& value) {
  if (!value.is_object()) return nullptr;
  auto found = value.find("tile_id");
  return found != value.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

bool reused_of(const nlohmann::json& value) {
  auto found = value.find("reused");
  return found != value.end() && found->is_boolean() && found->get<bool>();
}

// Maps each known action to the terminals it names, in argument order and with repeats kept.
// Unknown actions and malformed arguments give an empty list, not an error.
std::vector<Target> targets_of(const nlohmann::json& arguments) {
  std::vector<Target> targets;
  if (!arguments.is_object()) return targets;
  auto action = arguments.find("__action");
  if (action == arguments.end() || !action->is_string()) return targets;
  const auto& name = action->get_ref<const std::string&>();
  // A missing list adds nothing, and an element without a string tile_id is skipped while the
  // others still count.
  auto each_of = [&](std::string_view list_key, bool always_reused) {
    auto list = arguments.find(list_key);
    if (list == arguments.end() || !list->is_array()) return;
    for (const auto& element : *list)
      if (auto* tile = tile_id_of(element)) targets.push_back({*tile, always_reused || reused_of(element), false});
  };
  if (name == "spawn_agent" || name == "assign_task") {
    if (auto* tile = tile_id_of(arguments)) targets.push_back({*tile, reused_of(arguments), false});
  } else if (name == "assign_tasks") {
    each_of("assignments", false);
  } else if (name == "broadcast_to_agents") {
    // A broadcast marks its targets as reused whatever the elements say, so each failed
    // observation of them is recorded.
    each_of("targets", true);
  } else if (name == "dispatch_codex") {
    if (auto* tile = tile_id_of(arguments)) targets.push_back({*tile, false, true});
  }
  return targets;
}

}  // namespace

// Trimming only decides whether the text is blank; the hash covers the text as given, so "done"
// and "done" with a final newline hash differently. Nullopt keeps having no reply apart from any
// hash value.
std::optional<std::uint64_t> reply_hash(std::string_view text) {
  if (vorlith_core::utf8::trim_white_space(text).empty()) return std::nullopt;
  SipHasher13 hasher;
  hasher.write(text);
  // The byte 0xff never occurs in valid UTF-8, so it marks the end of the text unambiguously.
  hasher.write(std::string_view("\xff", 1));
  return hasher.finish();
}

std::expected<TranscriptObservation, ObservationError> observe_agent_transcript(std::string_view session) {
  using Code = ObservationError::Code;
  auto refused = [](Code code, std::string_view message) {
    return std::unexpected(ObservationError{code, std::string(message)});
  };
  auto pid = resolve_agent_pid(session);
  if (!pid) return refused(Code::NotDetectable, "Agent process is not currently detectable");
  const AgentKind kind = detect_agent_kind(*pid);
  // This starts out holding an empty observation, not an error, so every case below must assign it
  // or return; a new kind that merely breaks would look like a success.
  std::expected<TranscriptObservation, std::string> observation;
  switch (kind) {
    case AgentKind::OpenCode:
      return refused(Code::NoVerifier, "OpenCode task completion has no process-bound transcript verifier");
    case AgentKind::Other: return refused(Code::NotAnAgent, "Terminal process is not a supported Agent");
    case AgentKind::Amp: observation = observe_amp(*pid); break;
    case AgentKind::Claude:
    case AgentKind::Codex: observation = observe_jsonl(*pid, kind); break;
  }
  if (!observation) return refused(Code::Unreadable, observation.error());
  // Both observers leave the hash to this line, so it is set in one place from the final reply.
  observation->reply_hash = reply_hash(observation->reply);
  return std::move(*observation);
}

// Returns one capture per target, in the same order, even when nothing could be observed. The tile
// id is used as the tmux session name.
std::vector<TargetTranscriptCapture> capture_target_transcripts(const nlohmann::json& arguments,
                                                                std::string_view action_id) {
  std::vector<TargetTranscriptCapture> captures;
  for (auto& target : targets_of(arguments)) {
    TargetTranscriptCapture capture;
    capture.action_id = std::string(action_id);
    capture.reused = target.reused;
    capture.headless_worker = target.headless_worker;
    if (!target.headless_worker) {
      auto observed = observe_agent_transcript(target.tile_id);
      if (observed) {
        // Only the reply's hash is kept, not its text, along with the path, revision and kind.
        capture.baseline = TranscriptBaseline{observed->reply_hash, std::move(observed->transcript_path),
                                              observed->revision, observed->kind};
      } else if (target.reused) {
        // A terminal that was already there should have had an observable
        // agent; one still starting up is expected not to.
        capture.error = std::move(observed.error().message);
      }
    }
    // The id is moved only here because the observation above still reads it.
    capture.tile_id = std::move(target.tile_id);
    captures.push_back(std::move(capture));
  }
  return captures;
}

}  // namespace vorlith_cli_agents::jsonl
