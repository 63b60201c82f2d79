/*
 * Reads messages from the server one at a time and routes each by its shape: responses to the
 * callers waiting on them, server requests to their owner's queue, notifications to the event
 * broadcast. On the way it keeps the request registry, the file change cache and the command
 * ledger up to date. A malformed message is logged and skipped, but a contradiction about a server
 * request, or a refusal that cannot be sent, stops the loop. However it stops, the end steps then
 * tell everyone waiting that the reader is gone.
 */
#include "app_server/reader.hpp"

#include <limits>
#include <utility>

#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_codex::app_server {

namespace asio = boost::asio;
namespace log = vorlith_core::log;
using detail::kLogTarget;

namespace {

// Stop ends the read loop for good; Next goes on to the following message, also after one that was
// skipped.
enum class Step { Next, Stop };

void malformed() { log::warn(kLogTarget, "[codex-app-server] malformed or unsupported protocol envelope"); }

const nlohmann::json& member(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

const nlohmann::json* find_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A JSON integer that fits an unsigned 64-bit value.
std::optional<std::uint64_t> response_id(const nlohmann::json& id) {
  // The JSON library keeps signed and unsigned integers apart, so both are tried. 7 is accepted,
  // while -1, 7.0 and the string "7" are not.
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id.get<std::int64_t>());
  return std::nullopt;
}

// Needs a result or an error, and a usable id. The test is for presence, so a null result still
// counts and reaches the caller.
void handle_response(nlohmann::json& value, PendingRequests& pending) {
  auto result = value.find("result");
  auto error = value.find("error");
  if (result == value.end() && error == value.end()) return malformed();
  auto id_member = value.find("id");
  if (id_member == value.end()) return malformed();
  auto id = response_id(*id_member);
  if (!id) return malformed();

  AppServerResponse response;
  if (result != value.end()) response.result = std::move(*result);
  if (error != value.end()) {
    // An error that does not read as one counts as absent.
    if (auto rpc = vorlith_core::record::from_value<JsonRpcError>(*error)) response.error = std::move(*rpc);
  }
  if (!pending.deliver(*id, std::move(response)))
    log::warn(kLogTarget, "[codex-app-server] response for unknown id {}", *id);
}

// Tells a repeat of a known request from a different one that reuses its id. All three parts must
// be equal.
bool same_identity(const ServerRequestEntry& entry, const nlohmann::json& id, const std::string& method,
                   const nlohmann::json& params) {
  return entry.id == id && entry.method == method && entry.params == params;
}

// Approval requests get a regular result that declines, since they have a way to say no. Any other
// method gets a JSON-RPC error naming it.
std::string refusal(const std::string& method, const nlohmann::json& id) {
  nlohmann::json reply = nlohmann::json::object();
  reply["id"] = id;
  if (method == kFileChangeApprovalMethod || method == kCommandApprovalMethod) {
    reply["result"] = {{"decision", "decline"}};
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Unsupported server request method: " + method}};
  }
  return vorlith_core::json::dump_compact(reply);
}

// Either queues the request for its owner and records it in the registry, or refuses it to the
// server, so that the server is not left waiting for an answer nobody will give.
asio::awaitable<Step> handle_server_request(nlohmann::json& value, std::string method, ReaderShares& shares) {
  // Copies, because the entry takes them over on acceptance while the refusal path below still
  // needs them. They are moved from only in the accepting branch.
  nlohmann::json id = value["id"];
  nlohmann::json params = member(value, "params");
  bool accepted = false;
  {
    auto table = shares.registry->lock();
    const std::string key = server_request_key(id);
    if (auto it = table->entries.find(key); it != table->entries.end()) {
      // A repeat of a request already on record is ignored, even after it was resolved, so the
      // owner does not see it twice.
      if (same_identity(it->second, id, method, params)) co_return Step::Next;
      // The same id with other content means the two sides disagree about what is open. The table
      // is marked and reading stops, rather than risk an answer going to the wrong request.
      table->inconsistent = true;
      co_return Step::Stop;
    }
    // Two limits apply: resolved entries stay in the table and count towards its total size, but
    // not towards the number still open.
    std::size_t unresolved = 0;
    for (const auto& [k, entry] : table->entries)
      if (entry.state != ServerRequestState::Resolved) ++unresolved;
    auto& owner = table->owner;
    // Without an owner that still receives and has room in its queue, the request is not recorded
    // at all and is refused below.
    if (table->entries.size() < kServerRequestEntriesMax && unresolved < kServerRequestsUnresolvedMax && owner &&
        !owner->receiver_gone && owner->requests.size() < kServerRequestQueueCapacity) {
      owner->requests.push_back(ServerRequest{method, id, params});
      owner->bell->try_send(boost::system::error_code());
      // Under the same lock, so an owner that takes the request and then
      // looks at the registry finds the entry.
      auto context = shares.file_changes.take_for_approval(method, params);
      ServerRequestEntry entry;
      // Only file change approvals depend on a remembered context. Other methods are ready at
      // once.
      entry.context_ready = method != kFileChangeApprovalMethod || context.has_value();
      entry.method = std::move(method);
      entry.id = std::move(id);
      entry.params = std::move(params);
      entry.file_change_context = std::move(context);
      table->entries.emplace(key, std::move(entry));
      accepted = true;
    }
  }
  if (accepted) co_return Step::Next;
  // The registry lock has been released by now, so it is not held while the send suspends. The
  // sender is held weakly and may already be gone, which counts as a failed refusal.
  auto outgoing = shares.outgoing.upgrade();
  bool refused = false;
  if (outgoing) {
    refused = co_await outgoing->send(refusal(method, id));
  }
  if (!refused) {
    log::warn(kLogTarget, "[codex-app-server] failed to reject server request {}", method);
    co_return Step::Stop;
  }
  co_return Step::Next;
}

// Updates the cache, the ledger and the registry before the event goes out, so a subscriber woken
// by it finds them already current.
Step handle_notification(nlohmann::json& value, const std::string& method, ReaderShares& shares) {
  nlohmann::json params = member(value, "params");
  const bool item_started = method == "item/started";
  if (item_started || method == "item/completed") {
    const auto& item = member(params, "item");
    const auto& type = member(item, "type");
    if (type.is_string() && type.get_ref<const std::string&>() == "fileChange") {
      if (auto key = file_change_key(params, member(item, "id"))) {
        // Done for both methods: a completed item needs no context any more, and a restarted one
        // must not keep its old context if the new one turns out to be unusable.
        shares.file_changes.forget(*key);
        if (item_started) {
          if (auto context = build_file_change_context(params))
            shares.file_changes.remember(std::move(*key), std::move(*context));
        }
      }
    }
  }
  // A spawned sub-agent is announced by its spawn call's completion.
  const bool agent_spawned = method == "item/completed" && member(member(params, "item"), "type") == "collabAgentToolCall";
  if (method == "thread/started" || method == "turn/started" || method == "turn/completed" || agent_spawned)
    shares.command_ledger->observe_lifecycle(method, params);
  if (method == "serverRequest/resolved" && params.is_object() && params.contains("requestId")) {
    auto table = shares.registry->lock();
    auto it = table->entries.find(server_request_key(params["requestId"]));
    if (it != table->entries.end()) {
      const auto* ours = find_member(it->second.params, "threadId");
      const auto* theirs = find_member(params, "threadId");
      // Both lacking a thread id counts as agreement, since two null pointers are equal. One
      // having it and the other not is a conflict, as are two different ids.
      const bool agree = ours && theirs ? *ours == *theirs : ours == theirs;
      if (!agree) {
        // Reading stops here, so this notification never reaches the subscribers as an event.
        table->inconsistent = true;
        return Step::Stop;
      }
      // The entry is marked, not erased, so a late repeat of the request is still recognised by
      // its id.
      it->second.state = ServerRequestState::Resolved;
    }
  }
  auto event = make_notification(method, params);
  // Points into the event, so it must be used before the event is moved into send.
  const ItemParams* item = nullptr;
  if (auto* started = std::get_if<notification::ItemStarted>(&event)) item = &started->params;
  if (auto* completed = std::get_if<notification::ItemCompleted>(&event)) item = &completed->params;
  if (item && item->item.type == "commandExecution")
    shares.command_ledger->observe_command(item->threadId, item->turnId, item->item.id);
  shares.events.send(std::move(event));
  return Step::Next;
}

asio::awaitable<Step> handle_text(std::string_view raw, ReaderShares& shares) {
  auto text = vorlith_core::utf8::trim_white_space(raw);
  if (text.empty()) co_return Step::Next;
  nlohmann::json value;
  vorlith_core::json::TextReader reader(text);
  auto parsed = reader.parse_value(value);
  if (parsed) parsed = reader.end();
  if (!parsed) {
    log::warn(kLogTarget, "[codex-app-server] protocol JSON parse error: {}", parsed.error().display());
    co_return Step::Next;
  }
  if (!value.is_object() || value.empty()) {
    malformed();
    co_return Step::Next;
  }
  // A string method with an id is a server request, and without one a notification. Everything
  // else is treated as a response, so {"id":3,"result":{}} goes to the caller waiting on 3.
  if (auto method = value.find("method"); method != value.end() && method->is_string()) {
    std::string name = method->get<std::string>();
    if (value.contains("id")) {
      co_return co_await handle_server_request(value, std::move(name), shares);
    }
    co_return handle_notification(value, name, shares);
  }
  handle_response(value, *shares.pending);
  co_return Step::Next;
}

// A message nobody could read: whatever waited on it fails, and the turn
// it belonged to learns so through the events.
void dropped_message(ReaderShares& shares) {
  log::warn(kLogTarget, "[codex-app-server] dropped a message over {} bytes", kMaxMessageBytes);
  shares.pending->drop_waiting();
  shares.events.report_dropped();
}

}  // namespace

// Ends when the incoming channel yields nothing more or a handler says Stop. Each message is
// finished before the next is read, so the order of arrival is kept.
asio::awaitable<void> AppServerConnection::read_loop(ReaderShares& shares) {
  for (;;) {
    auto text = co_await shares.incoming.receive();
    if (!text) break;
    // The marker stands in for a message that was too large, so it is caught before it could be
    // parsed as JSON.
    if (*text == kDroppedMessageMarker) {
      dropped_message(shares);
      continue;
    }
    auto step = co_await handle_text(*text, shares);
    if (step == Step::Stop) co_return;
  }
}

// Lets go of every share the reader holds, and wakes those who wait on it. Runs once, from the
// guard in run_reader.
void AppServerConnection::fail_pending(ReaderShares& shares) {
  // Each step stands alone: a poisoned table must not keep the others from
  // learning that the reader is gone.
  try {
    shares.pending->close();
  } catch (const PendingRequestsPoisoned&) {
  }
  try {
    auto table = shares.registry->lock();
    // Set under the lock and before the owner's bell rings, so the owner wakes to a registry
    // already marked as closed.
    table->closed = true;
    if (auto owner = std::exchange(table->owner, nullptr)) owner->bell->try_send(boost::system::error_code());
  } catch (const ServerRequestsPoisoned&) {
  }
  // Comes after the two tables, so whoever wakes on the exit signal finds them already closed,
  // unless one was poisoned.
  shares.exit.complete();
  shares.incoming = TextReceiver();
  // Gives up the reader's place as a sender. If it was the last, subscribers get the remaining
  // events and then the end.
  shares.events.release();
  shares.outgoing = WeakTextSender();
  shares.command_ledger.reset();
  shares.registry.reset();
}

namespace detail {

asio::awaitable<void> run_reader(std::unique_ptr<ReaderShares> shares) {
  // However the loop stops, also by abort or a poisoned lock, its end
  // steps run.
  struct End {
    // Refers to the shares owned by the coroutine's parameter, which outlives this local, so they
    // are still there when the destructor runs.
    ReaderShares& shares;
    ~End() { AppServerConnection::fail_pending(shares); }
  } end{*shares};
  co_await AppServerConnection::read_loop(*shares);
}

}  // namespace detail

}  // namespace vorlith_codex::app_server
