/*
 * Finds the installed binary, serves it scripted model answers over loopback HTTP, and writes the
 * home folder that points it at that server. A request passes through serve, which takes the next
 * answer from the script and renders it either as an event stream or as one JSON message,
 * depending on what the body asks for. Both forms start from the same message head, and the
 * server's recorded requests are what bodies() reads back later. The home needs the model's port,
 * so the model has to exist first.
 */
#include "vorlith_testkit/claude_code.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

namespace vorlith_testkit::claude_code {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using http::typed_event;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the missing parent folders and replaces any earlier content. The temporary stream closes
// at the end of its statement, so the text is written out before the mode is narrowed to the
// owner.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

const json kUsage = {{"input_tokens", 1}, {"output_tokens", 1}};

// The stop reason starts as null: a stream supplies it later in its message_delta event, while
// render_message overwrites it in place.
json message_head(std::size_t sequence) {
  return {{"id", "msg_" + std::to_string(sequence)},
          {"type", "message"},
          {"role", "assistant"},
          {"model", "claude-loopback"},
          {"content", json::array()},
          {"stop_reason", nullptr},
          {"stop_sequence", nullptr},
          {"usage", kUsage}};
}

// One answer as Claude Code reads a Messages stream: the message started,
// each content block started, filled and stopped by its index (the text
// first, then each tool use), the stop reason with the usage, the end.
std::string render_stream(const ModelAnswer& answer, std::size_t sequence) {
  std::string out = typed_event({{"type", "message_start"}, {"message", message_head(sequence)}});
  // Advances only when a block is written, so the indexes have no gaps: text with two calls gives
  // 0, 1 and 2, and a single call without text gets 0.
  std::size_t index = 0;
  if (!answer.text.empty()) {
    out += typed_event({{"type", "content_block_start"},
                        {"index", index},
                        {"content_block", {{"type", "text"}, {"text", ""}}}});
    out += typed_event({{"type", "content_block_delta"},
                        {"index", index},
                        {"delta", {{"type", "text_delta"}, {"text", answer.text}}}});
    out += typed_event({{"type", "content_block_stop"}, {"index", index++}});
  }
  for (const auto& call : answer.calls) {
    out += typed_event({{"type", "content_block_start"},
                        {"index", index},
                        {"content_block",
                         {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", json::object()}}}});
    // The block opens with an empty input, and the real arguments follow as JSON text in a single
    // delta, not as a nested object.
    out += typed_event({{"type", "content_block_delta"},
                        {"index", index},
                        {"delta", {{"type", "input_json_delta"}, {"partial_json", call.input.dump()}}}});
    out += typed_event({{"type", "content_block_stop"}, {"index", index++}});
  }
  // Any call makes the stop reason tool_use, even when the answer also has text.
  const std::string stop = answer.calls.empty() ? "end_turn" : "tool_use";
  out += typed_event({{"type", "message_delta"},
                      {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                      {"usage", {{"output_tokens", 1}}}});
  out += typed_event({{"type", "message_stop"}});
  return out;
}

// The same answer as one JSON message, for a request that does not stream.
std::string render_message(const ModelAnswer& answer, std::size_t sequence) {
  json message = message_head(sequence);
  if (!answer.text.empty()) message["content"].push_back({{"type", "text"}, {"text", answer.text}});
  for (const auto& call : answer.calls)
    message["content"].push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.input}});
  message["stop_reason"] = answer.calls.empty() ? "end_turn" : "tool_use";
  return message.dump();
}

}  // namespace

std::expected<std::string, std::string> installed_cli() {
  const fs::path prefix(VORLITH_CLAUDE_CODE_PREFIX);
  // This marker file is looked for first, and its text becomes the error the caller sees.
  if (fs::exists(prefix / "unavailable.txt")) return std::unexpected(read_text(prefix / "unavailable.txt"));
  const fs::path scope = prefix / "node_modules" / "@anthropic-ai";
  // With an error code, a missing folder gives an empty range instead of throwing, so the search
  // falls through to the error at the end.
  std::error_code ec;
  for (const auto& package : fs::directory_iterator(scope, ec)) {
    const fs::path native = package.path() / "claude";
    // The trailing hyphen passes over a package named just claude-code; a match must also hold a
    // regular file called claude.
    if (package.path().filename().string().starts_with("claude-code-") && fs::is_regular_file(native))
      return native.string();
  }
  return std::unexpected("Claude Code is not installed at " + prefix.string());
}

// The handler captures this, so the object must stay where it is. The answers are declared before
// the server, so they are ready before it can call serve and are destroyed after it.
ClaudeModel::ClaudeModel() : server_([this](http::Exchange& exchange) { serve(exchange); }) {}

std::vector<json> ClaudeModel::bodies() const {
  std::vector<json> out;
  // The slash test leaves out subpaths such as /v1/messages/count_tokens but keeps a query, as in
  // /v1/messages?beta=true. A body that does not parse is added as a discarded value, so it still
  // counts.
  for (const auto& request : server_.requests())
    if (request.method == "POST" && request.target.starts_with("/v1/messages") &&
        !request.target.starts_with("/v1/messages/"))
      out.push_back(json::parse(request.body, nullptr, false));
  return out;
}

void ClaudeModel::serve(http::Exchange& exchange) {
  const auto& target = exchange.request().target;
  // Must come before the general test, whose prefix also matches this path. Answering here keeps
  // token counts from using up a scripted answer.
  if (exchange.request().method == "POST" && target.starts_with("/v1/messages/count_tokens")) {
    exchange.respond(200, "application/json", R"({"input_tokens":1})");
    return;
  }
  if (exchange.request().method != "POST" || !target.starts_with("/v1/messages")) {
    exchange.respond(404, "text/plain", "not here");
    return;
  }
  const json body = json::parse(exchange.request().body, nullptr, false);
  std::size_t sequence = 0;
  // The callback sets the number used in the message id, so a request count of 3 gives msg_3.
  ModelAnswer answer = answers_.next(body, [&] { sequence = server_.request_count(); });
  // A hook that returns false ends the handling here, with nothing further sent.
  if (answer.before && !answer.before(exchange)) return;
  // The object test comes first because value() throws on any other JSON type; a body that did not
  // parse therefore gets the plain message.
  if (!body.is_object() || !body.value("stream", false)) {
    exchange.respond(200, "application/json", render_message(answer, sequence));
    return;
  }
  exchange.start_stream();
  exchange.send_chunk(render_stream(answer, sequence));
  exchange.end_stream();
}

// Blocks are joined with no separator, and those of other types are skipped. Missing content, or
// content that is neither a string nor an array, gives an empty string.
std::string message_text(const json& message) {
  const auto content = message.find("content");
  if (content == message.end()) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string out;
  if (content->is_array())
    for (const auto& block : *content)
      if (block.is_object() && block.value("type", "") == "text") out += block.value("text", "");
  return out;
}

ClaudeHome::ClaudeHome(const std::string& cli, std::uint16_t model_port, const std::vector<std::string>& trusted) {
  // Everything Claude Code would reach out for on its own is off; the one
  // server it talks to is the loopback model.
  const json env = {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(model_port)},
                    {"ANTHROPIC_API_KEY", kApiKey},
                    {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                    {"CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL", "1"},
                    {"DISABLE_AUTOUPDATER", "1"},
                    {"DISABLE_ERROR_REPORTING", "1"},
                    {"DISABLE_TELEMETRY", "1"}};
  const json settings = {{"env", env}, {"permissions", {{"allow", json::array({"Write", "Edit", "Read"})}}}};
  // Creates the home folder and .claude together under the default mode, so each is then narrowed
  // to its owner separately.
  fs::create_directories(fs::path(home()) / ".claude");
  fs::permissions(home(), fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(fs::path(home()) / ".claude", fs::perms::owner_all, fs::perm_options::replace);
  write_text(fs::path(home()) / ".claude" / "settings.json", settings.dump(2));
  // Its first run over: no onboarding, the key approved, no trust question
  // for the folders the test works in.
  json projects = json::object();
  // Folder paths are the object's keys, so a folder listed twice yields one entry.
  for (const auto& folder : trusted) projects[folder] = {{"hasTrustDialogAccepted", true}};
  const json state = {{"hasCompletedOnboarding", true},
                      {"customApiKeyResponses", {{"approved", json::array({kApiKey})}, {"rejected", json::array()}}},
                      {"projects", projects}};
  write_text(fs::path(home()) / ".claude.json", state.dump(2));
  fs::create_directories(bin());
  // Linked under the fixed name claude, so a lookup through PATH finds it whatever the path in
  // `cli` is.
  fs::create_symlink(cli, fs::path(bin()) / "claude");
}

// The bin folder leads PATH, so the linked binary wins over a claude installed on the system.
std::map<std::string, std::string> ClaudeHome::environment() const {
  return {{"HOME", home()}, {"PATH", bin() + ":/usr/local/bin:/usr/bin:/bin"}};
}

}  // namespace vorlith_testkit::claude_code
