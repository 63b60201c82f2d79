/*
 * Finds a runnable Codex CLI, prepares a home directory that points it at a loopback model, and
 * plays that model from scripted answers. The paths found by the lookup go to CodexHome, which
 * links one of them into its own bin directory and writes the config naming the model's port. A
 * request to that port reaches the model's handler, which takes the next scripted answer and
 * streams it back as Responses events. The recorded requests are then read back from the same
 * server, so a test can check what the CLI sent.
 */
#include "vorlith_testkit/codex_cli.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/process.hpp"
#include "vorlith_testkit/waits.hpp"

namespace vorlith_testkit::codex {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using http::typed_event;

// A file that cannot be opened gives an empty string, since the iterators of a failed stream meet
// at once.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One answer as the CLI reads a Responses stream: the response created,
// its text streamed, each output item done, then the response completed
// with its id and usage.
std::string render(const ModelAnswer& answer, std::size_t sequence) {
  // The sequence number goes into both the response id and the message id, so with sequence 3 they
  // are "resp-3" and "msg-3". The created and completed events must carry the same response id.
  const std::string id = "resp-" + std::to_string(sequence);
  json items = json::array();
  // The message comes before the calls in the stream. An answer with neither text nor calls still
  // gives a whole stream: created, then completed, with no items between.
  if (!answer.text.empty())
    items.push_back({{"type", "message"},
                     {"role", "assistant"},
                     {"id", "msg-" + std::to_string(sequence)},
                     {"content", json::array({{{"type", "output_text"}, {"text", answer.text}}})}});
  for (const auto& call : answer.calls) {
    // The arguments travel as a JSON text inside a string, as the Responses format has them, and
    // not as a nested object; hence the dump.
    json item = {{"type", "function_call"}, {"call_id", call.id}, {"name", call.name},
                 {"arguments", call.arguments.dump()}};
    if (!call.tool_namespace.empty()) item["namespace"] = call.tool_namespace;
    items.push_back(std::move(item));
  }
  std::string out = typed_event({{"type", "response.created"}, {"response", {{"id", id}}}});
  for (const auto& item : items) out += typed_event({{"type", "response.output_item.done"}, {"item", item}});
  // The counts are fixed and only have to agree with each other: 1 in and 1 out make the total of
  // 2.
  const json usage = {{"input_tokens", 1},
                      {"input_tokens_details", nullptr},
                      {"output_tokens", 1},
                      {"output_tokens_details", nullptr},
                      {"total_tokens", 2}};
  out += typed_event({{"type", "response.completed"}, {"response", {{"id", id}, {"usage", usage}}}});
  return out;
}

}  // namespace

namespace {

// The package installed at `prefix` by install.cmake, or why there is none.
std::expected<InstalledCli, std::string> installed_at(const fs::path& prefix) {
  // The marker file is looked at first and wins over anything else found under the prefix. Its
  // text, less the trailing newlines, becomes the error, so it can be joined with more text on one
  // line.
  if (fs::exists(prefix / "unavailable.txt")) {
    std::string reason = read_text(prefix / "unavailable.txt");
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    return std::unexpected(std::move(reason));
  }
  const fs::path launcher = prefix / "node_modules" / ".bin" / "codex";
  if (!fs::exists(launcher)) return std::unexpected("the Codex CLI is not installed at " + prefix.string());
  for (const auto& package : fs::directory_iterator(prefix / "node_modules" / "@openai")) {
    if (!package.path().filename().string().starts_with("codex-") || !fs::exists(package.path() / "vendor")) continue;
    for (const auto& triple : fs::directory_iterator(package.path() / "vendor")) {
      const fs::path native = triple.path() / "bin" / "codex";
      if (fs::exists(native)) return InstalledCli{launcher.string(), native.string()};
    }
  }
  return std::unexpected("the Codex CLI at " + prefix.string() + " has no native binary");
}

}  // namespace

std::expected<InstalledCli, std::string> installed_cli() { return installed_at(VORLITH_CODEX_CLI_PREFIX); }

// Tries the installed prefix, then the debug prefix when one is compiled in, then the search path.
// The first attempt's error is kept, because each later failure message starts with it.
std::expected<InstalledCli, std::string> find_cli() {
  auto installed = installed_cli();
  if (installed) return installed;
#ifdef VORLITH_CODEX_CLI_DEBUG_PREFIX
  if (auto debug = installed_at(VORLITH_CODEX_CLI_DEBUG_PREFIX)) return debug;
#endif
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    // The remaining text is moved on before any entry can be skipped, so a continue cannot loop on
    // the same entry. For "/a:/b" the colon is at 2, giving "/a" and leaving "/b"; the next round
    // finds no colon, takes all of "/b" and leaves nothing, which ends the loop.
    const auto colon = dirs.find(':');
    const fs::path dir(std::string(dirs.substr(0, colon)));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    const fs::path candidate = dir / "codex";
    // Empty and relative entries are passed over, as what they name depends on the current
    // directory.
    if (dir.empty() || !dir.is_absolute() || ::access(candidate.c_str(), X_OK) != 0) continue;
    vorlith_platform::ProcessSpec spec;
    spec.program = candidate.string();
    spec.argv = {"codex", "--version"};
    auto ran = vorlith_platform::run_process(spec, {.timeout = std::chrono::seconds(30)});
    std::string version = ran ? ran->out : std::string();
    while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
    // The space before the version makes the suffix match a whole word: with a pinned 1.2.3, an
    // output ending in " 11.2.3" is refused. The first executable candidate decides, so a wrong
    // version is an error and later directories are not tried.
    if (!ran || ran->status != 0 || !version.ends_with(std::string(" ") + kPinnedVersion))
      return std::unexpected(installed.error() + "; the codex on the search path (" + candidate.string() +
                             ") reports \"" + version + "\", not the pinned " + kPinnedVersion);
    // Both paths are the same here, so CodexHome links the same file whichever program it is asked
    // for.
    return InstalledCli{candidate.string(), candidate.string()};
  }
  return std::unexpected(installed.error() + "; no codex on the search path");
}

namespace {

// A request of the CLI's thread-title side thread: its turn metadata, a
// JSON text in the client metadata, names that thread source.
bool titles_thread(const json& body) {
  // Each level is checked before it is entered, so a body of another shape, including one that did
  // not parse, counts as an ordinary request.
  if (!body.is_object()) return false;
  auto metadata = body.find("client_metadata");
  if (metadata == body.end() || !metadata->is_object()) return false;
  auto turn = metadata->find("x-codex-turn-metadata");
  if (turn == metadata->end() || !turn->is_string()) return false;
  // Parsing without exceptions gives a discarded value for bad text, which then fails the
  // is_object test below.
  const json parsed = json::parse(turn->get<std::string>(), nullptr, false);
  return parsed.is_object() && parsed.value("thread_source", "") == "thread_title";
}

}  // namespace

// The handler holds `this`, so the model must stay at one address for as long as the server can
// call it.
CodexModel::CodexModel() : server_([this](http::Exchange& exchange) { serve(exchange); }) {}

// Bodies keep the order of the server's list, with title requests among them. One that does not
// parse stays in as a discarded value, so positions still match the requests.
std::vector<json> CodexModel::bodies() const {
  std::vector<json> out;
  for (const auto& request : server_.requests())
    if (request.target.starts_with("/v1/responses")) out.push_back(json::parse(request.body, nullptr, false));
  return out;
}

// The count goes straight to the server, without the path filter that bodies applies.
bool CodexModel::wait_for_requests(std::size_t count) const {
  return server_.wait_for_requests(count, std::chrono::minutes(1));
}

void CodexModel::serve(http::Exchange& exchange) {
  if (exchange.request().method != "POST" || !exchange.request().target.starts_with("/v1/responses")) {
    exchange.respond(404, "text/plain", "not here");
    return;
  }
  // Filled in by the callback handed to the answer queue below, so the number is the request count
  // at the moment the queue runs it, not at the moment the request came in.
  std::size_t sequence = 0;
  const json body = json::parse(exchange.request().body, nullptr, false);
  if (titles_thread(body)) {
    // The interactive CLI names its thread by a request of its own, sent
    // beside the turn's first one and in either order: it takes none of
    // the script, which is the conversation's.
    exchange.start_stream();
    exchange.send_chunk(render(ModelAnswer::saying("A title"), server_.request_count()));
    exchange.end_stream();
    return;
  }
  ModelAnswer answer = answers_.next(body, [&] { sequence = server_.request_count(); });
  // The hook gets the exchange itself. When it returns false nothing more is done here, and no
  // stream is started.
  if (answer.before && !answer.before(exchange)) return;
  exchange.start_stream();
  exchange.send_chunk(render(answer, sequence));
  exchange.end_stream();
}

// The base URL must end in /v1, as serve and bodies recognise a model request by the /v1/responses
// prefix.
std::string config_toml(std::uint16_t model_port) {
  // Nothing the CLI would fetch on its own: no update check, analytics,
  // plugins, apps or daemon; the model is the loopback one.
  return "model = \"test-model\"\n"
         "model_provider = \"loopback\"\n"
         "check_for_update_on_startup = false\n"
         "\n"
         "[analytics]\n"
         "enabled = false\n"
         "\n"
         "[features]\n"
         "plugins = false\n"
         "remote_plugin = false\n"
         "apps = false\n"
         "in_app_updates = false\n"
         "daemon_updates = false\n"
         "daemon_auto_start = false\n"
         "plugin_sharing = false\n"
         "browser_use = false\n"
         "computer_use = false\n"
         "\n"
         "[model_providers.loopback]\n"
         "name = \"loopback\"\n"
         "base_url = \"http://127.0.0.1:" +
         std::to_string(model_port) +
         "/v1\"\n"
         "wire_api = \"responses\"\n";
}

CodexHome::CodexHome(const InstalledCli& cli, Program program, std::uint16_t model_port) {
  // The directory must exist before the config is opened for writing. The stream is a temporary,
  // so the file is closed by the end of its statement.
  fs::create_directories(codex_home());
  std::ofstream(fs::path(codex_home()) / "config.toml") << config_toml(model_port);
  fs::create_directories(bin());
  // Creating the link throws when one is already there, so a directory can be set up only once.
  fs::create_symlink(program == Program::Launcher ? cli.launcher : cli.native, fs::path(bin()) / "codex");
}

std::map<std::string, std::string> CodexHome::environment() const {
  // The home's own bin comes first, so a plain "codex" finds the linked one before any in the
  // system directories.
  return {{"HOME", home()}, {"CODEX_HOME", codex_home()}, {"PATH", bin() + ":/usr/local/bin:/usr/bin:/bin"}};
}

}  // namespace vorlith_testkit::codex
