#pragma once
// How the end-to-end tests of the backend commands reach them: one
// `backend_invoke` request with the command's name and its arguments.
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"

namespace backend_invoke_test {

// The answer to `command`, waited for.
inline nlohmann::json invoke(testkit::ProfileHost& host, std::string_view command, const nlohmann::json& args,
                             std::uint64_t deadline_ms = testkit::kDefaultDeadlineMs) {
  return host.p.call("backend_invoke", nlohmann::json{{"command", command}, {"args", args}}, deadline_ms);
}

// Sends `command` and answers the request's id, for a test that reads the
// answer later.
inline std::string send_invoke(testkit::ProfileHost& host, std::string_view command, const nlohmann::json& args,
                               std::uint64_t deadline_ms = testkit::kDefaultDeadlineMs) {
  return host.p.send_request("backend_invoke", nlohmann::json{{"command", command}, {"args", args}}, deadline_ms);
}

// The result of a command that must succeed.
inline nlohmann::json result_of(const nlohmann::json& response) {
  EXPECT_TRUE(response.value("ok", false)) << response.dump();
  return response.value("result", nlohmann::json("<no result>"));
}

// The message of a command that must fail as a backend error.
inline std::string message_of(const nlohmann::json& response) {
  EXPECT_FALSE(response.value("ok", true)) << response.dump();
  EXPECT_EQ(response["error"].value("code", ""), "backend_error") << response.dump();
  return response["error"].value("message", "<no message>");
}

}  // namespace backend_invoke_test
