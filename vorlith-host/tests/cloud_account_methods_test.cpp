// The cloud account methods through the built host: the refresh-token store
// methods on a real profile, and the sign-ins against a loopback TLS
// stand-in for the account API that the test build's deployment file points
// the host at.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_methods_support.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_testkit/fake_cloud.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/test_ca.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_testkit/gate.hpp"

namespace {

using vorlith_testkit::Gate;

namespace fs = std::filesystem;
using host_methods_test::kContract;
using host_methods_test::method_error;
using nlohmann::json;
using vorlith_testkit::http::Exchange;

// A distinctive text, so that a search of the host's standard error can tell whether it leaked.
const std::string kPassword = "hunter2-secret";
const json kLogin = {{"email", "a@b.co"}, {"password", kPassword}};

// Built as text rather than through a JSON object, so that the refresh tests can cut or insert
// exact pieces of it. The token is pasted in unescaped and must not contain quotes or backslashes.
std::string auth_reply(std::string_view token) {
  return std::string(R"({"accessToken":"at","accessTokenExpiresAt":"2030-01-01T00:00:00Z","refreshToken":")") +
         std::string(token) +
         R"(","refreshTokenExpiresAt":"2030-02-01T00:00:00Z",)"
         R"("user":{"id":"u1","email":"a@b.co","displayName":"Ann","plan":"free","emailVerified":true}})";
}
// What the caller may see of auth_reply: the access token and the user. The refresh token and its
// expiry are absent, because the host keeps them in its store.
const json kSession = json::parse(
    R"({"accessToken":"at","accessTokenExpiresAt":"2030-01-01T00:00:00Z",)"
    R"("user":{"displayName":"Ann","email":"a@b.co","emailVerified":true,"id":"u1","plan":"free"}})");
// What every completed sign-in answers, whichever method made it.
const json kSignedIn = {{"auth", kSession}, {"kind", "authenticated"}};


// Pairs a real host process with a fake cloud and a profile on disk. A test usually sets the
// cloud's reply, calls a host method, then reads the store file directly, so that what was saved
// is checked without trusting the host's own answer. The gate lets a test stop a request inside
// the cloud and look at the host meanwhile.
class CloudAccountMethods : public ::testing::Test {
 protected:
  // ca_dir() runs during member initialisation and uses dir_, so dir_ has to be declared ahead of
  // ca_.
  CloudAccountMethods() : ca_(ca_dir()), cloud_(ca_, {"api.cloud.test"}) {}

  void SetUp() override { start(); }
  void TearDown() override {
    // Held requests are let go so the fake cloud can stop.
    gate_->open();
  }

  fs::path ca_dir() {
    fs::create_directories(dir_.path() / "ca");
    return dir_.path() / "ca";
  }

  // Starts the host against the fake cloud (or `origin`) and handshakes
  // into the test's profile.
  void start(const std::string& origin = "https://api.cloud.test", const std::string& crash_at = "") {
    // The deployment file is rewritten on each start, so a test can restart the host with another
    // origin. The profile stays the same, and with it the stored session.
    const auto path = dir_.path() / "deployment.json";
    cloud_.write_deployment(path, origin, ca_);
    std::map<std::string, std::string> env{ {"VORLITH_TEST_CLOUD_DEPLOYMENT", path.string()}};
    // Names the point at which the host is to end itself; left unset, the host runs normally.
    if (!crash_at.empty()) env[vorlith_persistence::session_db::test_seams::kCrashAtVariable] = crash_at;
    auto options = testkit::host_options(env);
    // Proxy settings of the machine running the tests could otherwise divert requests meant for
    // the loopback server.
    options.unset_env = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                         "all_proxy", "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
    // The old host is destroyed before the new one is built. With the assignment alone, the old
    // process would still exist while its successor was starting on the same profile.
    host_.reset();
    host_ = std::make_unique<testkit::HostProcess>(std::move(options));
    auto r = host_->call("handshake", testkit::handshake_params(profile_.root));
    ASSERT_EQ(r["ok"], true) << r.dump() << "\n" << host_->stderr_text();
  }

  json call(std::string_view method, const json& params = json::object(),
            std::uint64_t deadline_ms = testkit::kDefaultDeadlineMs) {
    return host_->call(method, params, deadline_ms);
  }
  // Checks with EXPECT since it returns a value. If the call failed, the missing result reads as
  // null, and the caller's own comparison normally fails as well.
  json ok(std::string_view method, const json& params = json::object()) {
    auto r = call(method, params);
    EXPECT_EQ(r["ok"], true) << method << " " << params.dump() << " -> " << r.dump();
    return r["result"];
  }
  // The counterpart of ok() for calls that must fail. The deadline can be shortened for tests that
  // wait for it to pass.
  json error(std::string_view method, const json& params = json::object(),
             std::uint64_t deadline_ms = testkit::kDefaultDeadlineMs) {
    auto r = call(method, params, deadline_ms);
    EXPECT_EQ(r["ok"], false) << method << " " << params.dump() << " -> " << r.dump();
    return r["error"];
  }
  // Used with send_request, when other calls are made before the answer is collected. If none
  // comes, the null value returned lets the test run on to its own checks.
  json answer_to(const std::string& id) {
    auto frame = host_->response_for(id);
    EXPECT_TRUE(frame) << "no answer to " << id;
    return frame ? frame->json : json();
  }

  std::string store_path() const { return profile_.root + "/cloud-refresh.json"; }
  std::string stored() const { return testkit::read_file(store_path()); }
  json stored_json() const { return json::parse(stored()); }

  // A stored session, through the front end's own cycle.
  void store_session(std::string_view token) {
    // Reserving discards whatever token was stored and yields a new intent, which the store call
    // must quote. Used while another sign-in or refresh is in flight, this therefore takes the
    // session away from it.
    auto intent = ok("cloud_refresh_token_reserve");
    ASSERT_EQ(ok("cloud_refresh_token_store", {{"refreshToken", token}, {"storeIntent", intent}}), true);
  }

  // Every sign-in waits at the gate, then answers with a session.
  void hold_sign_ins(std::string_view token = "rt-held") {
    // The handler runs after this function has returned, so it owns its copy of the token text and
    // a share of the gate instead of referring to the arguments.
    cloud_.route_any([gate = gate_, token = std::string(token)](Exchange& exchange) {
      gate->arrive_and_wait();
      exchange.respond(200, "application/json", auth_reply(token));
    });
  }

  // Order matters here: the directory comes before the authority kept in it, and the authority
  // before the cloud that uses it. Destruction runs in reverse, so the host goes first, while the
  // cloud and the profile still exist.
  vorlith_testkit::TempDir dir_{"cloud-account-methods"};
  testkit::TestProfile profile_;
  vorlith_testkit::http::TestCertificateAuthority ca_;
  vorlith_testkit::http::FakeCloud cloud_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<testkit::HostProcess> host_;
};

// The operation is the short name found in the error's details, such as "login", not the full
// method name.
json session_error(std::string_view operation, bool retryable) {
  return method_error("cloud_session_error", "Cloud session operation failed", retryable, operation);
}
// For parameters of the right shape whose values are refused. A wrong shape gives kContract
// instead.
json invalid_fields(std::string_view operation) {
  return method_error("invalid_params", "Cloud session parameters are invalid", false, operation);
}

// ------------------------------------------------------------ the store

TEST_F(CloudAccountMethods, ReserveAndStoreFollowTheCurrentIntent) {
  const json first = ok("cloud_refresh_token_reserve");
  ASSERT_TRUE(first.is_string());
  // A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  EXPECT_TRUE(std::regex_match(first.get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first;
  // Compared as bytes: the file holds the intent and nothing else, without spaces.
  EXPECT_EQ(stored(), R"({"storeIntent":)" + first.dump() + "}");
  struct stat st{};
  ASSERT_EQ(::stat(store_path().c_str(), &st), 0);
  // The file will hold a credential, so its owner alone may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second reservation replaces the first. An empty list is accepted in place of an empty
  // object.
  const json second = ok("cloud_refresh_token_reserve", json::array());
  EXPECT_NE(second, first);
  const auto upper = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  // Other texts of the current intent pass the checks but are not it.
  for (const std::string& form : {"{" + second.get<std::string>() + "}", "URN:UUID:" + upper(second.get<std::string>())}) {
    EXPECT_EQ(ok("cloud_refresh_token_store", {{"refreshToken", "rt"}, {"storeIntent", form}}), false) << form;
  }
  // A replaced intent is an ordinary outcome and answers false, not an error; the token offered
  // with it is not written.
  EXPECT_EQ(ok("cloud_refresh_token_store", {{"refreshToken", "rt-1"}, {"storeIntent", first}}), false);
  EXPECT_FALSE(stored_json().contains("refreshToken"));
  // By position the order is token, expiry, intent.
  EXPECT_EQ(ok("cloud_refresh_token_store",
               json::array({"rt-2", "2030-01-01T00:00:00Z", second})),
            true);
  EXPECT_EQ(stored_json()["refreshToken"], "rt-2");
  EXPECT_EQ(stored_json()["refreshTokenExpiresAt"], "2030-01-01T00:00:00Z");
  // The intent is still the current one but has already stored its token, and it cannot store a
  // second.
  EXPECT_EQ(ok("cloud_refresh_token_store", {{"refreshToken", "rt-3"}, {"storeIntent", second}}), false);
  EXPECT_EQ(stored_json()["refreshToken"], "rt-2");
}

TEST_F(CloudAccountMethods, PresentAndClear) {
  // No store file has been written yet, and that counts as no token, not as a failure.
  EXPECT_EQ(ok("cloud_session_token_present"), false);
  // Null and an absent expiry both store the token without one.
  auto intent = ok("cloud_refresh_token_reserve");
  EXPECT_EQ(ok("cloud_refresh_token_store",
               {{"refreshToken", "rt"}, {"refreshTokenExpiresAt", nullptr}, {"storeIntent", intent}}),
            true);
  EXPECT_FALSE(stored_json().contains("refreshTokenExpiresAt"));
  EXPECT_EQ(ok("cloud_session_token_present", json::array()), true);

  // Clearing does not merely drop the token: it writes a new intent, so a sign-in still holding
  // the old one can no longer store its result.
  EXPECT_EQ(ok("cloud_session_clear", json::array()), nullptr);
  const json after = stored_json();
  ASSERT_EQ(after.size(), 1u) << after;
  ASSERT_TRUE(after["storeIntent"].is_string());
  EXPECT_NE(after["storeIntent"], intent);
  EXPECT_EQ(ok("cloud_session_token_present"), false);
  // An empty store clears to a new intent too.
  fs::remove(store_path());
  EXPECT_EQ(ok("cloud_session_clear"), nullptr);
  EXPECT_EQ(stored_json().size(), 1u);
}

TEST_F(CloudAccountMethods, BadParamsLeaveTheStoreAlone) {
  // A session is in place so that a refused call which still touched the store would show as a
  // changed file.
  store_session("rt-kept");
  const std::string before = stored();
  for (const char* method : {"cloud_session_token_present", "cloud_refresh_token_reserve", "cloud_session_clear"}) {
    // These methods take no parameters, which may be written as an empty object or an empty list,
    // but not as null.
    for (const json& params : {json(nullptr), json{{"x", 1}}, json::array({1})}) {
      EXPECT_EQ(error(method, params), kContract) << method << " " << params.dump();
    }
  }
  // Errors of shape: an extra key, a missing one, a wrong type, or no parameters at all.
  for (const json& params : {json{{"email", "a@b.co"}, {"password", "p"}, {"x", 1}}, json{{"email", "a@b.co"}},
                             json{{"email", 5}, {"password", "p"}}, json(nullptr)}) {
    EXPECT_EQ(error("cloud_auth_login", params), kContract) << params.dump();
  }
  // The shape is right here and the value is not: the address has no dot after the @.
  EXPECT_EQ(error("cloud_auth_login", {{"email", "a@b"}, {"password", "p"}}), invalid_fields("login"));
  EXPECT_EQ(error("cloud_auth_google", {{"authorizationCode", "code-1234"},
                                        {"codeVerifier", std::string(43, 'v')},
                                        {"redirectUri", "http://localhost:5000/oauth2redirect"},
                                        {"nonce", std::string(32, 'n')}}),
            invalid_fields("google"));

  // A well-formed intent, so that the rows using it unchanged fail because of their other field.
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::vector<json> bad_stores{
      {{"refreshToken", "rt"}, {"storeIntent", uuid + "0123456789abcdef0123456789a"}},  // 63 bytes, not a UUID
      {{"refreshToken", "rt"}, {"storeIntent", std::string(65, 'a')}},
      {{"refreshToken", "rt"}, {"storeIntent", " " + uuid}},
      {{"refreshToken", "rt"}, {"storeIntent", "x"}},
      {{"refreshToken", ""}, {"storeIntent", uuid}},
      {{"refreshToken", "r\nt"}, {"storeIntent", uuid}},
      {{"refreshToken", "rt"}, {"refreshTokenExpiresAt", ""}, {"storeIntent", uuid}},
  };
  for (const auto& params : bad_stores) {
    EXPECT_EQ(error("cloud_refresh_token_store", params), invalid_fields("store")) << params.dump();
  }
  // A missing intent is a matter of shape, so it differs from the refused values above.
  EXPECT_EQ(error("cloud_refresh_token_store", {{"refreshToken", "rt"}}), kContract);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(cloud_.request_count(), 0u);
}

TEST_F(CloudAccountMethods, AnUnreadableStoreIsAnErrorAndItsTargetIsUntouched) {
  const std::string target = dir_.path() / "elsewhere.json";
  testkit::write_file(target, R"({"refreshToken":"other"})");
  // The store's path becomes a link to a file that does hold a token. Had the host followed it,
  // the answer would have been true.
  ASSERT_EQ(::symlink(target.c_str(), store_path().c_str()), 0);
  // Not retryable, because asking again would meet the same link.
  EXPECT_EQ(error("cloud_session_token_present"), session_error("token_present", false));
  EXPECT_EQ(testkit::read_file(target), R"({"refreshToken":"other"})");
}

// ------------------------------------------------------------ sign-ins

TEST_F(CloudAccountMethods, SignInsAnswerWithTheCallsValue) {
  // Each method that signs in answers the same shape and stores its token.
  const std::string nonce(32, 'n');
  // One row per method that can produce a session, each with the path it must call and parameters
  // that pass its checks.
  const struct {
    std::string method;
    std::string path;
    json params;
  } sign_ins[] = {
      {"cloud_auth_login", "/v1/auth/login", kLogin},
      {"cloud_auth_register", "/v1/auth/register", {{"email", "a@b.co"}, {"password", "pw"}, {"locale", nullptr}}},
      {"cloud_auth_verify_email", "/v1/auth/verify-email", {{"email", "a@b.co"}, {"code", "123456"}}},
      {"cloud_auth_apple", "/v1/auth/apple", {{"authorizationCode", "code-1234"}, {"nonce", nonce}}},
      {"cloud_auth_google",
       "/v1/auth/google",
       {{"authorizationCode", "code-1234"},
        {"codeVerifier", std::string(43, 'v')},
        {"redirectUri", "http://127.0.0.1:5000/oauth2redirect"},
        {"nonce", nonce}}},
  };
  for (const auto& sign_in : sign_ins) {
    // The token carries the method's name, so a value left over from the previous round cannot
    // pass for this one.
    const std::string token = "rt-" + sign_in.method;
    cloud_.reply("POST", sign_in.path, 200, auth_reply(token));
    EXPECT_EQ(ok(sign_in.method, sign_in.params), kSignedIn) << sign_in.method;
    EXPECT_EQ(stored_json()["refreshToken"], token) << sign_in.method;
    EXPECT_EQ(ok("cloud_session_token_present"), true) << sign_in.method;
  }
  // The login body reaches the cloud with the same fields and key order as the parameters.
  EXPECT_EQ(cloud_.requests().front().body, kLogin.dump());
  // A null locale is sent on as null, not left out.
  EXPECT_EQ(cloud_.requests()[1].body, R"({"email":"a@b.co","password":"pw","locale":null})");

  // Registration may end without a session. The token from the last sign-in above is gone all the
  // same, because the store is reserved before the cloud replies.
  cloud_.reply("POST", "/v1/auth/register", 200, R"({"status":"verification_required","email":"a@b.co"})");
  EXPECT_EQ(ok("cloud_auth_register", json::array({"a@b.co", "pw", "en"})),
            (json{{"email", "a@b.co"}, {"kind", "verification_required"}}));
  EXPECT_EQ(ok("cloud_session_token_present"), false);

  // Resending the mail reserves nothing: a stored session survives it.
  store_session("rt-kept");
  cloud_.reply("POST", "/v1/auth/resend-verification", 200, R"({"status":"ok"})");
  EXPECT_EQ(ok("cloud_auth_resend_verification", {{"email", "a@b.co"}}), (json{{"status", "ok"}}));
  EXPECT_EQ(stored_json()["refreshToken"], "rt-kept");
}

TEST_F(CloudAccountMethods, ASignInEndsTheStoredSessionBeforeTheCloudAnswers) {
  store_session("rt-old");
  hold_sign_ins("rt-new");
  const auto id = host_->send_request("cloud_auth_login", kLogin);
  // The request has reached the cloud and is held there, so the store is seen in the state the
  // host left it in before any reply.
  ASSERT_TRUE(gate_->wait_arrived(1));
  // This call also shows that the host goes on answering while a sign-in waits.
  EXPECT_EQ(ok("cloud_session_token_present"), false);
  EXPECT_FALSE(stored_json().contains("refreshToken"));
  gate_->open();
  auto answer = answer_to(id);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(stored_json()["refreshToken"], "rt-new");
}

TEST_F(CloudAccountMethods, FailedCallsCarryStatusAndReason) {
  // The cloud's message repeats the password. The expected error takes its text from the status
  // alone and its reason from the details, so nothing of that message is passed on.
  cloud_.reply("POST", "/v1/auth/login", 401,
               json{{"error", {{"message", "bad " + kPassword}, {"details", {{"reason", "invalid_credentials"}}}}}}.dump());
  auto failed = error("cloud_auth_login", kLogin);
  EXPECT_EQ(failed, (json{{"code", "cloud_auth_error"},
                          {"message", "Request failed (401)."},
                          {"retryable", false},
                          {"details", {{"operation", "login"}, {"reason", "invalid_credentials"}, {"status", 401}}}}))
      << failed.dump();

  // The connection is dropped without a reply. There is neither status nor reason to report, and
  // the failure may pass, so it is retryable.
  cloud_.reset("POST", "/v1/auth/login");
  failed = error("cloud_auth_login", kLogin);
  EXPECT_EQ(failed["code"], "cloud_auth_error");
  EXPECT_EQ(failed["retryable"], true);
  EXPECT_EQ(failed["details"], (json{{"operation", "login"}, {"reason", nullptr}, {"status", nullptr}}));
  // Both attempts reserved the store and neither filled it.
  EXPECT_FALSE(stored_json().contains("refreshToken"));
}

TEST_F(CloudAccountMethods, TheEarlierOfTwoSignInsIsSuperseded) {
  // Requests may be handled on different threads, so the counter is atomic. It is shared because
  // the handler outlives this block of setup.
  auto count = std::make_shared<std::atomic<int>>(0);
  cloud_.route_any([gate = gate_, count](Exchange& exchange) {
    // The first request to arrive is held at the gate, and later ones are answered at once.
    if (count->fetch_add(1) == 0) {
      gate->arrive_and_wait();
      exchange.respond(200, "application/json", auth_reply("rt-first"));
    } else {
      exchange.respond(200, "application/json", auth_reply("rt-second"));
    }
  });
  const auto first = host_->send_request("cloud_auth_login", kLogin);
  ASSERT_TRUE(gate_->wait_arrived(1));
  // The second sign-in reserves a new intent and finishes while the first is held, so the first no
  // longer owns the store.
  EXPECT_EQ(ok("cloud_auth_login", kLogin), kSignedIn);
  gate_->open();
  // The cloud accepted the first sign-in as well; it fails on the host's side, when its intent
  // turns out not to be the current one.
  auto answer = answer_to(first);
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_EQ(answer["error"]["code"], "cloud_auth_superseded");
  EXPECT_EQ(answer["error"]["message"], "Sign-in was superseded by a newer session change.");
  EXPECT_EQ(answer["error"]["retryable"], true);
  EXPECT_EQ(answer["error"]["details"]["reason"], "superseded");
  EXPECT_EQ(answer["error"]["details"]["operation"], "login");
  EXPECT_EQ(stored_json()["refreshToken"], "rt-second");
}

TEST_F(CloudAccountMethods, AThirdSignInIsBusyAndTouchesNothing) {
  hold_sign_ins();
  const auto a = host_->send_request("cloud_auth_login", kLogin);
  // Another method on purpose: the two places are shared by the sign-in methods, not counted for
  // each one.
  const auto b = host_->send_request("cloud_auth_apple", {{"authorizationCode", "code-1234"},
                                                           {"nonce", std::string(32, 'n')}});
  ASSERT_TRUE(gate_->wait_arrived(2));
  // Taken once both requests have reached the cloud, when both have made their reservations.
  const std::string before = stored();
  EXPECT_EQ(error("cloud_auth_login", kLogin), method_error("cloud_auth_busy",
                                                            "Too many Cloud authentication requests are in progress",
                                                            true, "login"));
  // The third is turned away before it reserves. Otherwise the intent would have changed, and the
  // sign-in that owned it could not store its token.
  EXPECT_EQ(stored(), before);
  gate_->open();
  // Which of the two won the store does not matter here; both must be answered so that their
  // places become free.
  EXPECT_FALSE(answer_to(a).is_null());
  EXPECT_FALSE(answer_to(b).is_null());
  cloud_.reply("POST", "/v1/auth/login", 200, auth_reply("rt-after"));
  EXPECT_EQ(ok("cloud_auth_login", kLogin), kSignedIn);
}

TEST_F(CloudAccountMethods, AStoreLockHeldPastTheDeadlineSendsNothing) {
  const std::string lock_path = profile_.root + "/cloud-refresh.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The test itself holds the lock the host needs for reserving. A sign-in reserves before it
  // sends, so it runs out of its 300 milliseconds without contacting the cloud.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(error("cloud_auth_login", kLogin, 300), session_error("login", true));
  ::close(fd);
  EXPECT_EQ(cloud_.request_count(), 0u);
}

TEST_F(CloudAccountMethods, AnOriginThatFailsItsCheckRefusesEverySignIn) {
  start(cloud_.origin());  // a loopback address: never a release origin
  // Storing a token needs no cloud, so this works even under the refused origin.
  store_session("rt-kept");
  const std::string nonce(32, 'n');
  // The parameters are all acceptable, so the refusal can be put down to the origin.
  const std::vector<std::pair<std::string, json>> calls{
      {"cloud_auth_login", kLogin},
      {"cloud_auth_register", {{"email", "a@b.co"}, {"password", "pw"}}},
      {"cloud_auth_verify_email", {{"email", "a@b.co"}, {"code", "123456"}}},
      {"cloud_auth_resend_verification", {{"email", "a@b.co"}}},
      {"cloud_auth_apple", {{"authorizationCode", "code-1234"}, {"nonce", nonce}}},
      {"cloud_auth_google",
       {{"authorizationCode", "code-1234"},
        {"codeVerifier", std::string(43, 'v')},
        {"redirectUri", "http://127.0.0.1:5000/oauth2redirect"},
        {"nonce", nonce}}},
  };
  for (const auto& [method, params] : calls) {
    auto failed = error(method, params);
    EXPECT_EQ(failed["code"], "cloud_session_error") << method;
    EXPECT_EQ(failed["retryable"], false) << method;
  }
  EXPECT_EQ(cloud_.request_count(), 0u);
  // The origin is checked before the store is reserved; in the other order the session would be
  // lost to a sign-in that could never be sent.
  EXPECT_EQ(stored_json()["refreshToken"], "rt-kept");
}

TEST_F(CloudAccountMethods, SecretsNeverReachStandardError) {
  cloud_.reply("POST", "/v1/auth/login", 200, auth_reply("rt-secret-token"));
  EXPECT_EQ(ok("cloud_auth_login", kLogin), kSignedIn);
  // A failing call is included because errors are where a reply's text is most likely to be
  // logged, and this reply repeats the password.
  cloud_.reply("POST", "/v1/auth/verify-email", 500, "not json " + kPassword);
  error("cloud_auth_verify_email", {{"email", "a@b.co"}, {"code", "654321"}});
  // Closing its input makes the host exit, and waiting for that means its output is complete
  // before it is searched.
  host_->close_stdin();
  ASSERT_TRUE(host_->wait_exit());
  const std::string err = host_->stderr_text();
  for (const std::string& secret : {kPassword, std::string("654321"), std::string("rt-secret-token")})
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in:\n" << err;
}

TEST_F(CloudAccountMethods, AHostKilledDuringASignInLeavesTheStoreReserved) {
  store_session("rt-old");
  hold_sign_ins();
  host_->send_request("cloud_auth_login", kLogin);
  ASSERT_TRUE(gate_->wait_arrived(1));
  // SIGKILL cannot be handled, so the file holds just what was written before the request went
  // out.
  host_->kill(SIGKILL);
  ASSERT_TRUE(host_->wait_exit());

  // A new host on the same profile. It must accept the reserved store as it is and let a new
  // sign-in fill it.
  start();
  EXPECT_EQ(ok("cloud_session_token_present"), false);
  const json reserved = stored_json();
  EXPECT_EQ(reserved.size(), 1u) << reserved;
  EXPECT_TRUE(reserved.contains("storeIntent"));
  cloud_.reply("POST", "/v1/auth/login", 200, auth_reply("rt-again"));
  EXPECT_EQ(ok("cloud_auth_login", kLogin), kSignedIn);
  EXPECT_EQ(stored_json()["refreshToken"], "rt-again");
}

TEST_F(CloudAccountMethods, AHostKilledBetweenTheReplyAndTheStoreWriteStoresNoToken) {
  // The host ends itself at this point, after the reply and before the token is written.
  start("https://api.cloud.test", "cloud_auth.before_store");
  cloud_.reply("POST", "/v1/auth/login", 200, auth_reply("rt-lost"));
  host_->send_request("cloud_auth_login", kLogin);
  ASSERT_TRUE(host_->wait_exit());
  // The single request shows that the host got as far as the cloud, and did not stop earlier.
  EXPECT_EQ(cloud_.request_count(), 1u);

  start();
  EXPECT_EQ(ok("cloud_session_token_present"), false);
  // The raw text is searched, so a token would be noticed under whatever key it was written.
  EXPECT_EQ(stored().find("rt-lost"), std::string::npos);
  EXPECT_TRUE(stored_json().contains("storeIntent"));
}

// ------------------------------------------------------------ refresh

const std::string kRefreshPath = "/v1/auth/refresh";

// Unlike the other session errors, a refresh failure also gives a reason. In these tests
// "transient" is retryable, while "missing_credential" and "rejected" are not.
json refresh_failed(std::string_view reason, bool retryable) {
  return {{"code", "cloud_session_error"},
          {"message", "Cloud session operation failed"},
          {"retryable", retryable},
          {"details", {{"operation", "refresh"}, {"reason", reason}}}};
}

TEST_F(CloudAccountMethods, RefreshExchangesTheStoredTokenAndKeepsItsOwner) {
  store_session("rt-T");
  // The intent that stored the token marks the session's owner, and it must survive the exchange.
  const json owner = stored_json()["storeIntent"];
  cloud_.reply("POST", kRefreshPath, 200, auth_reply("rt-T2"));
  EXPECT_EQ(ok("cloud_session_refresh").dump(), kSession.dump());  // keys in the session object's order
  ASSERT_EQ(cloud_.request_count(), 1u);
  const auto sent = cloud_.requests().back();
  EXPECT_EQ(sent.target, kRefreshPath);
  EXPECT_EQ(sent.body, R"({"refreshToken":"rt-T"})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // The token travels in the body alone.
  EXPECT_FALSE(sent.header("Authorization"));
  // Token and expiry are both replaced, while the intent stays.
  EXPECT_EQ(stored_json(), (json{{"refreshToken", "rt-T2"},
                                 {"refreshTokenExpiresAt", "2030-02-01T00:00:00Z"},
                                 {"storeIntent", owner}}));

  cloud_.reply("POST", kRefreshPath, 200, auth_reply("rt-T3"));
  EXPECT_EQ(ok("cloud_session_refresh", json::array()), kSession);
  // The second refresh sends the token received from the first, so the rotated value was not
  // merely written but is also used.
  EXPECT_EQ(cloud_.requests().back().body, R"({"refreshToken":"rt-T2"})");
  EXPECT_EQ(stored_json()["refreshToken"], "rt-T3");

  for (const json& params : {json{{"force", true}}, json(nullptr), json::array({1})}) {
    EXPECT_EQ(error("cloud_session_refresh", params), kContract) << params.dump();
  }
  EXPECT_EQ(cloud_.request_count(), 2u);
}

TEST_F(CloudAccountMethods, RefreshWithoutAUsableStoredTokenSendsNothing) {
  cloud_.reply("POST", kRefreshPath, 200, auth_reply("rt-never"));
  // An empty content stands for no file at all, as the loop below treats it.
  const std::vector<std::pair<std::string, std::string>> stores{
      {"no file", ""},
      {"empty store", "{}"},
      {"token failing its check", R"({"refreshToken":"r\nt","storeIntent":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
      {"token without storeIntent", R"({"refreshToken":"rt"})"},
  };
  for (const auto& [name, content] : stores) {
    fs::remove(store_path());
    if (!content.empty()) testkit::write_file(store_path(), content);
    EXPECT_EQ(error("cloud_session_refresh"), refresh_failed("missing_credential", false)) << name;
    // A store without a usable token is reported, not repaired or removed.
    if (!content.empty()) {
      EXPECT_EQ(stored(), content) << name;
    }
  }
  EXPECT_EQ(cloud_.request_count(), 0u);
}

TEST_F(CloudAccountMethods, ARefusedRefreshRemovesTheTokenItSent) {
  // Both statuses mean that the cloud refused the token itself, so keeping it would be pointless.
  // The intent stays behind.
  for (int status : {401, 403}) {
    store_session("rt-T");
    const json owner = stored_json()["storeIntent"];
    cloud_.reply("POST", kRefreshPath, status, R"({"error":"no"})");
    EXPECT_EQ(error("cloud_session_refresh"), refresh_failed("rejected", false)) << status;
    EXPECT_EQ(stored_json(), (json{{"storeIntent", owner}})) << status;
  }
}

TEST_F(CloudAccountMethods, EveryOtherRefreshFailureIsTransientAndKeepsTheToken) {
  store_session("rt-T");
  const std::string before = stored();
  std::string nested = auth_reply("rt-new");
  // The 13 characters of the plan field are replaced by the same field plus an object that repeats
  // the refreshToken key one level down. The reply stays valid JSON, and the token at the top is
  // still there.
  nested.replace(nested.find(R"("plan":"free")"), 13, R"("plan":"free","meta":{"refreshToken":"x"})");
  std::string without_expiry = auth_reply("rt-new");
  // The expiry field is 47 characters long including its comma, so what remains is still valid
  // JSON.
  without_expiry.replace(without_expiry.find(R"("refreshTokenExpiresAt":"2030-02-01T00:00:00Z",)"), 47, "");
  std::string oversized = auth_reply("rt-new");
  // Spaces go in before the closing brace until the reply is 262,145 bytes long, one more than 256
  // KiB. It is still valid JSON, so its size is what gets it refused.
  oversized.insert(oversized.size() - 1, std::string(262'145 - oversized.size(), ' '));
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"400", 400, "{}"},
      {"404", 404, "{}"},
      {"409", 409, "{}"},
      {"429", 429, "{}"},
      {"500", 500, "{}"},
      {"503", 503, "not json"},
      {"200 of 262,145 bytes", 200, oversized},
      {"200 not JSON", 200, "not json"},
      {"200 without refreshTokenExpiresAt", 200, without_expiry},
      {"200 with a nested refreshToken", 200, nested},
  };
  ASSERT_EQ(oversized.size(), 262'145u);
  for (const auto& c : cases) {
    cloud_.reply("POST", kRefreshPath, c.status, c.body);
    EXPECT_EQ(error("cloud_session_refresh"), refresh_failed("transient", true)) << c.name;
    // Even a status of 200 leaves the file unchanged when the body cannot be accepted in full.
    EXPECT_EQ(stored(), before) << c.name;
  }
  // A redirect is not followed.
  cloud_.route("POST", kRefreshPath, [](Exchange& exchange) {
    exchange.respond(302, "application/json", "{}", {{"Location", "/v1/auth/elsewhere"}});
  });
  // The redirect's target would give a perfectly good session, so following it would show up as a
  // success and as a second request.
  cloud_.reply("POST", "/v1/auth/elsewhere", 200, auth_reply("rt-new"));
  const auto sent = cloud_.request_count();
  EXPECT_EQ(error("cloud_session_refresh"), refresh_failed("transient", true));
  EXPECT_EQ(cloud_.request_count(), sent + 1);
  EXPECT_EQ(stored(), before);
}

TEST_F(CloudAccountMethods, ASecondRefreshIsBusyAtOnce) {
  store_session("rt-T");
  cloud_.route("POST", kRefreshPath, [gate = gate_](Exchange& exchange) {
    gate->arrive_and_wait();
    exchange.respond(200, "application/json", auth_reply("rt-T2"));
  });
  const auto first = host_->send_request("cloud_session_refresh", json::object());
  ASSERT_TRUE(gate_->wait_arrived(1));
  // The first refresh is still held, so this answer shows that a second one neither waits for it
  // nor sends the same token again.
  EXPECT_EQ(error("cloud_session_refresh"),
            method_error("cloud_session_busy", "A Cloud session refresh is already in progress", true, "refresh"));
  gate_->open();
  EXPECT_EQ(answer_to(first)["result"], kSession);
  EXPECT_EQ(cloud_.request_count(), 1u);
}

TEST_F(CloudAccountMethods, ARefreshOvertakenByASignInDropsItsNewToken) {
  store_session("rt-T");
  cloud_.route("POST", kRefreshPath, [gate = gate_](Exchange& exchange) {
    gate->arrive_and_wait();
    exchange.respond(200, "application/json", auth_reply("rt-rotated"));
  });
  const auto id = host_->send_request("cloud_session_refresh", json::array());
  ASSERT_TRUE(gate_->wait_arrived(1));
  // Stands in for a sign-in that finishes during the refresh: the store now has another token and
  // another owner.
  store_session("rt-signed-in");
  const std::string signed_in = stored();
  gate_->open();
  auto answer = answer_to(id);
  // The caller still gets the session the cloud granted. Just the rotated refresh token is
  // dropped, since writing it would overwrite the newer sign-in's.
  EXPECT_EQ(answer["result"], kSession) << answer.dump();
  EXPECT_EQ(stored(), signed_in);
  EXPECT_TRUE(host_->wait_for_stderr(
      "[INFO] [cloud_session] refresh superseded; dropping the unowned rotated credential"))
      << host_->stderr_text();
  host_->close_stdin();
  ASSERT_TRUE(host_->wait_exit());
  for (const std::string secret : {"rt-T", "rt-rotated", "rt-signed-in"})
    EXPECT_EQ(host_->stderr_text().find(secret), std::string::npos) << secret;
}

TEST_F(CloudAccountMethods, AHeldFlightLockOrALateRefusalLeavesTheTokenAlone) {
  store_session("rt-T");
  const std::string before = stored();
  cloud_.reply("POST", kRefreshPath, 401, "{}");
  const std::string lock_path = profile_.root + "/cloud-refresh-flight.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The refresh has a lock file of its own, separate from the store's. While another holder has
  // it, nothing is sent and the deadline ends the wait.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(error("cloud_session_refresh", json::object(), 300), refresh_failed("transient", true));
  ::close(fd);
  EXPECT_EQ(cloud_.request_count(), 0u);

  // The refusal is held until the refresh's deadline has passed. The
  // deadline leaves a busy machine time to reach the server before it.
  cloud_.route("POST", kRefreshPath, [gate = gate_](Exchange& exchange) {
    gate->arrive_and_wait();
    exchange.respond(401, "application/json", "{}");
  });
  const auto id = host_->send_request("cloud_session_refresh", json::object(), 5'000);
  ASSERT_TRUE(gate_->wait_arrived(1));
  // The answer is collected before the gate opens, so it can come from the deadline alone and not
  // from the 401.
  auto answer = answer_to(id);
  gate_->open();
  EXPECT_EQ(answer["error"], refresh_failed("transient", true)) << answer.dump();
  // A refusal normally removes the token. This one arrives after the refresh has already been
  // answered, and the token stays.
  EXPECT_EQ(stored(), before);
}

TEST_F(CloudAccountMethods, AHostKilledBeforeTheRotationKeepsTheOldToken) {
  // The host ends after the cloud has replied and before the new token is written.
  start("https://api.cloud.test", "cloud_refresh.before_rotate");
  store_session("rt-old");
  const std::string before = stored();
  cloud_.reply("POST", kRefreshPath, 200, auth_reply("rt-lost"));
  host_->send_request("cloud_session_refresh", json::object());
  ASSERT_TRUE(host_->wait_exit());
  EXPECT_EQ(cloud_.request_count(), 1u);
  // The file is byte for byte as before: the old token is not removed in advance of the new one.
  EXPECT_EQ(stored(), before);

  start();
  cloud_.reply("POST", kRefreshPath, 200, auth_reply("rt-next"));
  EXPECT_EQ(ok("cloud_session_refresh"), kSession);
  // After the restart the old token is sent again, and this time its replacement is stored.
  EXPECT_EQ(cloud_.requests().back().body, R"({"refreshToken":"rt-old"})");
  EXPECT_EQ(stored_json()["refreshToken"], "rt-next");
}

}  // namespace
