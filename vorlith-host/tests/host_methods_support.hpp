#pragma once
// What the end-to-end tests of the host's method families share: the error
// shapes their answers take, answer checks that show the request on a
// mismatch, and a handshaken host with the test's own handle on its session
// database for seeding and reading rows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"

namespace host_methods_test {

// The answer to params that do not fit the method's record.
inline const nlohmann::json kContract = {{"code", "invalid_params"},
                                         {"message", "Request parameters do not match the method contract"},
                                         {"retryable", false}};

// A family's error answer for `operation`.
inline nlohmann::json method_error(std::string_view code, std::string_view message, bool retryable,
                                   std::string_view operation) {
  return {{"code", code}, {"message", message}, {"retryable", retryable}, {"details", {{"operation", operation}}}};
}

// ok() and error() for a fixture whose call(method, params) answers.
template <class Fixture>
class AnswerChecks {
 public:
  nlohmann::json ok(std::string_view method, const nlohmann::json& params) {
    auto r = fixture().call(method, params);
    EXPECT_EQ(r["ok"], true) << method << " " << params.dump() << " -> " << r.dump();
    return r["result"];
  }
  // ok() for a read whose family caps its deadline at two seconds: on a
  // loaded machine under a sanitizer such a read can outlive the cap and is
  // answered with a retryable error, and the front end asks again.
  nlohmann::json ok_asked_again(std::string_view method, const nlohmann::json& params) {
    auto r = fixture().call(method, params);
    for (auto until = std::chrono::steady_clock::now() + testkit::kLongWait;
         r["ok"] != true && r["error"].is_object() && r["error"].value("retryable", false) &&
         std::chrono::steady_clock::now() < until;)
      r = fixture().call(method, params);
    EXPECT_EQ(r["ok"], true) << method << " " << params.dump() << " -> " << r.dump();
    return r["result"];
  }
  nlohmann::json error(std::string_view method, const nlohmann::json& params) {
    auto r = fixture().call(method, params);
    EXPECT_EQ(r["ok"], false) << method << " " << params.dump() << " -> " << r.dump();
    return r["error"];
  }

 private:
  Fixture& fixture() { return static_cast<Fixture&>(*this); }
};

// A handshaken host and the test's own handle on its session database.
class SessionDbHost : public ::testing::Test, public AnswerChecks<SessionDbHost> {
 public:
  void SetUp() override {
    ASSERT_TRUE(host.handshaken());
    auto opened = vorlith_persistence::session_db::SessionDb::open(host.profile.root + "/sessions.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
  }

  nlohmann::json call(std::string_view method, const nlohmann::json& params,
                      std::uint64_t deadline_ms = testkit::kDefaultDeadlineMs) {
    return host.p.call(method, params, deadline_ms);
  }

  void exec(const std::string& sql) {
    auto locked = db->lock_connection();
    auto done = vorlith_persistence::session_db::execute_batch(locked.db(), sql);
    ASSERT_TRUE(done) << done.error().display() << "\n" << sql;
  }
  std::vector<std::string> rows(const std::string& sql) {
    auto locked = db->lock_connection();
    return vorlith_testkit::sqlite_rows(locked.db(), sql);
  }

  testkit::ProfileHost host;
  std::optional<vorlith_persistence::session_db::SessionDb> db;
};

}  // namespace host_methods_test
