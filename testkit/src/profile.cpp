#include "testkit/profile.hpp"

#include "vorlith_testkit/proc.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>
#include <fstream>
#include <sstream>

namespace testkit {

TestProfile::TestProfile() : root(tmp.path() + "/data/profile") { std::filesystem::create_directories(root); }

TestProfile::~TestProfile() { end_native_services(root); }

namespace {

// The service's own command line names its mode: a pid the record names
// that now belongs to another program is left alone.
bool serves(pid_t pid) {
  const auto line = vorlith_testkit::read_proc(pid, "cmdline");
  return line && line->find(std::string("--machine-runtime") + '\0') != std::string::npos;
}

bool gone(pid_t pid) { return vorlith_testkit::process_gone(pid); }

// Services whose command line names `data_root` (or a profile below it):
// also one still starting, which has written no record yet. A host that
// ends or crashes just after it spawned its service leaves one, and once
// the test has removed its folder that service would make the profile
// again and serve it for good.
std::vector<pid_t> services_of(const std::string& data_root) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto line = vorlith_testkit::read_proc(pid, "cmdline");
    if (!line) continue;
    std::vector<std::string> args;
    for (std::size_t at = 0; at < line->size();) {
      const auto end = line->find('\0', at);
      args.push_back(line->substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (args.size() >= 3 && args[1] == "--machine-runtime" &&
        (args[2] == data_root || args[2].starts_with(data_root + "/")))
      found.push_back(pid);
  }
  return found;
}

void end_and_wait(pid_t pid) {
  ::kill(pid, SIGKILL);
  // A service this test process spawned stays a zombie until reaped; one
  // a host spawned is reaped by init once that host has gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!gone(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

void end_native_services(const std::string& data_root) {
  std::vector<std::string> records{data_root + "/native-runtime/owner.json"};
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(data_root + "/profiles", error))
    records.push_back(entry.path().string() + "/native-runtime/owner.json");
  for (const auto& record : records) {
    std::ifstream in(record);
    if (!in) continue;
    auto owner = nlohmann::json::parse(in, nullptr, false);
    if (!owner.is_object() || !owner.contains("pid") || !owner["pid"].is_number_integer()) continue;
    const auto pid = owner["pid"].get<pid_t>();
    if (pid < 2 || !serves(pid)) continue;
    end_and_wait(pid);
  }
  for (const pid_t pid : services_of(data_root)) end_and_wait(pid);
}

nlohmann::json handshake_params(const std::string& root) {
  return {{"protocolVersion", 3},
          {"appVersion", "0.9.1"},
          {"profileKind", "primary"},
          {"profileId", "electron-primary-v1"},
          {"dataRoot", root}};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace testkit
