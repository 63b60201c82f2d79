// The scripted fake app-server: `<binary> app-server --listen unix://<path>`
// creates and listens on the socket, serves a WebSocket on each connection
// and follows the script named by VORLITH_FAKE_APP_SERVER_SCRIPT, appending
// what it receives to VORLITH_FAKE_APP_SERVER_TRANSCRIPT (see
// vorlith_testkit/fake_app_server.hpp for both formats). It serves later
// connections until its script says "exit" or it gets SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "platform/thread.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using local = asio::local::stream_protocol;
using json = nlohmann::json;

// An empty `reply` object differs from none: it still sends an answer, holding just the id.
// `times` is the number of uses left and is counted down in place; without it the rule is never
// used up.
struct Rule {
  std::string on;
  std::optional<json> params;
  std::optional<json> reply;
  int delay_ms = 0;
  std::optional<long> times;
  json then = json::array();
};

std::mutex g_mutex;  // the rules' uses left, the transcript
std::vector<Rule> g_rules;
// Stays at -1 when no transcript is asked for or it cannot be opened, and then nothing is
// recorded.
int g_transcript = -1;

// Takes g_mutex itself, so it must not be called with that lock held. The lock covers the whole
// line, which keeps lines of different connections from mixing. Bytes that are not valid UTF-8 are
// replaced, where a plain dump would throw on them.
void record(const json& line) {
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard lock(g_mutex);
  if (g_transcript < 0) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    // A write may take only part of the line; the loop sends the rest and tries again after an
    // interrupting signal.
    ssize_t n = ::write(g_transcript, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Every member of `want` is in `have` with a value that holds it in turn.
bool holds_subset(const json& have, const json& want) {
  // Only objects are matched loosely. {"a": {"b": 1}} is held by {"a": {"b": 1, "c": 2}}, but
  // {"a": [1]} is not held by {"a": [1, 2]}, since arrays and plain values must be equal. An empty
  // object is held by any object.
  if (want.is_object()) {
    if (!have.is_object()) return false;
    for (auto it = want.begin(); it != want.end(); ++it) {
      auto found = have.find(it.key());
      if (found == have.end() || !holds_subset(*found, it.value())) return false;
    }
    return true;
  }
  return have == want;
}

// Finding a rule and using it up happen under one lock, so two connections cannot both take its
// last use. The caller gets a copy and can run slow actions without the lock. A rule with no
// `times` hides later rules for the same events.
std::optional<Rule> take_rule(std::string_view on, const json& params) {
  std::lock_guard lock(g_mutex);
  for (auto& rule : g_rules) {
    if (rule.on != on) continue;
    if (rule.times && *rule.times <= 0) continue;
    if (rule.params && !holds_subset(params, *rule.params)) continue;
    // With "times": 2 the count goes 2, 1, 0, and the third event falls through to a later rule.
    if (rule.times) --*rule.times;
    return rule;
  }
  return std::nullopt;
}

// The scratch directory beside the listening socket, as its launcher makes
// it: what a thread acknowledgement names among its writable roots.
std::string g_scratch;

// Only a string that is the placeholder and nothing else is replaced, so "x{{id}}" stays as it is.
// The id keeps its JSON type: a numeric 7 is put in as 7, not "7".
json with_id(const json& value, const json& id) {
  if (value.is_string() && value.get<std::string>() == "{{id}}") return id;
  if (value.is_string() && value.get<std::string>() == "{{scratch}}") return g_scratch;
  if (value.is_object() || value.is_array()) {
    json out = value;
    for (auto& item : out) item = with_id(item, id);
    return out;
  }
  return value;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again and the loop ends.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  // Two digits make a byte: "0a1f" gives 0x0a and 0x1f. A single digit left at the end is dropped,
  // and a pair that does not start with a hex digit throws.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---------------------------------------------------------------- thread model
// Answers the thread requests no rule took, from the script's "model"
// (see fake_app_server.hpp); under g_mutex.

struct Model {
  // Without a "model" element this stays false, and requests that no rule takes get no answer.
  bool present = false;
  json threads = json::array();
  json mutate = json::array();
  // Both counts go up after a request has been handled, by note_request, and decide when a
  // `mutate` entry is due.
  long requests = 0;
  std::map<std::string, long> requests_by_method;
};
// Filled while the script is loaded, before any connection thread exists; after that it is read
// and changed only under g_mutex.
Model g_model;

// Has no id yet; serve adds it before sending.
json rpc_error(long code, std::string message) { return {{"error", {{"code", code}, {"message", std::move(message)}}}}; }

// The pointer leads into the thread array. Adding a thread may move the array, so the pointer is
// good only until then, and only while g_mutex is held.
json* find_thread(const json& id) {
  for (auto& thread : g_model.threads)
    if (thread.value("id", json()) == id) return &thread;
  return nullptr;
}

// Returns a reference, perhaps to the fallback itself. A temporary fallback is gone after the full
// expression, so a caller that keeps the reference must pass something that lives longer, such as
// kNoEntries.
const json& member_or(const json& object, const char* key, const json& fallback) {
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

const json kNoEntries = json::array();

// One page of `count` entries, entry i made by `at(i)`: `size` entries a
// page; the cursor leading to page k (k >= 1) is the k-th of `cursors`,
// generated as "<prefix>k" unless given. A page gets a nextCursor when one
// is listed for it, so a list of cursors longer or shorter than the pages
// ends the listing early or late.
json page_of(std::size_t count, const std::function<json(std::size_t)>& at, const json& owner, const char* size_key,
             const char* cursors_key, const std::string& prefix, const json& cursor) {
  // At least one entry a page: with a size of 0 the loop making cursors below would never end.
  const std::size_t size = static_cast<std::size_t>(std::max(1L, owner.value(size_key, 100L)));
  json cursors = member_or(owner, cursors_key, json());
  if (!cursors.is_array()) {
    cursors = json::array();
    // With 250 entries and pages of 100, k runs over 1 and 2 (100 and 200 are below 250, 300 is
    // not). That makes two cursors and three pages of 100, 100 and 50.
    for (std::size_t k = 1; k * size < count; ++k) cursors.push_back(prefix + std::to_string(k));
  }
  std::size_t index = 0;
  if (!cursor.is_null()) {
    // The first match counts. With the cursors ["a", "a"], page 0 and page 1 both hand out "a",
    // and "a" leads to page 1 each time, so a client that just follows cursors goes round forever.
    // A null cursor is the request for page 0.
    auto found = std::find(cursors.begin(), cursors.end(), cursor);
    if (found == cursors.end()) return rpc_error(-32602, "unknown cursor " + cursor.dump());
    index = static_cast<std::size_t>(found - cursors.begin()) + 1;
  }
  json data = json::array();
  // A page past the last entry comes out empty, so a longer cursor list gives extra empty pages
  // and no error.
  for (std::size_t i = index * size; i < std::min(count, (index + 1) * size); ++i) data.push_back(at(i));
  json result = {{"data", std::move(data)}};
  if (index < cursors.size()) result["nextCursor"] = cursors[index];
  return {{"result", std::move(result)}};
}

// A turn as the server lists it: items only when its view is full.
json render_turn(const json& turn) {
  json out = {{"id", turn.at("id")}, {"status", member_or(turn, "status", json("completed"))}};
  // In any other view the items are an empty list, though the member is still sent.
  const bool full = member_or(turn, "itemsView", json("full")) == "full";
  out["items"] = full ? member_or(turn, "items", kNoEntries) : json::array();
  if (turn.contains("itemsView")) out["itemsView"] = turn["itemsView"];
  if (turn.contains("error")) out["error"] = turn["error"];
  return out;
}

// The caller must hold g_mutex. No value means the model has nothing to say and no reply is sent.
// Messages put in `after` are for the caller to send once the answer itself is out.
std::optional<json> model_answer(const std::string& method, const json& params, std::vector<json>& after) {
  if (!g_model.present) return std::nullopt;
  if (method == "turn/interrupt") {
    json* thread = find_thread(params.value("threadId", json()));
    if (!thread) return rpc_error(-32600, "thread not found");
    for (auto& turn : (*thread)["turns"]) {
      if (turn.value("id", json()) != params.value("turnId", json())) continue;
      // Interrupting a turn that is not in progress still succeeds but changes nothing and sends
      // no notification, so a second interrupt brings no second turn/completed.
      if (member_or(turn, "status", json("completed")) == "inProgress") {
        turn["status"] = "interrupted";
        // Rendered after the status was set, so the notification shows the turn as interrupted.
        after.push_back({{"method", "turn/completed"},
                         {"params", {{"threadId", thread->at("id")}, {"turn", render_turn(turn)}}}});
      }
      return json{{"result", json::object()}};
    }
    return rpc_error(-32600, "turn not found");
  }
  if (method == "initialize") return json{{"result", json::object()}};
  if (method == "thread/loaded/list") {
    // Sorted here because the script may list its threads in any order.
    std::vector<std::string> ids;
    for (const auto& thread : g_model.threads)
      if (thread.value("loaded", true)) ids.push_back(thread.at("id").get<std::string>());
    std::sort(ids.begin(), ids.end());
    return json{{"result", {{"data", ids}}}};
  }
  // From here on a thread must be named, and the lookup comes before the method is known: an
  // unknown thread gets an error even for a method the model does not support, while a known one
  // then gets no answer.
  if (!method.starts_with("thread/")) return std::nullopt;
  const json thread_id = params.is_object() ? params.value("threadId", json()) : json();
  json* thread = find_thread(thread_id);
  if (!thread) return rpc_error(-32600, "thread not found: " + thread_id.dump());
  const json cursor = params.value("cursor", json());
  const json& turns = member_or(*thread, "turns", kNoEntries);
  if (method == "thread/backgroundTerminals/terminate") {
    // The lookup by key makes a missing member as null, which the next line turns into an empty
    // list.
    json& terminals = (*thread)["terminals"];
    if (!terminals.is_array()) terminals = json::array();
    bool terminated = false;
    for (auto it = terminals.begin(); it != terminals.end(); ++it) {
      if (it->value("processId", json()) != params.value("processId", json())) continue;
      // A stubborn terminal is found but stays listed, and the answer is false, just as for a
      // process id that is not there.
      terminated = !it->value("stubborn", false);
      // Erasing makes the iterator invalid, so the loop has to be left right after it.
      if (terminated) terminals.erase(it);
      break;
    }
    return json{{"result", {{"terminated", terminated}}}};
  }
  if (method == "thread/read" || method == "thread/resume") {
    json out = {{"id", thread->at("id")},
                {"cwd", member_or(*thread, "cwd", json("/"))},
                {"historyMode", member_or(*thread, "historyMode", json("paginated"))},
                {"status", member_or(*thread, "status", json{{"type", "idle"}})}};
    for (const char* key : {"parentThreadId", "source"})
      if (thread->contains(key)) out[key] = (*thread)[key];
    // Present in both answers; for thread/resume it stays empty, whatever the request asked for.
    out["turns"] = json::array();
    if (method == "thread/read" && params.value("includeTurns", false))
      for (const auto& turn : turns) out["turns"].push_back(render_turn(turn));
    return json{{"result", {{"thread", std::move(out)}}}};
  }
  if (method == "thread/turns/list") {
    if (!thread->value("materialized", true))
      return rpc_error(-32600, "thread " + thread_id.get<std::string>() +
                                   " is not materialized yet; thread/turns/list is unavailable before first user message");
    return page_of(turns.size(), [&](std::size_t i) { return render_turn(turns[i]); }, *thread, "pageSize", "cursors",
                   "turns-", cursor);
  }
  if (method == "thread/items/list") {
    const json turn_id = params.value("turnId", json());
    for (const auto& turn : turns) {
      if (member_or(turn, "id", json()) != turn_id) continue;
      const json& items = member_or(turn, "items", kNoEntries);
      // Lets a script have item pages name another turn than the one asked for. The fallback is a
      // named variable, so the reference stays good while the page is made.
      const json& owner = member_or(turn, "itemTurnId", turn_id);
      return page_of(items.size(), [&](std::size_t i) { return json{{"turnId", owner}, {"item", items[i]}}; }, *thread,
                     "itemPageSize", "itemCursors", "items-", cursor);
    }
    return rpc_error(-32600, "turn not found: " + turn_id.dump());
  }
  if (method == "thread/backgroundTerminals/list") {
    const json& terminals = member_or(*thread, "terminals", kNoEntries);
    return page_of(terminals.size(), [&](std::size_t i) { return terminals[i]; }, *thread, "terminalPageSize",
                   "terminalCursors", "terminals-", cursor);
  }
  return std::nullopt;
}

// Counts one answered request and applies the changes due after it.
void note_request(const std::string& method) {
  // Takes the lock itself, so the caller must have let go of it. It is called once the answer is
  // sent, so a change shows from a later request on, not in the answer that set it off.
  std::lock_guard lock(g_mutex);
  if (!g_model.present) return;
  const long total = ++g_model.requests;
  const long of_method = ++g_model.requests_by_method[method];
  for (const auto& change : g_model.mutate) {
    const bool by_method = change.contains("method");
    if (by_method && change["method"] != method) continue;
    // {"after": 2, "method": "thread/read"} is due at the second thread/read, however many other
    // requests lie between; without the method it is due at the second request of any kind.
    // Counting starts at 1, so a missing or zero "after" never comes due.
    if (change.value("after", 0L) != (by_method ? of_method : total)) continue;
    json* thread = find_thread(change.at("thread"));
    if (!thread) {
      // The new thread has just an id until the members are set below; the rest comes from the
      // defaults used when it is shown. The pointer is taken after the push, which may have moved
      // the array.
      g_model.threads.push_back({{"id", change.at("thread")}});
      thread = &g_model.threads.back();
    }
    const json set = change.value("set", json::object());
    // Each member is replaced whole: setting "turns" drops the old list and does not add to it.
    for (auto it = set.begin(); it != set.end(); ++it) (*thread)[it.key()] = it.value();
  }
}

using WebSocket = websocket::stream<local::socket, false>;

// False when the connection is over.
bool act(WebSocket& ws, const json& action, const json& id) {
  // An empty action does nothing, and neither does one with an unknown name, which falls through
  // to the last line with no error set.
  if (!action.is_object() || action.empty()) return true;
  const std::string name = action.begin().key();
  const json& arg = action.begin().value();
  beast::error_code ec;
  if (name == "send") {
    ws.text(true);
    ws.write(asio::buffer(with_id(arg, id).dump()), ec);
  } else if (name == "send_raw") {
    ws.text(true);
    // The id goes in as JSON text, so a string id brings its own quotes and the script must not
    // put any around the placeholder.
    ws.write(asio::buffer(replace_all(arg.get<std::string>(), "{{id}}", id.dump())), ec);
  } else if (name == "send_repeat") {
    // {"text": T, "times": N}: a flood without a script of N entries.
    const std::string text = arg.at("text").get<std::string>();
    ws.text(true);
    // Stops at the first failed write, so a client that leaves in the middle of the flood ends it.
    for (long i = arg.at("times").get<long>(); i > 0 && !ec; --i) ws.write(asio::buffer(text), ec);
  } else if (name == "note") {
    // Tells the test how far the actions got.
    record({{"note", arg}});
  } else if (name == "send_bytes") {
    // Written straight to the socket below the WebSocket, so the script can send broken or partial
    // frames that the library would not make.
    asio::write(ws.next_layer(), asio::buffer(from_hex(arg.get<std::string>())), ec);
  } else if (name == "binary") {
    // The message type is a setting of the stream that lasts until changed, so it is put back to
    // text afterwards.
    ws.binary(true);
    ws.write(asio::buffer(arg.get<std::string>()), ec);
    ws.text(true);
  } else if (name == "ping") {
    ws.ping(websocket::ping_data(arg.get<std::string>()), ec);
  } else if (name == "close") {
    websocket::close_reason reason;
    if (arg.is_object()) reason = websocket::close_reason(static_cast<websocket::close_code>(arg.value("code", 1000)), arg.value("reason", std::string()));
    // Sends the Close frame and waits for the client's. That reply is taken in here and not by the
    // read loop, so the transcript gets no "close" line for it.
    ws.close(reason, ec);
    return false;
  } else if (name == "sleep_ms") {
    sleep_ms(arg.get<long>());
  } else if (name == "wait_file") {
    // Holds this connection until the test makes the file, or, given a
    // bound, until that bound has passed: a test whose client should have
    // moved on before it makes the file then fails instead of hanging.
    const std::string file = arg.is_object() ? arg.at("path").get<std::string>() : arg.get<std::string>();
    std::optional<std::chrono::steady_clock::time_point> until;
    if (arg.is_object()) until = std::chrono::steady_clock::now() + std::chrono::milliseconds(arg.at("at_most_ms").get<long>());
    while (!std::filesystem::exists(file) && (!until || std::chrono::steady_clock::now() < *until)) sleep_ms(5);
  } else if (name == "drop") {
    ws.next_layer().close(ec);
    return false;
  } else if (name == "exit") {
    // _exit does not flush the stdio buffers, so that is done first. It ends the whole process,
    // with every other connection.
    std::fflush(nullptr);
    ::_exit(arg.get<int>());
  }
  return !ec;
}

bool run_actions(WebSocket& ws, const Rule& rule, const json& id) {
  // The first action that ends the connection or fails to write stops the list; the actions after
  // it are not run.
  for (const auto& action : rule.then)
    if (!act(ws, action, id)) return false;
  return true;
}

// Reads the upgrade request up to its empty line.
std::optional<std::string> read_handshake(local::socket& socket) {
  std::string raw;
  char c;
  while (raw.size() < 65536) {
    beast::error_code ec;
    // One byte at a time, so nothing past the empty line is taken from the socket. Frames the
    // client sent early are left there for the WebSocket to read.
    std::size_t n = socket.read_some(asio::buffer(&c, 1), ec);
    if (ec || n == 0) return std::nullopt;
    raw.push_back(c);
    if (raw.size() >= 4 && raw.compare(raw.size() - 4, 4, "\r\n\r\n") == 0) return raw;
  }
  return std::nullopt;
}

// Runs one connection from handshake to end on a thread of its own. The upgrade request is read by
// hand before the WebSocket exists, which is what lets the transcript keep it raw and a script
// refuse it or leave it unanswered.
void serve(local::socket socket) {
  auto raw = read_handshake(socket);
  if (!raw) return;
  record({{"handshake", *raw}});
  // The use is spent here, before the handshake is answered, so it counts even when the upgrade
  // then fails.
  auto connect = take_rule("connect", json());
  if (connect) {
    for (const auto& action : connect->then) {
      if (action.contains("hang_handshake")) {
        // Holds the connection unanswered until the client gives up.
        char c;
        beast::error_code ec;
        while (socket.read_some(asio::buffer(&c, 1), ec) > 0 && !ec) {
        }
        return;
      }
      if (action.contains("bad_handshake")) {
        beast::error_code ec;
        asio::write(socket, asio::buffer(action["bad_handshake"].get<std::string>()), ec);
        // Ending the sending side tells the client that the reply is complete. What it still sends
        // is then read and thrown away until it closes.
        socket.shutdown(local::socket::shutdown_send, ec);
        char c;
        while (socket.read_some(asio::buffer(&c, 1), ec) > 0 && !ec) {
        }
        return;
      }
    }
  }
  WebSocket ws(std::move(socket));
  // The limit is 64 MiB, or 67108864 bytes, for one received message; a larger one makes the read
  // fail and ends the connection.
  ws.read_message_max(64u * 1024 * 1024);
  // Each write goes out as a single frame, however long the message is.
  ws.auto_fragment(false);
  // Control frames are handled while the stream is reading, so a pong is recorded only once the
  // script's actions are done and the read loop runs again.
  ws.control_callback([](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) record({{"pong", std::string(payload)}});
  });
  if (connect && connect->delay_ms > 0) sleep_ms(connect->delay_ms);
  beast::error_code ec;
  // The request was already taken from the socket, so its bytes are handed over for the library to
  // parse and answer.
  ws.accept(asio::buffer(*raw), ec);
  if (ec) return;
  // No request stands behind a connect rule, so "{{id}}" becomes null in its actions.
  if (connect && !run_actions(ws, *connect, nullptr)) return;

  beast::flat_buffer buffer;
  for (;;) {
    // A read appends to the buffer, so the message before must be cleared out first.
    buffer.consume(buffer.size());
    ws.read(buffer, ec);
    if (ec == websocket::error::closed) {
      const auto& reason = ws.reason();
      json close = reason.code == websocket::close_code::none
                       ? json(nullptr)
                       : json{{"code", static_cast<int>(reason.code)}, {"reason", std::string(reason.reason.data(), reason.reason.size())}};
      record({{"close", close}});
      if (auto rule = take_rule("close", json())) {
        for (const auto& action : rule->then) {
          // The connection is gone, so only the actions that do not need it are run; any others in
          // the rule are skipped.
          if (action.contains("exit") || action.contains("sleep_ms")) act(ws, action, nullptr);
        }
      }
      return;
    }
    if (ec) return;
    std::string text = beast::buffers_to_string(buffer.data());
    if (!ws.got_text()) {
      record({{"binary", text}});
      continue;
    }
    // Recorded before it is parsed or answered, so a client that has its answer can count on the
    // request being in the transcript, and texts that are not JSON are kept too.
    record({{"text", text}});
    json message = json::parse(text, nullptr, false);
    if (message.is_object() && !message.contains("method") && message.contains("id")) {
      // The client's answer to one of the fake's own requests.
      if (auto rule = take_rule("response", message); rule && !run_actions(ws, *rule, message["id"])) return;
      continue;
    }
    if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) continue;
    json params = message.value("params", json());
    // A missing id and an id of null look the same in this variable, so whether a reply is due is
    // always asked of the message itself.
    json id = message.contains("id") ? message["id"] : json();
    const std::string method = message["method"].get<std::string>();
    // Rules go before the model, so a script can override a single method and leave the others to
    // the model.
    auto rule = take_rule(method, params);
    if (!rule) {
      std::optional<json> answer;
      std::vector<json> after;
      if (message.contains("id")) {
        // The lock covers only the making of the answer. It must be free before the writes, where
        // a slow client would hold up all connections, and before note_request, which takes it
        // again.
        std::lock_guard lock(g_mutex);
        answer = model_answer(method, params, after);
      }
      if (answer) {
        (*answer)["id"] = id;
        ws.text(true);
        ws.write(asio::buffer(answer->dump()), ec);
        if (ec) return;
      }
      for (const auto& notification : after) {
        ws.text(true);
        ws.write(asio::buffer(notification.dump()), ec);
        if (ec) return;
      }
      // Counted even when the model had no answer to give; notifications, having no id, are not
      // counted.
      if (message.contains("id")) note_request(method);
      continue;
    }
    if (rule->delay_ms > 0) sleep_ms(rule->delay_ms);
    if (rule->reply && message.contains("id")) {
      json answer = with_id(*rule->reply, id);
      // A reply that is not an object could not carry the id, so it is replaced by an empty one.
      if (!answer.is_object()) answer = json::object();
      answer["id"] = id;
      ws.text(true);
      ws.write(asio::buffer(answer.dump()), ec);
      if (ec) return;
    }
    // When an action ends the connection, the request is not counted and no change falls due after
    // it.
    if (!run_actions(ws, *rule, id)) return;
    if (message.contains("id")) note_request(method);
  }
}

// How the process starts: "listen" (the default), "exit" (ends at once
// with status 3, before listening) or "silent" (never makes its socket and
// waits for a signal).
std::string g_start = "listen";

// ------------------------------------------------------------ start record
// With VORLITH_FAKE_APP_SERVER_START_RECORD set, the process appends one
// line describing how it was started ({"pid", "argv", "cwd", "env" (TMPDIR,
// TMP, TEMP, TMPPREFIX, null when unset), "stdio" (where descriptors 0-2
// lead), "pgid", "sid"}) and, when SIGTERM arrives, {"pid", "signal": 15}
// before it dies of that signal.

int g_start_record = -1;
// Made ready ahead of time, because a signal handler may not allocate or build JSON. A line such
// as {"pid":1234567,"signal":15} with its newline takes 28 of the 64 bytes.
char g_signal_line[64];
std::size_t g_signal_line_size = 0;

// {"sigterm": "ignore"}: SIGTERM is recorded and otherwise ignored.
volatile sig_atomic_t g_ignore_sigterm = 0;

// Uses only calls allowed in a signal handler. Unless SIGTERM is ignored, the default action is
// restored and the signal raised again; it is held back until the handler returns and then ends
// the process, so the parent sees a death by SIGTERM and not an exit code.
void on_sigterm(int) {
  if (g_start_record >= 0) (void)!::write(g_start_record, g_signal_line, g_signal_line_size);
  if (g_ignore_sigterm) return;
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
}

void record_start(int argc, char** argv) {
  const char* path = std::getenv("VORLITH_FAKE_APP_SERVER_START_RECORD");
  if (!path) return;
  // Opened for appending, so several starts can add their lines to one file.
  g_start_record = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_start_record < 0) return;
  json line;
  line["pid"] = ::getpid();
  line["argv"] = json::array();
  for (int i = 0; i < argc; ++i) line["argv"].push_back(argv[i]);
  char cwd[4096];
  line["cwd"] = ::getcwd(cwd, sizeof cwd) ? json(cwd) : json();
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TMPPREFIX"}) {
    const char* value = std::getenv(name);
    line["env"][name] = value ? json(value) : json();
  }
  line["stdio"] = json::array();
  for (int fd = 0; fd < 3; ++fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink puts no zero at the end, so the string is made from the returned length. A
    // descriptor that is closed gives null.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    line["stdio"].push_back(n < 0 ? json() : json(std::string(target, static_cast<std::size_t>(n))));
  }
  line["pgid"] = ::getpgrp();
  line["sid"] = ::getsid(0);
  const std::string text = line.dump() + "\n";
  (void)!::write(g_start_record, text.data(), text.size());
  const std::string signal_line = json{{"pid", ::getpid()}, {"signal", SIGTERM}}.dump() + "\n";
  // The handler is installed after this copy, so it cannot run with a half-filled line.
  g_signal_line_size = std::min(signal_line.size(), sizeof g_signal_line);
  std::memcpy(g_signal_line, signal_line.data(), g_signal_line_size);
  ::signal(SIGTERM, on_sigterm);
}

// Returns only the rules; the other kinds of element are stored in the globals on the way. Text
// that is not JSON, or a rule without "on", throws, which main reports as a bad script. With no
// path there are no rules and the server just listens and records.
std::vector<Rule> load_rules(const char* path) {
  std::vector<Rule> rules;
  if (!path) return rules;
  std::ifstream in(path);
  json script = json::parse(in);
  for (const auto& item : script) {
    // The kinds are tested in this order and each ends the element, so one holding both "sigterm"
    // and "start" has only its "sigterm" looked at.
    if (item.contains("sigterm")) {
      g_ignore_sigterm = item["sigterm"] == "ignore" ? 1 : 0;
      continue;
    }
    if (item.contains("start")) {
      g_start = item["start"].get<std::string>();
      continue;
    }
    if (item.contains("model")) {
      g_model.present = true;
      g_model.threads = item["model"].value("threads", json::array());
      g_model.mutate = item["model"].value("mutate", json::array());
      continue;
    }
    Rule rule;
    rule.on = item.at("on").get<std::string>();
    if (item.contains("params")) rule.params = item["params"];
    if (item.contains("reply")) rule.reply = item["reply"];
    rule.delay_ms = item.value("delay_ms", 0);
    if (item.contains("times")) rule.times = item["times"].get<long>();
    if (item.contains("then")) rule.then = item["then"];
    rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view prefix = "unix://";
  if (argc != 4 || std::string_view(argv[1]) != "app-server" || std::string_view(argv[2]) != "--listen" ||
      !std::string_view(argv[3]).starts_with(prefix)) {
    std::fprintf(stderr, "usage: %s app-server --listen unix://<path>\n", argv[0]);
    return 2;
  }
  const std::string path(std::string_view(argv[3]).substr(prefix.size()));
  // "/run/x/server.sock" gives "/run/x/scratch". Only the name is made here, not the directory; a
  // path without a slash leaves it empty.
  if (auto slash = path.rfind('/'); slash != std::string::npos) g_scratch = path.substr(0, slash) + "/scratch";
  try {
    // Loaded before any thread is started, so this needs no lock.
    g_rules = load_rules(std::getenv("VORLITH_FAKE_APP_SERVER_SCRIPT"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake app-server: bad script: %s\n", e.what());
    return 2;
  }
  if (const char* transcript = std::getenv("VORLITH_FAKE_APP_SERVER_TRANSCRIPT"))
    g_transcript = ::open(transcript, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Comes after the script, which says whether SIGTERM is ignored, and before the start modes, so
  // a process that exits at once or stays silent still leaves its line.
  record_start(argc, argv);
  // With a start record the handler does the ignoring, since it has to write its line first;
  // without one the signal can be ignored outright.
  if (g_ignore_sigterm && g_start_record < 0) ::signal(SIGTERM, SIG_IGN);
  if (g_start == "exit") return 3;
  // pause returns after each handled signal, so an ignored SIGTERM comes back here and the loop
  // waits again.
  if (g_start == "silent")
    for (;;) ::pause();

  asio::io_context io;
  local::acceptor acceptor(io);
  beast::error_code ec;
  acceptor.open(local(), ec);
  // Each step runs only if the one before it worked, so the message below gives the first error.
  if (!ec) acceptor.bind(local::endpoint(path), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "fake app-server: listen on %s: %s\n", path.c_str(), ec.message().c_str());
    return 1;
  }
  // Printed only when a client can already connect, as the launcher waits for exactly this line.
  // Standard output is a pipe there and would keep the text in its buffer, hence the flush.
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    local::socket socket(io);
    acceptor.accept(socket, ec);
    // A failed accept costs only that connection; the next round starts with a new socket.
    if (ec) continue;
    // The handle is dropped at once, which leaves the thread running on its
    // own: a script's "exit" ends the process from one connection's thread,
    // and a finished thread nobody joined yet would read as a leak under a
    // thread sanitizer and change the status the script asked for.
    (void)vorlith_platform::spawn_named_thread(
        "fake-app-server", [s = std::make_shared<local::socket>(std::move(socket))]() mutable { serve(std::move(*s)); });
  }
}
