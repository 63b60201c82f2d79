#pragma once
// What the native execution tests share: a profile in a temporary folder,
// the service started straight from the built binary, and a client of the
// service's own that finds its socket through the owner record and sends
// raw frames.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/unique_fd.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"
#include "vorlith_testkit/proc.hpp"

namespace native_test {

using namespace std::chrono_literals;
using vorlith_platform::UniqueFd;

// Ends the profile's services when it goes, before the processes that
// started them are reaped: declare it after them.
struct ServiceGuard {
  std::string root;
  ~ServiceGuard() { testkit::end_native_services(root); }
};

inline std::string owner_path(const std::string& root) { return root + "/native-runtime/owner.json"; }

inline std::optional<nlohmann::json> read_owner(const std::string& root) {
  std::ifstream in(owner_path(root));
  if (!in) return std::nullopt;
  auto owner = nlohmann::json::parse(in, nullptr, false);
  if (owner.is_discarded()) return std::nullopt;
  return owner;
}

inline bool alive(pid_t pid) { return !vorlith_testkit::process_gone(pid); }

template <class Fn>
bool eventually(Fn&& done, std::chrono::milliseconds bound = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline UniqueFd connect_to(const std::string& socket_path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return UniqueFd();
  return fd;
}

inline std::string frame(const std::string& body) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + body;
}

inline bool send_bytes(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Everything the service writes until it closes the connection (bounded).
inline std::string read_to_end(int fd) {
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The reply body to `operation` under `instance`, or empty when the
// connection closed unanswered.
inline std::string raw_call(const nlohmann::json& owner, const nlohmann::json& operation,
                            std::optional<std::string> instance = std::nullopt) {
  auto fd = connect_to(owner["socket"].get<std::string>());
  if (!fd) return {};
  nlohmann::json request = {{"instance", instance.value_or(owner["instance"].get<std::string>())},
                            {"operation", operation}};
  if (!send_bytes(fd.get(), frame(request.dump()))) return {};
  auto reply = read_to_end(fd.get());
  return reply.size() > 4 ? reply.substr(4) : std::string();
}

inline nlohmann::json status_op() { return {{"operation", "status"}}; }

// The service for `root`, once its owner record names a live process that
// answers its status.
inline nlohmann::json wait_accepting(const std::string& root) {
  nlohmann::json owner;
  bool ready = eventually([&] {
    auto read = read_owner(root);
    if (!read || !alive((*read)["pid"].get<pid_t>())) return false;
    auto reply = raw_call(*read, status_op());
    if (reply.find("\"accepting\":true") == std::string::npos) return false;
    owner = *read;
    return true;
  });
  EXPECT_TRUE(ready) << "no native execution service answered for " << root;
  return owner;
}

inline testkit::HostOptions service_options(const std::string& root, std::map<std::string, std::string> env = {}) {
  auto o = testkit::host_options(std::move(env));
  o.args = {"--machine-runtime", root, ""};
  return o;
}

}  // namespace native_test
