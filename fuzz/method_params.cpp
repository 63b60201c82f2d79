// Completes one handshake into a private profile, then hands fuzzed params
// to every method that neither stops the host nor writes outside the
// profile. The first input byte picks the method, the rest is the params
// text (only well-formed JSON reaches a method, as the frame reader
// guarantees).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_host/host_main.hpp"
#include "vorlith_host/registry.hpp"
#include "vorlith_host/router.hpp"

namespace {

using namespace vorlith_host::router;

constexpr std::string_view kRequestId = "6f1c1b2e-6a4d-4e4b-9a53-0a1f0e4c2d11";

RequestFrame request(std::string_view method, std::string params) {
  RequestFrame r;
  r.v = kProtocolVersion;
  r.id = std::string(kRequestId);
  r.method = std::string(method);
  r.deadlineMs = 1000;
  r.params.text = std::move(params);
  return r;
}

// The Claude integration works in the home the user database names, not
// in HOME: its hook install would rewrite the settings of whoever runs the
// fuzzer, pointing them at a script in a profile that is gone at exit. It
// is fuzzed only as a throwaway user, whose home is a temporary directory.
bool home_is_throwaway() {
  const struct passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_dir != nullptr && std::string_view(entry->pw_dir).starts_with("/tmp/");
}

// Methods a fuzzer must not reach: the handshake is done once, shutdown
// ends the host, and saving a workspace file writes where the input says.
bool excluded(std::string_view name) {
  if (name.starts_with("claude_") && !home_is_throwaway()) return true;
  return name == "handshake" || name == "prepare_shutdown" || name == "workspace_save_text_file";
}

struct Host {
  std::unique_ptr<HostRouter> router;
  std::vector<std::string_view> methods;
};

// Ends the native execution services this process started (its children
// running with --machine-runtime). At exit the host's own objects may be
// gone already, so this reads /proc rather than asking the host.
void end_native_services() {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  const std::string me = std::to_string(::getpid());
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    if (FILE* f = std::fopen(("/proc/" + pid + "/stat").c_str(), "r")) {
      char buffer[512];
      stat.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
      std::fclose(f);
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After ") " come the state and the parent's pid.
    const auto parent_start = stat.find(' ', close + 2);
    if (parent_start == std::string::npos) continue;
    const auto parent_end = stat.find(' ', parent_start + 1);
    if (stat.substr(parent_start + 1, parent_end - parent_start - 1) != me) continue;
    std::string cmdline;
    if (FILE* f = std::fopen(("/proc/" + pid + "/cmdline").c_str(), "r")) {
      char buffer[4096];
      cmdline.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
      std::fclose(f);
    }
    if (cmdline.find(std::string("--machine-runtime\0", 18)) != std::string::npos) ::kill(std::stoi(pid), SIGKILL);
  }
  ::closedir(proc);
}

Host& host() {
  static Host* h = [] {
    auto* made = new Host;
    char root[] = "/tmp/vorlith-fuzz-XXXXXX";
    if (!mkdtemp(root)) std::abort();
    static std::string made_root = root;
    // The profile goes with the run, after the native execution service
    // the handshake started for it.
    std::atexit([] {
      end_native_services();
      std::error_code ec;
      std::filesystem::remove_all(made_root, ec);
    });
    std::string data_root = made_root + "/data/profile";
    auto output = std::make_shared<HostOutput>(open("/dev/null", O_WRONLY | O_CLOEXEC));
    made->router = std::make_unique<HostRouter>(output);
    std::string params = R"({"protocolVersion":3,"appVersion":"fuzz","profileKind":"primary",)"
                         R"("profileId":"electron-primary-v1","dataRoot":")" +
                         data_root + "\"}";
    auto answer = made->router->dispatch(request("handshake", params));
    if (!answer || !answer->ok) {
      std::fprintf(stderr, "fuzz handshake failed: %s\n", answer ? response_json(*answer).c_str() : "no answer");
      std::abort();
    }
    for (const auto& row : method_registry())
      if (!row.test_only && !excluded(row.name)) made->methods.push_back(row.name);
    return made;
  }();
  return *h;
}

}  // namespace

// The host starts its native execution service as a copy of its own
// executable, which here is this fuzzer: that copy serves and exits before
// the fuzzer reads its arguments.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (*argc > 1 && std::string_view((*argv)[1]) == "--machine-runtime") {
    std::vector<std::string> args((*argv) + 1, (*argv) + *argc);
    std::fflush(nullptr);
    ::_exit(vorlith_host::run_native_execution_service(args));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Host& h = host();
  std::string_view method = h.methods[data[0] % h.methods.size()];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto params = vorlith_core::record::from_text<vorlith_core::json::RawJson>(text);
  if (!params) return 0;
  if (auto answer = h.router->dispatch(request(method, std::move(params->text))))
    (void)write_response_or_refusal(*h.router->output(), *answer, method);
  return 0;
}
