/*
 * Runs two HTTP listeners inside the test process and points the code under test at them. A
 * request arrives on a listener's thread, is recorded, is matched against a table of patterns and
 * is answered by the handler found there, or with 404. The handlers sign their tokens with keys
 * generated at start, whose public halves are installed as anchors before any test code runs. One
 * mutex guards the routes, the records, the subject and the last grant id, and it is released
 * before a handler runs. Grant ids link the steps: the handoff issues one, the exchange reads it
 * back from the grant, and the run admission repeats the latest.
 */
#pragma once
// A loopback cloud for the relay's tests: a global and a cn listener that
// answer the regional API with tokens signed by keys of the test's own,
// installed as the deployment's trust anchors through the test seam.
// Every route answers the happy path by default and can be replaced per
// test; every request is recorded with the listener that took it.
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_providers/regional/proofs.hpp"
#include "vorlith_providers/regional/scope.hpp"
#include "vorlith_providers/regional/test_seams.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_testkit/http_server.hpp"

namespace vorlith_providers::testing {

namespace regional = vorlith_providers::regional;

// An Ed25519 key pair made for one test process.
class TestSigningKey {
 public:
  explicit TestSigningKey(std::string kid) : kid_(std::move(kid)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    // These calls report failure with zero or a negative number, so the test is for a positive
    // result and not for non-zero.
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &key_) <= 0) {
      throw std::runtime_error("test key generation failed");
    }
    EVP_PKEY_CTX_free(ctx);
    unsigned char raw[32];
    // Goes in as the size of the buffer and comes back as the number of bytes written, which is 32
    // for Ed25519.
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    public_text_ = vorlith_core::base64::encode_url(std::string_view(reinterpret_cast<const char*>(raw), len));
  }
  ~TestSigningKey() { EVP_PKEY_free(key_); }
  // The destructor frees the raw key pointer, so a copy would free the same key twice.
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  const std::string& kid() const { return kid_; }
  const std::string& public_text() const { return public_text_; }

  // Returns the 64 raw signature bytes, not text; mint encodes them for the token. Ed25519 does
  // its own hashing, so no digest is named, and the message must be given in one call.
  std::string sign(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    bool ok = md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_) > 0 &&
              EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) > 0;
    // Freed before the check below, so the context is released when signing failed too; a null
    // context is accepted here.
    EVP_MD_CTX_free(md);
    if (!ok) throw std::runtime_error("test signing failed");
    return std::string(reinterpret_cast<const char*>(sig), len);
  }

 private:
  std::string kid_;
  // Starts as null so that key generation allocates a new key into it.
  EVP_PKEY* key_ = nullptr;
  std::string public_text_;
};

// Verifies an Ed25519 signature with a raw 32-byte public key.
inline bool ed25519_verifies(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Creating the key fails when the length is not that of an Ed25519 public key, so a truncated
  // key yields false and not an exception.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(public_key.data()),
                                              public_key.size());
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Verification gives 1 for a match, 0 for a wrong signature and a negative number for other
  // errors. The comparison with 1 keeps a negative result from counting as true.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) > 0 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

// Use one object at a time. The constructor sets deployments that are shared by the whole process
// and the destructor resets them, so destroying one of two live objects would take the deployment
// away from the other.
class FakeCloud {
 public:
  struct Call {
    std::string server;  // "global" or "cn"
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent, query included
    vorlith_testkit::http::ReceivedRequest request;
    nlohmann::json body;  // parsed, null when empty or not JSON
  };
  // Answers one request; `call` is what was recorded for it.
  using Route = std::function<void(vorlith_testkit::http::Exchange&, const Call& call)>;

  static constexpr std::string_view kDomainLabel = "vorlith-regional-test-lbl";

  // The listeners call serve on this object, so the members serve uses are built before them.
  // Routes are installed last; a request that came in earlier would get the 404 answer.
  FakeCloud()
      : global_key_("test-global"),
        cn_key_("test-cn"),
        global_([this](vorlith_testkit::http::Exchange& ex) { serve("global", ex); }),
        cn_([this](vorlith_testkit::http::Exchange& ex) { serve("cn", ex); }) {
    // Each anchor is filed under its issuer and key id, as in "cn:test-cn", so the global key is
    // not listed as an anchor for cn.
    nlohmann::json anchors = nlohmann::json::object();
    anchors["global:" + global_key_.kid()] = global_key_.public_text();
    anchors["cn:" + cn_key_.kid()] = cn_key_.public_text();
    // Possible only in the body: the origins are known once both listeners have been constructed.
    vorlith_cloud_session::test_seams::set_deployment({global_.origin(), cn_.origin(), ""});
    regional::test_seams::set_deployment(regional::Deployment{anchors.dump(), std::string(kDomainLabel)});
    install_happy_path();
  }
  ~FakeCloud() {
    // Reset while the listeners still run, since members are destroyed after this body; the
    // deployment therefore does not go on naming origins that have stopped.
    regional::test_seams::reset_deployment();
    vorlith_cloud_session::test_seams::reset_deployment();
  }
  // The listeners' handlers hold the address of this object, so it has to stay where it was built.
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string global_origin() const { return global_.origin(); }
  std::string cn_origin() const { return cn_.origin(); }
  const vorlith_testkit::http::LoopbackServer& global_server() const { return global_; }
  const vorlith_testkit::http::LoopbackServer& cn_server() const { return cn_; }
  // Any region other than cn gets the global key.
  const TestSigningKey& key(regional::Region issuer) const {
    return issuer == regional::Region::cn ? cn_key_ : global_key_;
  }

  // The account subject the handoff and the exchange answer for.
  void set_subject(std::string subject) {
    // A test may change the subject while listener threads are answering, hence the lock; the next
    // handoff or exchange sees the new value.
    std::lock_guard lock(mutex_);
    subject_ = std::move(subject);
  }
  std::string subject() const {
    // Returns a copy made under the lock. The mutex is not recursive, so code that already holds
    // it must not call this.
    std::lock_guard lock(mutex_);
    return subject_;
  }

  // Replaces the answer of "METHOD /path" on a listener; "*" in the path
  // matches one segment ("POST /v1/regional/runs/*/settlement").
  void route(std::string server, std::string method_and_path, Route answer) {
    std::lock_guard lock(mutex_);
    // The key is the whole text, such as "cn POST /v1/messages". The same text replaces a default;
    // a different pattern is added beside it. To change the answer for a run, use the default's
    // own pattern with the "*".
    routes_[server + " " + method_and_path] = std::move(answer);
  }

  std::vector<Call> calls() const {
    // A snapshot: requests that arrive afterwards do not appear in it.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // How many requests matched "METHOD /path" (same "*" rule), on any listener.
  std::size_t count(std::string_view method_and_path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) {
      // The path has no query, so "GET /v1/regional/bootstrap" also counts requests that carried a
      // nonce.
      if (matches(method_and_path, c.method + " " + c.path)) ++n;
    }
    return n;
  }

  // A server token "{header}.{payload}.{signature}" signed by the issuer's
  // test key; `header` members override the defaults.
  std::string mint(regional::Region issuer, const nlohmann::json& claims,
                   const nlohmann::json& header = nlohmann::json::object()) const {
    nlohmann::json h = {{"alg", "EdDSA"}, {"kid", key(issuer).kid()}, {"typ", "vorlith-regional-v1"}};
    // Overrides come before signing, so a token with a changed alg or kid still has a valid
    // signature over that changed header. This lets a test try one wrong header member at a time.
    for (auto it = header.begin(); it != header.end(); ++it) h[it.key()] = it.value();
    std::string head = vorlith_core::base64::encode_url(h.dump());
    std::string payload = vorlith_core::base64::encode_url(claims.dump());
    // The signature covers the encoded text including the dot, so a verifier can check the bytes
    // it received without writing the JSON again.
    std::string signed_part = head + "." + payload;
    return signed_part + "." + vorlith_core::base64::encode_url(key(issuer).sign(signed_part));
  }

  // The claims every server token carries, valid for four minutes from now.
  static nlohmann::json base_claims(std::string_view kind, regional::Region issuer, std::string_view sub) {
    // Read once, so exp is exactly 240 seconds after iat even if the clock moves on between the
    // two members.
    std::uint64_t now = regional::unix_now();
    return {{"iat", now},
            {"exp", now + 240},
            {"app", "vorlith"},
            {"kind", kind},
            {"iss", "vorlith-regional:" + std::string(regional::region_name(issuer))},
            {"aud", "vorlith:cn"},
            {"sub", sub}};
  }

  static void reply_json(vorlith_testkit::http::Exchange& ex, int status, const nlohmann::json& body) {
    ex.respond(status, "application/json", body.dump());
  }

  // A Messages stream that answers "hello" and ends the turn.
  static std::string messages_stream(std::string_view text = "hello") {
    // Takes the event name from the data's own type, which must therefore be present as a string.
    // The dump escapes line breaks inside strings, so the data stays on one line and the blank
    // line is the real end of the event.
    auto event = [](const nlohmann::json& data) {
      return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
    };
    std::string out;
    out += event({{"type", "message_start"}, {"message", {{"id", "msg_1"}}}});
    // The doubled braces make an object: {{"type", "text"}} is one key and value, whereas {"type",
    // "text"} would become an array of two strings.
    out += event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}}}});
    out += event({{"type", "content_block_delta"},
                  {"index", 0},
                  {"delta", {{"type", "text_delta"}, {"text", std::string(text)}}}});
    out += event({{"type", "content_block_stop"}, {"index", 0}});
    out += event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}});
    out += event({{"type", "message_stop"}});
    return out;
  }

  // The last grant id the handoff issued, and the access and lifecycle
  // tokens the default routes hand out.
  std::string last_grant_id() const {
    std::lock_guard lock(mutex_);
    return last_grant_id_;
  }
  // These fixed values are public so that a test can compare them with what later requests carry.
  static constexpr std::string_view kAccessToken = "access-token-1";
  static constexpr std::string_view kLifecycleToken = "lifecycle-token-1";
  static constexpr std::string_view kAuthorization = "reconcile-authorization-1";

 private:
  static bool matches(std::string_view pattern, std::string_view actual) {
    while (!pattern.empty() || !actual.empty()) {
      std::size_t p = pattern.find('/');
      std::size_t a = actual.find('/');
      std::string_view ps = pattern.substr(0, p), as = actual.substr(0, a);
      // "*" counts as a wildcard when it is the whole segment, and it accepts an empty segment
      // too.
      if (ps != "*" && ps != as) return false;
      if ((p == std::string_view::npos) != (a == std::string_view::npos)) return false;
      // Both sides ended with this segment and it matched; without this return the removal below
      // would use npos.
      if (p == std::string_view::npos) return true;
      pattern.remove_prefix(p + 1);
      actual.remove_prefix(a + 1);
    }
    return true;
  }

  static std::string query_value(std::string_view target, std::string_view name) {
    // Returns the value as sent, without percent-decoding. From "/x?a=1&nonce=ab" the name nonce
    // gives "ab". A missing name and an empty value both give an empty string, and the first of
    // repeated names is taken.
    std::size_t q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      std::size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      // Including the equals sign keeps "nonce" from matching a longer name such as "nonce2".
      if (pair.starts_with(std::string(name) + "=")) return std::string(pair.substr(name.size() + 1));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
    return {};
  }

  // The claims of a token minted here (no checks: the tests' own tokens).
  static nlohmann::json token_claims(std::string_view token) {
    std::size_t a = token.find('.');
    // With no dot at all a is npos and a + 1 wraps to 0, so this search is still valid; both
    // results are checked next. For "h.p.s" the dots are at 1 and 3, which leaves one character,
    // "p".
    std::size_t b = token.find('.', a + 1);
    if (a == std::string_view::npos || b == std::string_view::npos) return nullptr;
    auto payload = vorlith_core::base64::decode_url(token.substr(a + 1, b - a - 1));
    if (!payload) return nullptr;
    // Bad JSON gives a discarded value instead of an exception, so the caller has to test the
    // result before using it.
    return nlohmann::json::parse(*payload, nullptr, false);
  }

  void install_happy_path() {
    route("cn", "GET /_cn/route-hint", [](auto& ex, const Call&) {
      // The time is read for each request and not at installation, so the hint is fresh however
      // long the test has run.
      reply_json(ex, 200,
                 {{"observedAtUnixSeconds", regional::unix_now()},
                  {"maxAgeSeconds", 300},
                  {"app", "vorlith"},
                  {"schemaVersion", 1},
                  {"serviceRegion", "cn"},
                  {"country", nullptr},
                  {"source", "edgeone-ipv4"}});
    });
    route("cn", "GET /v1/regional/bootstrap", [this](auto& ex, const Call& call) {
      std::string nonce = query_value(call.target, "nonce");
      nlohmann::json claims = base_claims("bootstrap", regional::Region::cn, "bootstrap");
      // The proof repeats the caller's nonce as both nonce and jti, which ties it to this one
      // request.
      claims["nonce"] = nonce;
      claims["jti"] = nonce;
      claims["serviceRegion"] = "cn";
      claims["capabilities"] = nlohmann::json::array({"inference"});
      reply_json(ex, 200, {{"proof", mint(regional::Region::cn, claims)}});
    });
    route("global", "POST /v1/regional/handoff", [this](auto& ex, const Call& call) {
      std::string grant_id;
      {
        // The lock ends with this block because subject() below takes the same mutex and would
        // deadlock otherwise. The counter is raised before use, so the first id is "grant-1".
        std::lock_guard lock(mutex_);
        grant_id = "grant-" + std::to_string(++grants_issued_);
        last_grant_id_ = grant_id;
      }
      nlohmann::json claims = base_claims("handoff", regional::Region::global, subject());
      claims["jti"] = grant_id;
      claims["proofKey"] = call.body.value("proofKey", "");
      claims["amountMilli"] = 5000;
      claims["targetRegion"] = "cn";
      claims["sourceRegion"] = "global";
      reply_json(ex, 200, {{"grant", mint(regional::Region::global, claims)}, {"grantId", grant_id}});
    });
    route("cn", "POST /v1/regional/exchange", [this](auto& ex, const Call& call) {
      // The grant id comes out of the grant that was sent, not from the last one issued. A grant
      // that cannot be decoded leads to an empty id in the answer.
      nlohmann::json claims = token_claims(call.body.value("grant", ""));
      std::string grant_id = claims.is_object() ? claims.value("jti", "") : "";
      reply_json(ex, 200,
                 {{"user", {{"id", subject()}}},
                  {"grantId", grant_id},
                  {"region", "cn"},
                  {"accessToken", std::string(kAccessToken)}});
    });
    route("cn", "POST /v1/regional/runs/admit", [this](auto& ex, const Call& call) {
      reply_json(ex, 200,
                 {{"runId", call.body.value("runId", "")},
                  {"grantId", last_grant_id()},
                  {"lifecycleToken", std::string(kLifecycleToken)}});
    });
    // Both listeners answer model requests, so the server recorded with each call is what tells a
    // test where one went.
    for (const char* server : {"cn", "global"}) {
      route(server, "POST /v1/messages", [](auto& ex, const Call&) {
        ex.start_stream();
        ex.send_chunk(messages_stream());
        ex.end_stream();
      });
    }
    // "*" covers a single segment, so this route does not take longer paths below a run.
    route("cn", "GET /v1/regional/runs/*",
          [](auto& ex, const Call&) { reply_json(ex, 200, {{"state", "completed"}}); });
    route("cn", "POST /v1/regional/runs/*/cancel",
          [](auto& ex, const Call&) { reply_json(ex, 200, {{"state", "completed"}}); });
    route("cn", "POST /v1/regional/runs/*/settlement", [](auto& ex, const Call& call) {
      // For "/v1/regional/runs/r1/settlement" the first step leaves "r1/settlement" and the second
      // "r1", so the receipt is "receipt-r1". A test can thus tell the receipts of several runs
      // apart.
      std::string run = call.path.substr(std::string_view("/v1/regional/runs/").size());
      run = run.substr(0, run.find('/'));
      reply_json(ex, 200, {{"receipt", "receipt-" + run}});
    });
    route("global", "POST /v1/regional/reconciliations/authorize", [](auto& ex, const Call&) {
      reply_json(ex, 200, {{"authorization", std::string(kAuthorization)}});
    });
    route("cn", "POST /v1/regional/reconcile",
          [](auto& ex, const Call&) { reply_json(ex, 200, {{"receipt", "receipt-reconciled"}}); });
    route("global", "POST /v1/regional/settlements",
          [](auto& ex, const Call&) { reply_json(ex, 200, nlohmann::json::object()); });
  }

  void serve(const std::string& server, vorlith_testkit::http::Exchange& ex) {
    const auto& request = ex.request();
    // Without a question mark find returns npos and the path is the whole target; "/x?nonce=1"
    // gives "/x".
    Call call{server, request.method, request.target.substr(0, request.target.find('?')), request.target, request,
              nullptr};
    if (!request.body.empty()) call.body = nlohmann::json::parse(request.body, nullptr, false);
    // Turns the parser's discarded marker into null, so handlers and tests meet one value for a
    // body that is empty or not JSON.
    if (call.body.is_discarded()) call.body = nullptr;
    // Copied under the lock and called after it is released: default handlers lock the mutex again
    // through subject() and last_grant_id(), and a test may replace a route while an answer is
    // running.
    Route answer;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is sent, so a client that has its reply will find the request
      // in calls(). Requests without a route are recorded as well.
      calls_.push_back(call);
      std::string actual = server + " " + call.method + " " + call.path;
      // The map is walked in key order and the first match wins. "*" sorts before letters and
      // digits, so of two patterns that differ there the wildcard is tried first.
      for (const auto& [pattern, r] : routes_) {
        if (matches(pattern, actual)) {
          answer = r;
          break;
        }
      }
    }
    if (answer) {
      answer(ex, call);
    } else {
      reply_json(ex, 404, {{"error", {{"message", "no such route"}}}});
    }
  }

  TestSigningKey global_key_;
  TestSigningKey cn_key_;
  // Mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<Call> calls_;
  std::string subject_ = "user-1";
  std::string last_grant_id_;
  int grants_issued_ = 0;
  // Declared last: the listeners stop (and join their threads) before the
  // routes and records they use go away.
  vorlith_testkit::http::LoopbackServer global_;
  vorlith_testkit::http::LoopbackServer cn_;
};

}  // namespace vorlith_providers::testing
