/*
 * Runs one chat turn in a remote E2B sandbox session and returns the reply, the workspace patch
 * and its change counts as JSON. A turn is checked, registered under its conversation key,
 * submitted to an existing session or to a fresh one seeded from the workspace, then followed by
 * polling events until the run ends. Two process-wide, locked registries outlive a turn: stop
 * flags by conversation and event cursors by session. Cancelling only raises a flag, which the
 * polling loop turns into a cancel request. Failures travel back as text in std::expected.
 */
#include "vorlith_cloud_sandbox/cloud_turn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "platform/io.hpp"
#include "platform/path.hpp"
#include "platform/unique_fd.hpp"
#include "session_transport.hpp"
#include "vorlith_cloud_sandbox/agent_session.hpp"
#include "vorlith_cloud_sandbox/endpoint.hpp"
#include "vorlith_cloud_sandbox/snapshot.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_cloud_sandbox::cloud_chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using detail::is_success;
using detail::SessionTransport;
using e2b_burst::CloudEndpoint;
using e2b_burst::CloudForkEnvelope;
using e2b_burst::CloudForkFile;
using nlohmann::json;
using TurnResult = std::expected<json, std::string>;

// The same text is returned whether a local stop flag ended the turn or the service reported the
// run as cancelled, so callers see one outcome for both.
constexpr std::string_view kCancelled = "cancelled";

std::string trimmed(std::string_view text) { return std::string(vorlith_core::utf8::trim_white_space(text)); }

// A value that counts only when present and not blank, trimmed.
std::optional<std::string> given(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto text = trimmed(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

// The view borrows the string inside `value`, so the optional must outlive every use of the
// result.
std::optional<std::string_view> as_view(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// Both stop flags, read at the start of every poll.
struct TurnStop {
  // May be empty, which counts as not stopped; `turn` is dereferenced without a test and must be
  // set.
  CancelFlag operation;
  TurnFlag turn;
  bool operator()() const {
    // The acquire loads pair with the release stores made by ActiveCloudTurns when it raises a
    // flag from another thread.
    return (operation && operation->load(std::memory_order_acquire)) || turn->load(std::memory_order_acquire);
  }
};

// One turn's chat events, each carrying the conversation and its kind.
class TurnEvents {
 public:
  TurnEvents(vorlith_core::SharedEventSink sink, std::string key) : sink_(std::move(sink)), key_(std::move(key)) {}

  // The conversation key and kind are written after the caller's members, so they win over entries
  // of the same name. Without a sink the event is dropped silently.
  void send(std::string_view kind, const std::optional<std::string>& session_id, json members = json::object()) const {
    if (!sink_) return;
    members["conversationKey"] = key_;
    members["kind"] = kind;
    if (session_id) members["cloudSessionId"] = *session_id;
    emit_cloud_chat_event(sink_, members);
  }
  void summary(std::string_view kind, const std::optional<std::string>& session_id, std::string_view text) const {
    send(kind, session_id, json{{"summary", text}});
  }

 private:
  vorlith_core::SharedEventSink sink_;
  std::string key_;
};

vorlith_http::ClientOptions chat_client_options(std::chrono::milliseconds total) {
  vorlith_http::ClientOptions options;
  options.total_timeout = total;
  return options;
}

// What submitting one message came to.
struct Submitted {
  std::optional<std::string> run_id;  // none: the session is gone
};

// `body` is the message's {"content": …} text.
asio::awaitable<std::expected<Submitted, std::string>> submit_message(const SessionTransport& transport,
                                                                      const CloudEndpoint& endpoint,
                                                                      const std::string& session_id,
                                                                      std::string body) {
  auto reply =
      co_await transport.post(e2b_burst::session_messages_url(endpoint.base_url, session_id), std::move(body));
  if (!reply) co_return std::unexpected(fmt::format("submit E2B message failed: {}", reply.error().message));
  // A session that is gone is a normal answer here, not an error: the empty run id lets send_turn
  // provision a new session, while other failures end the turn.
  if (reply->status == 404 || reply->status == 410) co_return Submitted{};
  if (!is_success(reply->status))
    co_return std::unexpected(fmt::format("submit E2B message HTTP {}: {}", reply->status, reply->body));
  auto value = detail::parse_reply(reply->body);
  if (!value) co_return std::unexpected(fmt::format("invalid submit message JSON: {}", value.error()));
  auto run_id = e2b_burst::message_receipt_id(*value);
  // Without a run id, follow_run could not tell this message's events from those of other runs in
  // the session.
  if (!run_id) co_return std::unexpected(std::string("missing message receipt id"));
  co_return Submitted{std::move(*run_id)};
}

struct FreshSession {
  std::string session_id;
  std::string run_id;
  // The commit checked out when the snapshot was taken; none when the workspace has no head commit
  // and loose files were sent instead.
  std::optional<std::string> head;
};

// Holds only references, so everything it names must stay alive across each co_await of the
// coroutines that use it. send_turn keeps those objects as locals in its own frame.
struct TurnContext {
  const CloudEndpoint& endpoint;
  const SessionTransport& transport;
  const fs::path& directory;
  const std::string& label;
  const std::string& prompt;
  const TurnEvents& events;
};

// Seeds a new session in a fixed order: gather the workspace, create the session, upload the
// envelope as the first message. Gathering comes first so that a failed snapshot leaves no remote
// session behind.
asio::awaitable<std::expected<FreshSession, std::string>> create_session_and_submit(const TurnContext& turn) {
  auto head = head_commit(turn.directory);
  CloudForkEnvelope envelope;
  envelope.prompt = turn.prompt;
  // With a commit, the workspace travels as an archive plus a patch; without one, it is sent as
  // individual files under the collection limits. The prompt goes in the same envelope either way.
  if (head) {
    auto snapshot = e2b_burst::snapshot_repository_for_cloud(turn.directory);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    envelope.base_archive_tgz_b64 = std::move(snapshot->archive);
    envelope.base_patch = std::move(snapshot->patch);
  } else {
    envelope.files = collect_workspace_files(turn.directory);
  }

  auto session_id =
      co_await detail::create_session(turn.transport, turn.endpoint.base_url, chat_create_session_body(turn.label));
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  // A new session starts at cursor 0, recorded before the first message so that follow_run later
  // loads this value.
  CloudSessionCursors::process().store(*session_id, 0);
  turn.events.summary("action", *session_id, "Uploading workspace snapshot to E2B sandbox...");

  // The envelope text is written straight into the message body: it carries
  // the repository, megabytes of it.
  auto body = e2b_burst::envelope_message_body(envelope);
  if (!body) co_return std::unexpected(envelope_serialize_error(body.error()));
  // The body already holds the serialized text, so the envelope's copy is dropped before the
  // upload; otherwise both would stay in the coroutine frame until the reply arrives.
  envelope = CloudForkEnvelope{};
  auto submitted = co_await submit_message(turn.transport, turn.endpoint, *session_id, std::move(*body));
  if (!submitted || !submitted->run_id) {
    // A session that never took its first message is of no use to anyone.
    (void)co_await turn.transport.post(e2b_burst::session_revoke_url(turn.endpoint.base_url, *session_id), {});
    if (!submitted) co_return std::unexpected(std::move(submitted.error()));
    // For a fresh session, a 404 or 410 is an error rather than a cue to provision again, which
    // keeps send_turn from looping over new sessions.
    co_return std::unexpected(std::string("newly created E2B session disappeared before accepting message"));
  }
  co_return FreshSession{std::move(*session_id), std::move(*submitted->run_id), std::move(head)};
}

// Whether an events reply carries an integer cursor the merge takes.
bool has_integer_cursor(const json& reply) {
  constexpr auto kLowest = std::numeric_limits<std::int64_t>::min();
  // Merges onto the lowest 64-bit value and looks for a change. A result still at that floor means
  // the reply gave no usable cursor, and follow_run then leaves the stored one alone.
  return e2b_burst::merged_cursor(kLowest, reply) != kLowest;
}

// The object and contains checks come before at(), which would throw on a missing path. A missing
// or non-string value yields the fallback, but an empty string is returned as it is.
std::string string_at(const json& payload, const json::json_pointer& pointer, std::string_view fallback) {
  if (payload.is_object() && payload.contains(pointer)) {
    const json& value = payload.at(pointer);
    if (value.is_string()) return value.get<std::string>();
  }
  return std::string(fallback);
}

struct PollOutcome {
  std::string response;
  std::optional<std::string> patch;
};

// Polls the session's events from the stored cursor and folds them into one outcome. It ends on an
// assistant message, a cancel, a session error, an expired session or unreadable JSON. Events
// after the ending one in the same reply are not looked at.
asio::awaitable<std::expected<PollOutcome, std::string>> follow_run(const TurnContext& turn,
                                                                   const std::string& session_id,
                                                                   const std::string& run_id, const TurnStop& stop) {
  auto& cursors = CloudSessionCursors::process();
  std::int64_t cursor = cursors.load(session_id);
  std::optional<std::string> patch;
  std::string streamed;
  const std::string& base_url = turn.endpoint.base_url;
  for (;;) {
    // Checked only between requests, so a cancel raised during a poll or a retry pause takes
    // effect once that wait is over.
    if (stop()) {
      // The run ends either way; the cancel's own outcome changes nothing.
      (void)co_await turn.transport.post(e2b_burst::session_run_cancel_url(base_url, session_id, run_id), {});
      co_return std::unexpected(std::string(kCancelled));
    }
    auto reply = co_await turn.transport.get(e2b_burst::session_events_url(base_url, session_id, cursor));
    if (reply && (reply->status == 404 || reply->status == 410))
      co_return std::unexpected(std::string("E2B cloud session expired before turn completion"));
    // A failed request or another non-success status leaves the cursor unchanged, so the next poll
    // asks for the same events again after the pause.
    if (!reply || !is_success(reply->status)) {
      co_await detail::pause(kChatPollRetryPause);
      continue;
    }
    auto value = detail::parse_reply(reply->body);
    if (!value) co_return std::unexpected(fmt::format("invalid events JSON: {}", value.error()));
    cursor = e2b_burst::merged_cursor(cursor, *value);
    // Saved before the events are handled, so a later turn on this session resumes after this
    // batch even if this turn ends partway through it.
    if (has_integer_cursor(*value)) cursors.store(session_id, cursor);
    if (!value->is_object()) continue;
    auto found = value->find("events");
    if (found == value->end() || !found->is_array()) continue;
    for (const auto& event : *found) {
      // A session used for follow-up turns can carry events of several runs; only those of the
      // submitted run may shape this reply.
      if (!event.is_object() || !e2b_burst::event_belongs_to_run(event, run_id)) continue;
      const json& payload = e2b_burst::event_payload(event);
      switch (e2b_burst::session_event_kind(event)) {
        case e2b_burst::SessionEventKind::AgentAction:
          turn.events.send("action", session_id,
                           json{{"phase", string_at(payload, json::json_pointer("/action/phase"), "running")},
                                {"tool", string_at(payload, json::json_pointer("/action/tool"), "tool")},
                                {"summary", string_at(payload, json::json_pointer("/action/summary"),
                                                      "Running sandbox tool")}});
          break;
        case e2b_burst::SessionEventKind::AssistantDelta:
          if (payload.is_object()) {
            auto text = payload.find("text");
            if (text != payload.end() && text->is_string() && !text->get_ref<const std::string&>().empty()) {
              // Deltas are kept as well as forwarded, because the final message may be blank and
              // then this text becomes the response.
              streamed += text->get_ref<const std::string&>();
              turn.events.send("delta", session_id, json{{"text", *text}});
            }
          }
          break;
        case e2b_burst::SessionEventKind::WorkspacePatch:
          if (payload.is_object()) {
            auto diff = payload.find("diff");
            if (diff != payload.end() && diff->is_string()) {
              const auto& text = diff->get_ref<const std::string&>();
              // Each patch replaces the one before it, and a blank diff clears it. For example, a
              // real diff followed by a diff of spaces leaves no patch in the outcome.
              if (vorlith_core::utf8::trim_white_space(text).empty()) patch.reset();
              else patch = text;
            }
          }
          break;
        case e2b_burst::SessionEventKind::RunCancelled:
          co_return std::unexpected(std::string(kCancelled));
        case e2b_burst::SessionEventKind::SessionError:
          co_return std::unexpected(e2b_burst::session_error_text(payload));
        case e2b_burst::SessionEventKind::AssistantMessage: {
          auto text = e2b_burst::cloud_response_text(payload);
          const bool blank = !text || vorlith_core::utf8::trim_white_space(*text).empty();
          // The final text wins unless it is absent or blank, in which case the collected deltas
          // stand in: "Hel" and "lo" followed by a blank message give "Hello".
          co_return PollOutcome{blank ? std::move(streamed) : std::move(*text), std::move(patch)};
        }
        case e2b_burst::SessionEventKind::ValidationReport:
        case e2b_burst::SessionEventKind::Other:
          break;
      }
    }
  }
}

struct Checked {
  std::string key;
  std::string prompt;
  fs::path directory;
};

// Validates and normalizes before any request is made. The key and prompt are stored trimmed, and
// the directory is stored in canonical form, so later steps use one spelling of each.
std::expected<Checked, std::string> check_turn(const CloudSandboxSendTurnArgs& args) {
  Checked out;
  out.key = trimmed(args.conversation_key);
  // size() counts bytes, so a key with multi-byte characters reaches the limit with fewer
  // characters.
  if (out.key.empty() || out.key.size() > kConversationKeyMaxBytes)
    return std::unexpected(std::string("conversationKey must be 1..=160 characters"));
  out.prompt = trimmed(args.prompt);
  if (out.prompt.empty()) return std::unexpected(std::string("prompt must not be empty"));
  const std::string cwd = trimmed(args.cwd);
  // Tested before canonicalizing, so a relative path is refused outright instead of being resolved
  // against some working directory.
  if (!cwd.starts_with('/')) return std::unexpected(std::string("cwd must be an absolute workspace path"));
  auto canonical = vorlith_platform::canonical_path(cwd);
  if (!canonical) return std::unexpected(workspace_directory_error(canonical.error()));
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(std::string("cwd must identify a directory"));
  out.directory = std::move(*canonical);
  return out;
}

// The file at `full`, read whole when it is still a regular file of at
// most `limit` bytes; none otherwise.
std::optional<std::string> read_snapshot_file(const std::string& full, std::uint64_t limit) {
  // The entry may have changed since it was listed: O_NOFOLLOW refuses a symlink put in its place,
  // and O_NONBLOCK keeps the open from hanging on a FIFO with no writer. The fstat below then
  // judges the opened object itself, not the path.
  vorlith_platform::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return std::nullopt;
  // One byte past the size shows a file that grew since; it is read on
  // while it stays within the limit.
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    auto got = vorlith_platform::read_up_to(fd.get(), std::span<char>(bytes.data() + filled, bytes.size() - filled));
    if (!got) return std::nullopt;
    filled += *got;
    // Spare room means the end was reached. A file of 100 bytes gets a 101-byte buffer and stops
    // here at 100; if it has grown to 150, the buffer fills, doubles to 202 and the next read ends
    // at 150.
    if (filled < bytes.size()) break;
    if (filled > limit) return std::nullopt;
    // The buffer is capped at one byte over the limit, just enough for the test above to detect a
    // file that is too large.
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, bytes.size() * 2)));
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

// ------------------------------------------------------------ registries

ActiveCloudTurns& ActiveCloudTurns::process() {
  // Allocated once and deliberately not destroyed, so a turn still running during process shutdown
  // does not touch a dead registry.
  static auto* turns = new ActiveCloudTurns;
  return *turns;
}

// One conversation has one registered turn. A second insert under the same key raises the earlier
// turn's flag, then takes its place, so the older turn stops at its next poll.
std::expected<void, std::string> ActiveCloudTurns::insert(const std::string& key, TurnFlag flag) {
  auto guard = turns_.lock();
  if (guard.poisoned()) return std::unexpected(std::string("active cloud turn lock poisoned"));
  auto [it, inserted] = guard->try_emplace(key, flag);
  if (!inserted) {
    it->second->store(true, std::memory_order_release);
    it->second = std::move(flag);
  }
  return {};
}

// Raises the flag but leaves the entry for the turn's own release. True means a turn was
// registered under the key, not that it has stopped.
bool ActiveCloudTurns::cancel(const std::string& key) {
  auto guard = turns_.lock();
  if (guard.poisoned()) return false;
  auto it = guard->find(key);
  if (it == guard->end()) return false;
  it->second->store(true, std::memory_order_release);
  return true;
}

void ActiveCloudTurns::release(const std::string& key, const TurnFlag& flag) {
  auto guard = turns_.lock();
  if (guard.poisoned()) return;
  auto it = guard->find(key);
  // Erases only the caller's own flag. If turn A was replaced by turn B under one key, A's late
  // release finds B's flag and leaves it, so B can still be cancelled.
  if (it != guard->end() && it->second == flag) guard->erase(it);
}

bool ActiveCloudTurns::contains(const std::string& key) {
  auto guard = turns_.lock();
  return !guard.poisoned() && guard->contains(key);
}

CloudSessionCursors& CloudSessionCursors::process() {
  static auto* cursors = new CloudSessionCursors;
  return *cursors;
}

// An unknown session and a poisoned lock both read as no cursor.
std::optional<std::int64_t> CloudSessionCursors::find(const std::string& session_id) {
  auto guard = cursors_.lock();
  if (guard.poisoned()) return std::nullopt;
  auto it = guard->find(session_id);
  if (it == guard->end()) return std::nullopt;
  return it->second;
}

// Overwrites without comparing, so callers must merge first, as follow_run does, to avoid moving a
// cursor backwards.
void CloudSessionCursors::store(const std::string& session_id, std::int64_t cursor) {
  auto guard = cursors_.lock();
  if (guard.poisoned()) return;
  (*guard)[session_id] = cursor;
}

void CloudSessionCursors::remove(const std::string& session_id) {
  auto guard = cursors_.lock();
  if (guard.poisoned()) return;
  guard->erase(session_id);
}

// ---------------------------------------------------------------- pieces

std::string http_client_error(std::string_view reason) { return fmt::format("HTTP client error: {}", reason); }

std::string envelope_serialize_error(std::string_view reason) {
  return fmt::format("envelope serialize failed: {}", reason);
}

std::string workspace_directory_error(std::error_code error) {
  return fmt::format("workspace directory unavailable: {}", vorlith_platform::describe_os_error(error));
}

std::string bearer_authorization(std::string_view credential) { return fmt::format("Bearer {}", credential); }

// Prefers the caller's label, then the directory name: "/srv/app" gives "cloud:app". The root
// directory has no file name, and a name that is not valid UTF-8 cannot go into JSON text, so both
// fall back to a fixed label.
std::string session_label(const std::optional<std::string>& label, const fs::path& directory) {
  if (auto text = given(label)) return *text;
  const std::string name = directory.filename().native();
  if (name.empty() || !vorlith_core::utf8::is_valid(name)) return "cloud:workspace";
  return "cloud:" + name;
}

std::string chat_create_session_body(std::string_view label) {
  std::string out = R"({"driver":"e2b-sandbox","kind":"container","label":)";
  // The label is cut by characters before it is written as a JSON string, so the cut cannot fall
  // inside a character or an escape sequence.
  vorlith_core::json::append_string(out, vorlith_core::utf8::first_chars(label, kChatLabelChars));
  out += R"(,"size":"standard"})";
  return out;
}

// Walks the tree with an explicit stack instead of recursion. Directories and files that cannot be
// opened or read are skipped, so the result is a best effort, in the order the file system lists
// entries.
std::vector<CloudForkFile> collect_workspace_files(const fs::path& directory) {
  std::vector<CloudForkFile> files;
  std::uint64_t total = 0;
  // Relative directories still to list; "" is the workspace itself.
  std::vector<std::string> stack{std::string()};
  const std::string root = directory.native();
  while (!stack.empty()) {
    const std::string relative = std::move(stack.back());
    stack.pop_back();
    const std::string listed = relative.empty() ? root : root + "/" + relative;
    DIR* dir = ::opendir(listed.c_str());
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Compared by bare name at every depth, so a nested "build" is left out too, whether it is a
      // directory or a file.
      if (name == ".git" || name == "dist" || name == ".next" || name == "build" || name == "target" ||
          name == "node_modules")
        continue;
      const std::string child = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
      const std::string full = root + "/" + child;
      struct stat st {};
      // lstat describes a symlink itself, so links are neither followed nor collected, and a link
      // to a parent directory cannot make the walk endless.
      if (::lstat(full.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(child);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // A file that does not fit is passed over and the scan goes on, so a smaller one found later
      // can still use the remaining room.
      if (size > kSnapshotMaxFileBytes || files.size() >= kSnapshotMaxFiles || total + size > kSnapshotMaxTotalBytes)
        continue;
      // The read gets the tighter of the per-file cap and the room left, so a file that grew after
      // lstat cannot push the total over. `total` never exceeds its cap, which keeps the
      // subtraction from wrapping.
      auto bytes = read_snapshot_file(full, std::min(kSnapshotMaxFileBytes, kSnapshotMaxTotalBytes - total));
      if (!bytes) continue;
      // Counts the raw bytes actually read, before base64 makes them about a third larger.
      total += bytes->size();
      // Paths are relative to the workspace, with invalid UTF-8 replaced so they can be
      // serialized. An execute bit for owner, group or others marks the file executable.
      files.push_back(CloudForkFile{vorlith_core::utf8::decode_lossy(child), vorlith_core::base64::encode(*bytes),
                                    (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0});
    }
    ::closedir(dir);
  }
  return files;
}

// ---------------------------------------------------------- the commands

asio::awaitable<TurnResult> send_turn(CloudSandboxSendTurnArgs args, vorlith_core::SharedEventSink sink,
                                      CancelFlag cancel) {
  auto checked = check_turn(args);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto endpoint = e2b_burst::resolve_cloud_endpoint(as_view(args.cloud_base_url), as_view(args.cloud_api_key));
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));

  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Registered before the first request so that cancel_turn can find the turn while it is still
  // provisioning. Such a cancel is acted on when follow_run makes its first check.
  if (auto registered = ActiveCloudTurns::process().insert(checked->key, flag); !registered)
    co_return std::unexpected(std::move(registered.error()));
  const CloudTurnGuard registration(checked->key, flag);
  const TurnStop stop{std::move(cancel), flag};

  auto client = vorlith_http::Client::build(chat_client_options(kChatRequestTimeout));
  if (!client) co_return std::unexpected(http_client_error(client.error()));
  const SessionTransport transport(std::move(*client), endpoint->credential);

  const std::string label = session_label(args.label, checked->directory);
  // The caller's base is kept only when an existing session accepts the message. A fresh session
  // replaces it below with the commit its sandbox was seeded from.
  std::optional<std::string> base_oid = given(args.base_oid);
  const TurnEvents events(std::move(sink), checked->key);
  const TurnContext turn{*endpoint, transport, checked->directory, label, checked->prompt, events};

  std::string session_id;
  std::string run_id;
  bool reprovisioned = false;
  if (auto previous = given(args.cloud_session_id)) {
    events.summary("action", *previous, "Sending follow-up turn to E2B sandbox");
    auto submitted =
        co_await submit_message(transport, *endpoint, *previous, e2b_burst::submit_message_body(checked->prompt));
    if (!submitted) co_return std::unexpected(std::move(submitted.error()));
    if (submitted->run_id) {
      session_id = std::move(*previous);
      run_id = std::move(*submitted->run_id);
      // With no base from the caller, the current head commit is used, which may be none.
      if (!base_oid) base_oid = head_commit(checked->directory);
    } else {
      reprovisioned = true;
      // The expired session will not be polled again, so its cursor would only linger in the
      // registry.
      CloudSessionCursors::process().remove(*previous);
      events.summary("provisioning", std::nullopt, "Previous sandbox expired; provisioning fresh E2B sandbox...");
      auto fresh = co_await create_session_and_submit(turn);
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      session_id = std::move(fresh->session_id);
      run_id = std::move(fresh->run_id);
      base_oid = std::move(fresh->head);
    }
  } else {
    events.summary("provisioning", std::nullopt, "Provisioning E2B Firecracker sandbox & syncing repository...");
    auto fresh = co_await create_session_and_submit(turn);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    session_id = std::move(fresh->session_id);
    run_id = std::move(fresh->run_id);
    base_oid = std::move(fresh->head);
  }

  events.summary("started", session_id, "E2B Cloud Sandbox active");
  auto outcome = co_await follow_run(turn, session_id, run_id, stop);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  // Counted while the patch is still in place, since it is moved into the result further down. No
  // patch is counted as empty text.
  const PatchStats stats = patch_changed_files(outcome->patch ? std::string_view(*outcome->patch) : "");
  // Sent only on success; a failed or cancelled turn reports through the returned error instead.
  events.send("completed", session_id);
  json result = json::object();
  result["cloudSessionId"] = session_id;
  // Absent values are written as explicit nulls, so the result has the same keys on every
  // successful turn.
  result["baseOid"] = base_oid ? json(*base_oid) : json(nullptr);
  result["response"] = std::move(outcome->response);
  result["workspacePatch"] = outcome->patch ? json(std::move(*outcome->patch)) : json(nullptr);
  result["changedFiles"] = stats.changed_files;
  result["addedLines"] = stats.added_lines;
  result["removedLines"] = stats.removed_lines;
  result["reprovisioned"] = reprovisioned;
  co_return result;
}

std::expected<json, std::string> cancel_turn(const CloudSandboxCancelTurnArgs& args) {
  // Trimmed just as check_turn does it, so the lookup matches the key under which the turn was
  // registered.
  const std::string key = trimmed(args.conversation_key);
  if (key.empty()) return std::unexpected(std::string("conversationKey must not be empty"));
  return json{{"cancelled", ActiveCloudTurns::process().cancel(key)}};
}

// Mostly reports through the "revoked" field: a blank id, an unresolved endpoint, a failed request
// or a non-success status gives false. Only a client that cannot be built is returned as an error.
asio::awaitable<TurnResult> revoke_session(CloudSandboxRevokeSessionArgs args) {
  const std::string session_id = trimmed(args.cloud_session_id);
  if (session_id.empty()) co_return json{{"revoked", false}};
  // Forgotten first: a later turn on this id starts from its first event,
  // whatever the service answers.
  CloudSessionCursors::process().remove(session_id);
  auto endpoint = e2b_burst::resolve_cloud_endpoint(as_view(args.cloud_base_url), as_view(args.cloud_api_key));
  if (!endpoint) co_return json{{"revoked", false}};
  auto client = vorlith_http::Client::build(chat_client_options(kRevokeRequestTimeout));
  if (!client) co_return std::unexpected(http_client_error(client.error()));
  const SessionTransport transport(std::move(*client), endpoint->credential);
  auto reply = co_await transport.post(e2b_burst::session_revoke_url(endpoint->base_url, session_id), {});
  co_return json{{"revoked", reply && is_success(reply->status)}};
}

}  // namespace vorlith_cloud_sandbox::cloud_chat
