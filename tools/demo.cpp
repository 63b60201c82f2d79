// Plays a short scripted exchange with the host over its standard input and
// output, as the front end would, and prints every frame it gets back.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_host_client/host_client.hpp"

namespace client = vorlith_host_client;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <vorlith-host binary> <demo data root>\n", argv[0]);
    return 2;
  }
  std::string data_root = argv[2];
  client::ClientOptions options;
  options.binary = argv[1];
  options.stderr_mode = client::StderrMode::Inherit;  // the host's log lines go to whoever watches the demo
  auto started = client::HostClient::start(options);
  if (!started) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[1], started.error().message().c_str());
    return 1;
  }
  client::HostClient& host = *started;

  struct Step {
    const char* method;
    nlohmann::json params;
    bool must_succeed = true;
  };
  const std::vector<Step> script = {
      {"host_status", nlohmann::json::object(), false},  // refused: the handshake comes first
      {"handshake",
       {{"protocolVersion", 3},
        {"appVersion", "demo"},
        {"profileKind", "primary"},
        {"profileId", "electron-primary-v1"},
        {"dataRoot", data_root}}},
      {"host_status", nlohmann::json::object()},
      {"persistence_chat_save", {{"state", {{"messages", {{{"role", "user"}, {"text", "hello"}}}}}}}},
      {"persistence_chat_load", nlohmann::json::object()},
      {"prepare_shutdown", nlohmann::json::object()},
  };
  int failures = 0;
  for (const auto& step : script) {
    std::string payload = client::request_json(client::random_uuid(), step.method, step.params, 10'000);
    std::printf("-> %s\n", payload.c_str());
    if (host.write_frame(payload)) return 1;
    auto body = host.read_payload(std::chrono::seconds(10));
    if (!body) {
      std::printf("<- (no response)\n");
      ++failures;
      break;
    }
    std::printf("<- %.*s\n", static_cast<int>(body->size()), body->data());
    auto response = nlohmann::json::parse(*body, nullptr, false);
    if (!response.is_object() || response.value("ok", false) != step.must_succeed) ++failures;
  }
  host.close_stdin();
  auto status = host.wait_exit(std::chrono::minutes(1));
  if (!status) status = host.stop();
  // As a shell shows it: a host ended by a signal has no exit status.
  int shown = *status >= 0 ? *status : -1;
  std::printf("host exited with status %d\n", shown);
  return failures == 0 && *status == 0 ? 0 : 1;
}
