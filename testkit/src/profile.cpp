#include "testkit/profile.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testkit {

TestProfile::TestProfile() : root(tmp.path() + "/data/profile") { std::filesystem::create_directories(root); }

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
