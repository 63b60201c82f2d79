/*
 * Turns upload and Start requests into work on real directories, so that tests can check the
 * results on disk. A JSON process description becomes a bwrap command line, its captured output
 * and exit status become length-prefixed JSON events, and those go back as one streamed reply.
 * SandboxedEnvd hooks this path into a fake cloud: an upload writes a file below the test's root,
 * and a later script finds it through a bind mount. The lists of uploads and scripts share one
 * mutex. The object must outlive the requests it serves, because its route handlers hold a pointer
 * to it.
 */
#pragma once
// The process an envd Start request names, run for real: bash under
// bubblewrap with the system directories read-only and the sandbox's
// directories bound to directories of the test.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_testkit/fake_cloud.hpp"

namespace cloud_sandbox_test {

// Host directories that the sandbox can write to. The paths must exist before a run, since bwrap
// refuses to bind a missing source.
struct SandboxMounts {
  std::filesystem::path workspace;  // at /workspace
  std::filesystem::path home;       // at /home/workspace-agent
  // At /tmp; a private tmpfs when unset.
  std::optional<std::filesystem::path> tmp;
  // The working directory; the request's "cwd" when unset.
  std::optional<std::string> chdir;
};

// The process object must carry cmd, args, envs and cwd, because at() throws on a missing key. A
// command that ran and failed is still a result, told apart by its status; the error side is for a
// run that run_process could not carry out.
inline std::expected<vorlith_platform::RunResult, std::error_code> run_envd_process(const nlohmann::json& process,
                                                                                  const SandboxMounts& mounts) {
  std::vector<std::string> argv{"bwrap", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin",
                                "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
                                "--symlink", "usr/sbin", "/sbin", "--ro-bind", "/etc", "/etc", "--dev", "/dev",
                                "--proc", "/proc"};
  if (mounts.tmp)
    argv.insert(argv.end(), {"--bind", mounts.tmp->string(), "/tmp"});
  else
    argv.insert(argv.end(), {"--tmpfs", "/tmp"});
  // bwrap works through its mounts in order, so /home is made before the agent's home is bound
  // below it. value_or evaluates its argument even when chdir is set, so the request needs a cwd
  // either way. --clearenv stands ahead of the --setenv options because it would wipe variables
  // set before it.
  argv.insert(argv.end(), {"--bind", mounts.workspace.string(), "/workspace", "--dir", "/home", "--bind",
                           mounts.home.string(), "/home/workspace-agent", "--chdir",
                           mounts.chdir.value_or(process.at("cwd").get<std::string>()), "--unshare-all",
                           "--die-with-parent", "--clearenv", "--setenv", "PATH", "/usr/bin:/bin", "--setenv",
                           "HOME", "/home/workspace-agent"});
  // Added after PATH and HOME, so a request that names one of these overrides the default.
  for (auto& [key, value] : process.at("envs").items()) argv.insert(argv.end(), {"--setenv", key, value.get<std::string>()});
  // bwrap takes the first word that is not an option as the program, so the mounts and variables
  // must all be in argv by now.
  argv.push_back(process.at("cmd").get<std::string>());
  for (auto& arg : process.at("args")) argv.push_back(arg.get<std::string>());
  vorlith_platform::ProcessSpec spec;
  spec.program = "bwrap";
  spec.search_path = true;
  spec.argv = argv;
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::seconds(60);
  return vorlith_platform::run_process(spec, limits);
}

// ----------------------------------------------------- envd over the fake cloud

// One Connect message of a reply stream.
inline std::string connect_envelope(std::string_view payload) {
  // A zero flags byte, then the payload length as four bytes, highest first: 300 bytes of payload
  // give 00 00 00 01 2C in front of it.
  std::string out(1, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out += payload;
  return out;
}

// A command's whole reply stream: start, its output, its end.
inline std::string envd_command_reply(std::string_view out, std::string_view err, int code) {
  auto data = [](const nlohmann::json& event) { return connect_envelope(nlohmann::json{{"event", event}}.dump()); };
  std::string body = data({{"start", {{"pid", 41}}}});
  // Command output need not be valid UTF-8, which dump() would throw on, so it travels as base64.
  // An empty stream gets no event at all.
  if (!out.empty()) body += data({{"data", {{"stdout", vorlith_core::base64::encode(out)}}}});
  if (!err.empty()) body += data({{"data", {{"stderr", vorlith_core::base64::encode(err)}}}});
  return body + data({{"end", {{"exitCode", code}, {"exited", true}}}});
}

// The HTTP status is 200 even for a command that failed; its exit code is in the end event of the
// body.
inline void reply_envd_stream(vorlith_testkit::http::Exchange& exchange, const std::string& body) {
  exchange.start_stream(200, "application/connect+json");
  exchange.send_chunk(body);
  exchange.end_stream();
}

// The script of an envd Start request.
inline std::string envd_script(const vorlith_testkit::http::Exchange& exchange) {
  // The first five bytes are the envelope, one of flags and four of length, and parse() would
  // throw on them.
  return nlohmann::json::parse(exchange.request().body.substr(5))["process"]["args"][1].get<std::string>();
}

// envd for real, behind the fake cloud's "/files" and Start routes: uploads
// land in the sandbox's directories (parents made as envd makes them) and
// scripts run with bash under bubblewrap, /workspace, /home/workspace-agent
// and /tmp bound to directories under `root`.
class SandboxedEnvd {
 public:
  explicit SandboxedEnvd(const std::filesystem::path& root)
      : ws_(root / "ws"), home_(root / "home"), tmp_(root / "tmp") {
    for (const auto& d : {ws_, home_, tmp_}) std::filesystem::create_directories(d);
  }
  const std::filesystem::path& workspace() const { return ws_; }
  const std::filesystem::path& home() const { return home_; }

  // Sandbox paths uploaded and scripts run, in order.
  std::vector<std::string> uploads() const {
    // Returns a copy made under the lock, so a test can read it while handlers go on appending.
    std::lock_guard held(mutex_);
    return uploads_;
  }
  std::vector<std::string> scripts() const {
    std::lock_guard held(mutex_);
    return scripts_;
  }

  void route(vorlith_testkit::http::FakeCloud& cloud) {
    cloud.route("POST", "/files", [this](vorlith_testkit::http::Exchange& e) { upload(e); });
    cloud.route("POST", "/process.Process/Start", [this](vorlith_testkit::http::Exchange& e) { start(e); });
  }

  void upload(vorlith_testkit::http::Exchange& exchange) {
    const std::string& target = exchange.request().target;
    auto from = target.find("path=") + 5;
    // Without a following '&', find gives npos; npos minus from still exceeds what is left, so
    // substr runs to the end.
    std::string path = percent_decoded(target.substr(from, target.find('&', from) - from));
    {
      // Recorded ahead of the path check, so a refused upload is listed too.
      std::lock_guard held(mutex_);
      uploads_.push_back(path);
    }
    std::filesystem::path local;
    // 5 and 22 are the prefix lengths: /home/workspace-agent/.codex/auth.json becomes
    // .codex/auth.json below home_. An upload to /workspace matches neither prefix and gets the
    // 400.
    if (path.starts_with("/tmp/")) local = tmp_ / path.substr(5);
    else if (path.starts_with("/home/workspace-agent/")) local = home_ / path.substr(22);
    else {
      exchange.respond(400, "text/plain", "outside the sandbox");
      return;
    }
    std::filesystem::create_directories(local.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // reply goes out.
    std::ofstream(local, std::ios::binary) << exchange.request().body;
    exchange.respond(200, "application/json", "[]");
  }

  void start(vorlith_testkit::http::Exchange& exchange) {
    auto request = nlohmann::json::parse(exchange.request().body.substr(5));
    {
      // Held for the append alone; scripts() can then answer while the process below is still
      // running.
      std::lock_guard held(mutex_);
      scripts_.push_back(request["process"]["args"][1].get<std::string>());
    }
    // Starts in / whatever cwd the request gives, so a script has to change directory itself.
    auto result = run_envd_process(request.at("process"), {ws_, home_, tmp_, "/"});
    if (!result) {
      exchange.respond(500, "text/plain", "bwrap failed");
      return;
    }
    reply_envd_stream(exchange, envd_command_reply(result->out, result->err, result->status));
  }

 private:
  static std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Decodes /tmp/a%20b+c to "/tmp/a b c". A '%' with fewer than two characters after it is
      // kept as it is.
      if (text[i] == '%' && i + 2 < text.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i] == '+' ? ' ' : text[i]);
      }
    }
    return out;
  }

  std::filesystem::path ws_, home_, tmp_;
  mutable std::mutex mutex_;
  std::vector<std::string> uploads_;
  std::vector<std::string> scripts_;
};

}  // namespace cloud_sandbox_test
