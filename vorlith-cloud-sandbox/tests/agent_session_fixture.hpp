#pragma once
// A loopback TLS stand-in for the cloud's agent-sessions API, trusted
// through the HTTP client's test CA, and helpers to read back what the
// conversation sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/fake_cloud.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/test_ca.hpp"

namespace cloud_sandbox_tests {

using vorlith_testkit::http::FakeCloud;
using vorlith_testkit::http::ReceivedRequest;

// An events reply of `events` (a JSON array text) and `cursor`.
inline std::string events_reply(const std::string& events, const std::string& cursor = "0") {
  return R"({"nextCursor":)" + cursor + R"(,"events":)" + events + "}";
}

inline std::string message_event(const std::string& content, const std::string& run = "run-1") {
  return nlohmann::json{{"type", "assistant.message"}, {"payload", {{"content", content}, {"messageId", run}}}}.dump();
}

class FakeAgentSessions {
 public:
  explicit FakeAgentSessions(std::vector<std::string> names = {"127.0.0.1"})
      : ca_(make_ca_dir()), cloud_(ca_, std::move(names)) {
    vorlith_http::test_seams::set_ca_file(ca_.ca_file());
  }
  ~FakeAgentSessions() { vorlith_http::test_seams::set_ca_file(""); }

  FakeCloud& cloud() { return cloud_; }
  const vorlith_testkit::http::TestCertificateAuthority& ca() const { return ca_; }
  std::string origin() const { return cloud_.origin(); }

  // The recorded requests as "METHOD target".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : cloud_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::size_t count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : cloud_.requests())
      if (r.method == method && r.target.substr(0, r.target.find('?')) == path) ++n;
    return n;
  }
  // The cursors of the events polls, in order.
  std::vector<std::string> cursors() const {
    std::vector<std::string> out;
    for (const auto& r : cloud_.requests()) {
      auto q = r.target.find("/events?");
      if (q == std::string::npos) continue;
      auto query = r.target.substr(r.target.find('?') + 1);
      auto amp = query.find('&');
      EXPECT_EQ(query.substr(amp), "&waitMs=10000") << r.target;
      EXPECT_EQ(query.substr(0, 7), "cursor=") << r.target;
      out.push_back(query.substr(7, amp - 7));
    }
    return out;
  }

 private:
  std::filesystem::path make_ca_dir() {
    std::filesystem::create_directories(dir_.path() / "ca");
    return dir_.path() / "ca";
  }

  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy_;
  vorlith_testkit::TempDir dir_{"cloud-agent-session"};
  vorlith_testkit::http::TestCertificateAuthority ca_;
  FakeCloud cloud_;
};

}  // namespace cloud_sandbox_tests
