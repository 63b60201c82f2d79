#pragma once
// What the server tests share: an event sink that keeps what it is sent, a
// run of the server on a port range of its own, and the phone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "companion_files_support.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_companion/server.hpp"
#include "vorlith_core/event_sink.hpp"
#include "vorlith_testkit/captured_log.hpp"
#include "vorlith_testkit/phone_client.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace companion_server_test {

using namespace vorlith_companion::server;
using vorlith_testkit::PhoneClient;
using vorlith_testkit::PhoneFrame;
using vorlith_testkit::PhoneOptions;

struct Event {
  std::string name;
  std::string payload;
};

class RecordingSink final : public vorlith_core::EventSink {
 public:
  void emit(std::string_view name, const std::optional<std::string>& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload.value_or("<none>")});
    }
    changed_.notify_all();
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  // Waits until the `count`-th event named `name` has come; its payload.
  std::optional<std::string> wait_for(std::string_view name, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, vorlith_testkit::kLongWait, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_)
        if (e.name == name && ++seen == count) {
          found = e.payload;
          return true;
        }
      return false;
    });
    return found;
  }
  // Waits until the last "companion-clients" event says `count`.
  bool wait_clients(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vorlith_testkit::kLongWait, [&] {
      for (auto it = events_.rbegin(); it != events_.rend(); ++it)
        if (it->name == "companion-clients") return it->payload == std::to_string(count);
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// A listening socket on 0.0.0.0:`port`, or none when the port is taken.
inline vorlith_platform::UniqueFd occupy(std::uint16_t port) {
  vorlith_platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 16) != 0)
    return vorlith_platform::UniqueFd();
  return fd;
}

// `count` consecutive free ports, for a range of this test's own.
inline std::uint16_t free_range(std::uint16_t count) {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto base = static_cast<std::uint16_t>(20000 + random() % 30000);
    bool all = true;
    for (std::uint16_t i = 0; i < count && all; ++i) all = static_cast<bool>(occupy(static_cast<std::uint16_t>(base + i)));
    if (all) return base;
  }
  return 0;
}

inline bool logged(const std::string& message) {
  return vorlith_testkit::captured_log()->wait_for(
      [&](const vorlith_testkit::LogLine& line) { return line.message == message; }, vorlith_testkit::kLongWait);
}
inline bool logged_prefix(const std::string& prefix) {
  return vorlith_testkit::captured_log()->wait_for(
      [&](const vorlith_testkit::LogLine& line) { return line.message.starts_with(prefix); },
      vorlith_testkit::kLongWait);
}

// A plain TCP connection to 127.0.0.1:`port` from `from`, which never
// starts TLS; none when it cannot connect.
inline vorlith_platform::UniqueFd raw_connection(std::uint16_t port, const std::string& from = "127.0.0.1") {
  vorlith_platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// "address:port" of the local end of `fd`, as the server logs its peer.
inline std::string local_name(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

// Whether the server closed `fd` (waiting for it up to the long wait).
inline bool closed_by_server(int fd) {
  pollfd poll_fd{fd, POLLIN, 0};
  if (::poll(&poll_fd, 1, static_cast<int>(std::chrono::milliseconds(vorlith_testkit::kLongWait).count())) != 1)
    return false;
  char byte;
  return ::read(fd, &byte, 1) <= 0;
}
// Whether the server has closed `fd` by now, which sends nothing on it.
inline bool closed_now(int fd) {
  pollfd poll_fd{fd, POLLIN, 0};
  if (::poll(&poll_fd, 1, 0) != 1) return false;
  char byte;
  return ::read(fd, &byte, 1) <= 0;
}
// Whether `fd` is open and has nothing to read right now.
inline bool still_open(int fd) {
  pollfd poll_fd{fd, POLLIN, 0};
  return ::poll(&poll_fd, 1, 0) == 0;
}

// Runs `script` with /usr/bin/python3 and `args`; its exit status and
// standard output.
inline std::pair<int, std::string> run_python(const std::string& script, std::vector<std::string> args) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.argv = {"python3", "-c", script};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto child = vorlith_platform::spawn_process(spec);
  if (!child) return {-1, "cannot start python3"};
  std::string out;
  std::array<char, 4096> chunk{};
  for (;;) {
    auto n = ::read(child->stdout_fd().get(), chunk.data(), chunk.size());
    if (n <= 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return {child->wait(), out};
}

inline constexpr std::string_view kToken = "test-token-0123456789";
inline constexpr std::string_view kUnauthorized = R"({"type":"error","message":"unauthorized"})";
inline constexpr std::string_view kPairingRejected = R"({"type":"error","message":"pairing_rejected"})";

class CompanionServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(vorlith_testkit::captured_log(), nullptr);
    vorlith_testkit::captured_log()->take();
    state_.profile_path = dir_.path() / "companion";
    std::filesystem::create_directories(*state_.profile_path);
    state_.profile_identity = companion_test::identity_of(*state_.profile_path);
    first_port_ = free_range(3);
    ASSERT_NE(first_port_, 0);
  }
  void TearDown() override { stop_companion_server(state_); }

  CompanionServerConfig config() const {
    return {std::string(kToken), first_port_, static_cast<std::uint16_t>(first_port_ + 2)};
  }
  CompanionRunSummary start() {
    auto summary = start_companion_server(state_, config(), sink_);
    EXPECT_TRUE(summary) << summary.error();
    return summary.value_or(CompanionRunSummary{});
  }
  PhoneClient phone(PhoneOptions options = {}) {
    auto client = PhoneClient::connect(state_.server->port, std::move(options));
    if (!client) ADD_FAILURE() << "connect: " << client.error().error;
    return std::move(client.value());
  }
  // A phone past the hello and the auth frame, counted by the server.
  PhoneClient admitted(PhoneOptions options = {}) {
    auto client = phone(std::move(options));
    auto before = sink_->payloads("companion-clients").size();
    EXPECT_TRUE(client.authenticate(kToken));
    EXPECT_TRUE(sink_->wait_for("companion-clients", before + 1));
    return client;
  }
  nlohmann::json read_json(PhoneClient& client) {
    auto frame = client.read();
    EXPECT_EQ(frame.kind, PhoneFrame::Kind::Text) << frame.data;
    return nlohmann::json::parse(frame.data, nullptr, false);
  }

  vorlith_testkit::TempDir dir_{"companion-server"};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  CompanionServiceState state_;
  std::uint16_t first_port_ = 0;
};

}  // namespace companion_server_test
