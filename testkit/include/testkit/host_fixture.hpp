#pragma once
// Where most end-to-end tests begin: the built host, started for a fresh
// profile and handshaken into it.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"

namespace testkit {

class ProfileHost {
 public:
  // The handshake's failure fails the test; a test that cannot go on
  // without it asserts handshaken() as well.
  explicit ProfileHost(HostOptions options = host_options());

  bool handshaken() const { return handshake_.is_object() && handshake_.value("ok", false); }
  const nlohmann::json& handshake() const { return handshake_; }

  nlohmann::json call(std::string_view method, const nlohmann::json& params = nlohmann::json::object()) {
    return p.call(method, params);
  }
  // A path inside the profile folder.
  std::string file(std::string_view relative) const { return profile.root + "/" + std::string(relative); }

  TestProfile profile;
  HostProcess p;

 private:
  nlohmann::json handshake_;
};

}  // namespace testkit
