#pragma once
// A real profile for end-to-end tests: a data root inside a temporary
// folder, deep enough for the host to accept it, and the handshake params
// that open it.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testkit/host_process.hpp"

namespace testkit {

struct TestProfile {
  TempDir tmp;
  std::string root;  // "<tmp>/data/profile", created
  TestProfile();
  // Ends whatever native execution service a host left for this profile.
  ~TestProfile();
  TestProfile(const TestProfile&) = delete;
  TestProfile& operator=(const TestProfile&) = delete;
};

// Kills, by the pid of its owner record, every native execution service
// still serving a profile under `data_root` (the primary one and the
// isolated ones), and waits until each is gone.
void end_native_services(const std::string& data_root);

// Params of a primary-profile handshake into `root`.
nlohmann::json handshake_params(const std::string& root);

std::string read_file(const std::string& path);
// Replaces the file with `bytes`, making its parent folders on the way.
void write_file(const std::string& path, std::string_view bytes);

}  // namespace testkit
