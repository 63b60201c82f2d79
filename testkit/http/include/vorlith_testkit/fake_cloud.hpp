#pragma once
// A stand-in for the cloud API on a loopback address over TLS, for tests
// that drive the host's cloud calls: routes by method and path, each
// answered by a script (a reply, a stall, a reset, or anything an Exchange
// can do); every request is recorded. Unrouted requests get 404.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorlith_testkit/http_server.hpp"
#include "vorlith_testkit/test_ca.hpp"

namespace vorlith_testkit::http {

class FakeCloud {
 public:
  // Serves a certificate from `ca` for `names` (127.0.0.1 by default; add
  // DNS names that a connect-to mapping sends here).
  explicit FakeCloud(TestCertificateAuthority& ca, std::vector<std::string> names = {"127.0.0.1"});
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "https://127.0.0.1:<port>"
  std::string origin() const { return server_.origin(); }
  std::uint16_t port() const { return server_.port(); }

  // Writes the deployment file a test build of the host reads (named by
  // VORLITH_TEST_CLOUD_DEPLOYMENT): `global_origin` and the other origins
  // on *.cloud.test, every *.cloud.test connection made to this stand-in,
  // trusting `ca`.
  void write_deployment(const std::filesystem::path& path, const std::string& global_origin,
                        const TestCertificateAuthority& ca) const;

  // The script of requests to `path` (the target without its query) with `method`.
  void route(std::string method, std::string path, Handler handler);
  // The script of every request no route names.
  void route_any(Handler handler);
  // A complete JSON reply.
  void reply(std::string method, std::string path, int status, std::string body);
  void reply_any(int status, std::string body);
  // Holds the request without an answer until the client gives up.
  void stall(std::string method, std::string path);
  // Resets the connection without an answer.
  void reset(std::string method, std::string path);
  // Each request to `path` with `method` gets the next script of `steps`;
  // once they are used up the last one answers every further request.
  void sequence(std::string method, std::string path, std::vector<Handler> steps);

  // A complete JSON reply, as a step of a sequence.
  static Handler json(int status, std::string body);

  // The agent-sessions API of one conversation: the create answers 201 with
  // {"sid": sid}, the message 200 with {"id": run_id}, each events poll the
  // next of `polls` (events bodies; the last one repeats), the run's cancel
  // and the revoke 200 with {}. Any route can be replaced afterwards.
  void agent_session(const std::string& sid, const std::string& run_id, std::vector<std::string> polls);
  // The paths of that API, the ids spliced as given.
  static std::string sessions_path() { return "/v1/agent-sessions"; }
  static std::string messages_path(const std::string& sid) { return sessions_path() + "/" + sid + "/messages"; }
  static std::string events_path(const std::string& sid) { return sessions_path() + "/" + sid + "/events"; }
  static std::string revoke_path(const std::string& sid) { return sessions_path() + "/" + sid + "/revoke"; }
  static std::string cancel_path(const std::string& sid, const std::string& run_id) {
    return sessions_path() + "/" + sid + "/runs/" + run_id + "/cancel";
  }

  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }
  std::size_t connection_count() const { return server_.connection_count(); }
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    return server_.wait_for_requests(count, timeout);
  }

 private:
  void answer(Exchange& exchange);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Handler fallback_;
  LoopbackServer server_;
};

}  // namespace vorlith_testkit::http
