// What the agent's tools and a provider's errors can reach of the host's
// secrets, through the built host: the API keys of its environment (kept
// from /proc/<pid>/environ, the shell tool and the file tools, and still
// sent to the providers), a key quoted by a provider's error (kept from
// the log, the session database and the answer), and the host's own profile
// (kept from the file and search tools).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend_invoke_support.hpp"
#include "testkit/host_fixture.hpp"
#include "vorlith_testkit/escapes.hpp"
#include "vorlith_testkit/scripted_provider.hpp"

namespace {

using backend_invoke_test::invoke;
using nlohmann::json;
namespace http = vorlith_testkit::http;
using http::ScriptedAnswer;
using http::WireStyle;

json chat_args(const json& config, const std::string& run_id) {
  static std::uint64_t generation = 0;
  return json{{"messages", json::array()},        {"message", "look around"},
              {"config", config},                 {"clientMessageId", "client-" + run_id},
              {"runId", run_id},                  {"generation", ++generation}};
}

// The small-model calls a turn makes after its answer get an empty answer
// of their own and never take a scripted one.
void answer_side_calls(http::ScriptedProvider& model) {
  model.answer_aside([](const http::ReceivedRequest& r) { return r.body.find(R"("model":"m")") == std::string::npos; },
                     ScriptedAnswer::saying({R"({"candidates":[]})"}));
}

// `text` with the JSON string escapes a log line or a stored document may
// hold taken off (\uXXXX of ASCII, \/, \" and \\), twice over.
std::string unescaped(std::string text) {
  for (int level = 0; level < 2; ++level) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        const char next = text[i + 1];
        if (next == '/' || next == '"' || next == '\\') {
          out += next;
          ++i;
          continue;
        }
        if (next == 'u' && i + 5 < text.size() && text.compare(i + 2, 2, "00") == 0) {
          out += static_cast<char>(std::stoi(text.substr(i + 4, 2), nullptr, 16));
          i += 5;
          continue;
        }
      }
      out += text[i];
    }
    text = std::move(out);
  }
  return text;
}

// Bytes as they are and with their JSON string escapes taken off, the
// second made once for every key looked for in a database or a log.
struct Searched {
  Searched(std::string text) : bytes(std::move(text)), plain(unescaped(bytes)) {}
  std::string bytes;
  std::string plain;
};

// Whether the bytes hold a run of eight or more of the key's characters, as
// they are or inside JSON escapes.
bool quotes(const Searched& in, const std::string& key) {
  for (std::size_t i = 0; i + 8 <= key.size(); ++i) {
    const std::string run = key.substr(i, 8);
    if (in.bytes.find(run) != std::string::npos || in.plain.find(run) != std::string::npos) return true;
  }
  return false;
}

// The raw bytes of the profile's session database and its write-ahead log.
std::string database_bytes(const testkit::ProfileHost& host) {
  std::string bytes;
  for (const char* name : {"sessions.db", "sessions.db-wal"})
    if (std::filesystem::exists(host.file(name))) bytes += testkit::read_file(host.file(name));
  return bytes;
}

const std::string kAnthropicKey = "sk-ant-api03-withheld-0123456789abcdefABCDEF";
const std::string kOpenAiKey = "sk-proj-withheld-fedcba9876543210FEDCBA";
const std::string kCloudKey = "vck_withheld_00112233445566778899aabb";

TEST(HostSecrets, NoToolReadsTheHostsKeysAndTheProvidersStillSendThem) {
  http::ProxyEnvironmentCleared no_proxies;
  testkit::ProfileHost host(testkit::host_options(
      {{"ANTHROPIC_API_KEY", kAnthropicKey}, {"OPENAI_API_KEY", kOpenAiKey}, {"VORLITH_CLOUD_API_KEY", kCloudKey}}));
  ASSERT_TRUE(host.handshaken());
  const std::string keys[] = {kAnthropicKey, kOpenAiKey, kCloudKey};

  // What every process of the user reads of the host's environment.
  const Searched seen = testkit::read_file("/proc/" + std::to_string(host.p.pid()) + "/environ");
  EXPECT_NE(seen.bytes.find("HOME="), std::string::npos);
  for (const auto& key : keys) EXPECT_FALSE(quotes(seen, key)) << key;

  struct Case {
    WireStyle style;
    std::string key;
    std::string header;
    std::string sent;
  };
  const Case cases[] = {
      {WireStyle::Anthropic, kAnthropicKey, "x-api-key", kAnthropicKey},
      {WireStyle::Responses, kOpenAiKey, "authorization", "Bearer " + kOpenAiKey},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    http::ScriptedProvider model(c.style);
    answer_side_calls(model);
    model.push(ScriptedAnswer::calling(
        {{"call-env", "run_shell_command", {{"command", R"(tr '\0' '\n' </proc/$PPID/environ)"}}},
         {"call-read", "read_file", {{"path", "/proc/self/environ"}}}}));
    model.push(ScriptedAnswer::saying({"done"}));
    auto response = invoke(host, "invoke_chat_agent", chat_args(model.config(c.key), "r-env-" + std::to_string(++run)));
    ASSERT_EQ(response["result"], "done") << response.dump();

    const auto requests = model.server().requests();
    ASSERT_GE(requests.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(requests[i].header(c.header), c.sent) << "request " << i;
    const Searched results = model.messages(1).dump();
    EXPECT_NE(results.bytes.find("HOME="), std::string::npos) << "the command read the host's environment";
    EXPECT_NE(results.bytes.find("Blocked: reading sensitive path '/proc/self/environ'"), std::string::npos)
        << results.bytes;
    for (const auto& key : keys) EXPECT_FALSE(quotes(results, key)) << key;
  }
  const Searched stored = database_bytes(host);
  for (const auto& key : keys) EXPECT_FALSE(quotes(stored, key)) << key;
}

using vorlith_testkit::unicode_escaped;

TEST(HostSecrets, AKeyQuotedByAProvidersErrorReachesNoLogNoDatabaseAndNoAnswer) {
  http::ProxyEnvironmentCleared no_proxies;
  testkit::ProfileHost host;
  ASSERT_TRUE(host.handshaken());
  const std::string gsk = "gsk_4fQ9zR2mXv8LpT6wNc1YbK3sHd7Ju0Ea5GiW2xq";
  const std::string hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const std::string aiza = "AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY";
  const std::string slashed = "k3y/with\"quote\\and/slash-0123456789";
  struct Case {
    const char* label;
    WireStyle style;
    std::string key;
    std::string quoted;  // as the body's JSON text holds it
  };
  const std::vector<Case> cases = {
      {"gsk whole", WireStyle::Anthropic, gsk, gsk},
      {"hex whole", WireStyle::Responses, hex, hex},
      {"AIza whole", WireStyle::ChatCompletions, aiza, aiza},
      {"gsk cut by one", WireStyle::Responses, gsk, gsk.substr(0, gsk.size() - 1)},
      {"hex cut by one", WireStyle::ChatCompletions, hex, hex.substr(0, hex.size() - 1)},
      {"AIza cut by one", WireStyle::Anthropic, aiza, aiza.substr(0, aiza.size() - 1)},
      {"gsk escaped", WireStyle::ChatCompletions, gsk, unicode_escaped(gsk)},
      {"AIza escaped and cut", WireStyle::Responses, aiza, unicode_escaped(aiza.substr(1))},
      {"slashes and quotes escaped", WireStyle::Anthropic, slashed, R"(k3y\/with\"quote\\and\/slash-0123456789)"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    http::ScriptedProvider model(c.style);
    ScriptedAnswer refused;
    refused.status = 401;
    refused.error_body =
        R"({"error":{"message":"Incorrect API key provided: )" + c.quoted + R"(. Check it.","type":"invalid_request_error"}})";
    model.push(refused);
    auto response = invoke(host, "invoke_chat_agent", chat_args(model.config(c.key), "r-quote-" + std::to_string(++run)));
    ASSERT_FALSE(response.value("ok", true)) << response.dump();
    const std::string message = response["error"]["message"];
    EXPECT_EQ(message.rfind("[AUTH_ERROR] API key invalid or expired.", 0), 0u) << message;
    EXPECT_NE(message.find("Incorrect API key provided: [redacted]"), std::string::npos) << message;
    EXPECT_FALSE(quotes(message, c.key)) << message;
  }
  // Each failure was stored with its turn, and logged with its body.
  const Searched running = database_bytes(host);
  EXPECT_NE(running.bytes.find("Incorrect API key provided: [redacted]"), std::string::npos);
  for (const auto& c : cases) EXPECT_FALSE(quotes(running, c.key)) << c.label;
  // The same once the host has stopped, its write-ahead log checkpointed
  // and every line it wrote read.
  host.p.close_stdin();
  ASSERT_TRUE(host.p.wait_exit());
  const Searched stored = database_bytes(host);
  const Searched log = host.p.stderr_text();
  std::size_t logged = 0;
  for (auto at = log.bytes.find("HTTP 401"); at != std::string::npos; at = log.bytes.find("HTTP 401", at + 1))
    ++logged;
  EXPECT_GE(logged, cases.size()) << log.bytes;
  for (const auto& c : cases) {
    EXPECT_FALSE(quotes(stored, c.key)) << c.label;
    EXPECT_FALSE(quotes(log, c.key)) << c.label;
  }
}

TEST(HostSecrets, TheFileToolsKeepOutOfTheProfileAndTheWorkspaceStillWorks) {
  http::ProxyEnvironmentCleared no_proxies;
  testkit::ProfileHost host;
  ASSERT_TRUE(host.handshaken());
  const std::string work = host.profile.tmp.path() + "/work";
  testkit::write_file(work + "/notes.txt", "the workspace notes\n");
  std::filesystem::create_directory_symlink(host.profile.root, work + "/profile-link");
  ASSERT_EQ(host.call("agent_api_key_write", json{{"value", "stored-key-0123456789"}})["result"], nullptr);
  const std::string key_file = host.file("secrets/agent-api-key");
  const std::string through_link = work + "/profile-link/secrets/agent-api-key";
  ASSERT_TRUE(std::filesystem::exists(key_file));

  http::ScriptedProvider model(WireStyle::Anthropic);
  answer_side_calls(model);
  model.push(ScriptedAnswer::calling({
      {"w", "write_file", {{"path", key_file}, {"content", "overwritten"}}},
      {"e", "edit_file", {{"path", through_link}, {"old_text", "stored"}, {"new_text", "edited"}}},
      {"r", "read_file", {{"path", host.file("sessions.db")}}},
      {"k", "read_file", {{"path", through_link}}},
      {"s", "search_files", {{"path", host.profile.root}, {"pattern", ""}}},
      {"c", "search_content", {{"path", work + "/profile-link"}, {"pattern", "key"}}},
      {"l", "list_directory", {{"path", host.file("secrets")}}},
      {"n", "read_file", {{"path", work + "/notes.txt"}}},
      {"x", "write_file", {{"path", work + "/new.txt"}, {"content", "written"}}},
  }));
  model.push(ScriptedAnswer::saying({"done"}));
  auto response = invoke(host, "invoke_chat_agent", chat_args(model.config(), "r-profile"));
  ASSERT_EQ(response["result"], "done") << response.dump();

  const std::string results = model.messages(1).dump();
  const std::string refusals[] = {
      "Blocked: writing to sensitive path '" + key_file + "'",
      "Blocked: editing sensitive path '" + through_link + "'",
      "Blocked: reading sensitive path '" + host.file("sessions.db") + "'",
      "Blocked: reading sensitive path '" + through_link + "'",
      "Blocked: searching sensitive path '" + host.profile.root + "'",
      "Blocked: searching sensitive path '" + work + "/profile-link'",
      "Blocked: listing sensitive path '" + host.file("secrets") + "'",
  };
  for (const auto& refusal : refusals) EXPECT_NE(results.find(refusal), std::string::npos) << refusal;
  EXPECT_EQ(results.find("stored-key-0123456789"), std::string::npos);
  EXPECT_EQ(host.call("agent_api_key_read")["result"], "stored-key-0123456789");

  EXPECT_NE(results.find("the workspace notes"), std::string::npos);
  EXPECT_EQ(testkit::read_file(work + "/new.txt"), "written");
}

}  // namespace
