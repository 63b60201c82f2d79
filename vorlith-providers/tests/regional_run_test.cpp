// The regional run as the Messages provider drives it, against the loopback
// fake cloud: what goes over the wire on each region's path, which answers
// are refused, how a saved request resumes, and how a relayed call ends.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

#include "regional_run_fixture.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_core/base64.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vorlith_providers::ProviderError;
using vorlith_providers::TokenSink;
using vorlith_providers::testing::FakeCloud;
using vorlith_providers::testing::RegionalFixture;
using vorlith_providers::testing::user_says;
using vorlith_testkit::http::Exchange;
namespace regional = vorlith_providers::regional;
using Call = FakeCloud::Call;

// Sends provider requests with a regional scope to the fake cloud and checks the answer or
// displayed error, the calls in their order, and the pin and owner records left in the profile. On
// the cn path a call runs through bootstrap, handoff, exchange, admission, the message itself and
// a status check, and a test changes one step by replacing its route. The pin is found by the hash
// of the request body, so a case that repeats a body needs a new profile or must rewrite the pin.
// This text is the display shared by requests refused before the message goes out.
const std::string kUnavailable =
    "[API_ERROR] Request failed (409): The cloud request is temporarily unavailable. Its earlier result must be "
    "checked before retrying.";

// The transcript a request proof signs, written out independently.
std::string transcript(std::string_view operation, std::string_view token, std::string_view body_hash,
                       std::string_view nonce, std::uint64_t issued_at) {
  // dump() without an indent writes no spaces, so the order of the fields and issued_at being a
  // bare number are part of the signed bytes. The region is fixed to "cn", the side these proofs
  // are sent to.
  return json::array({FakeCloud::kDomainLabel, "vorlith", "cn", operation, token, body_hash, nonce, issued_at}).dump();
}

// Checks a request proof object against what it must sign and who signed it.
void expect_proof(const json& proof, const std::string& public_key, std::string_view operation, std::string_view token,
                  std::string_view body_hash, std::string_view nonce) {
  // Fatal assertions here end only this helper, and the calling test goes on with its next check.
  ASSERT_TRUE(proof.is_object()) << proof;
  // The four members are nonce, publicKey, issuedAt and signature; one more of any name fails the
  // check.
  EXPECT_EQ(proof.size(), 4u) << proof;
  EXPECT_EQ(proof.value("nonce", ""), nonce);
  EXPECT_EQ(proof.value("publicKey", ""), public_key);
  // Checked before the number is read below. The time is taken from the proof itself, so the
  // signature must cover it, but its distance from the clock is not tested.
  ASSERT_TRUE(proof["issuedAt"].is_number_unsigned());
  auto key = vorlith_core::base64::decode_url(public_key);
  auto signature = vorlith_core::base64::decode_url(proof.value("signature", ""));
  ASSERT_TRUE(key && signature);
  EXPECT_TRUE(vorlith_providers::testing::ed25519_verifies(
      *key, transcript(operation, token, body_hash, nonce, proof["issuedAt"].get<std::uint64_t>()), *signature))
      << operation;
}

// Gives null for a missing header or bad base64, and a discarded value for bad JSON, since parsing
// is told not to throw. Neither is an object, so expect_proof stops at its first assertion.
json proof_header(const Call& call) {
  auto header = call.request.header("x-vorlith-regional-proof");
  if (!header) return nullptr;
  auto bytes = vorlith_core::base64::decode_url(*header);
  return bytes ? json::parse(*bytes, nullptr, false) : json(nullptr);
}

class RegionalRunTest : public RegionalFixture {};

// ------------------------------------------------------------ the two paths

TEST_F(RegionalRunTest, GlobalScopeSendsStraightToTheGlobalOrigin) {
  auto scope = scope_in(Region::global);
  ASSERT_TRUE(scope);
  auto messages = user_says("hi");
  auto call = request(messages);
  // Built by the same function the provider's request goes through, so its hash also leads to the
  // pin the send stores.
  const std::string body = body_of(call);

  auto result = send(scope, call);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->text, "hello");

  // No bootstrap, handoff, exchange or admission; no run status either.
  EXPECT_EQ(call_lines(), std::vector<std::string>{"global POST /v1/messages"});
  // Held in a local variable because the reference below points into it.
  auto calls = cloud_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const Call& sent = calls[0];
  EXPECT_EQ(sent.request.body, body);
  // Straight to the global origin, the account token travels as x-api-key, with no bearer token
  // and no proof.
  EXPECT_EQ(sent.request.header("x-api-key"), config_.api_key);
  EXPECT_EQ(sent.request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.request.header("authorization"), std::nullopt);
  EXPECT_EQ(sent.request.header("x-vorlith-regional-proof"), std::nullopt);

  auto pin = pin_for(body);
  ASSERT_TRUE(pin);
  // The global path asks for no run status, so nothing moves the pin past "dispatched".
  EXPECT_EQ(pin->stage, "dispatched");
  EXPECT_EQ(sent.request.header("x-vorlith-run-id"), pin->run_id);
  EXPECT_EQ(pin->grant, std::nullopt);
  // The route record is a JSON string, so the quotes are part of the file.
  EXPECT_EQ(read_file(regional::route_record_path(subject())), "\"global\"");
  ASSERT_TRUE(read_owner());
  // scope_in wrote the owner as not dispatched, so it is the send that set this flag.
  EXPECT_TRUE(read_owner()->dispatched);
}

TEST_F(RegionalRunTest, CnScopeIsGrantedExchangedAdmittedAndProven) {
  auto scope = scope_in(Region::cn);
  ASSERT_TRUE(scope);
  // Set before the request is built, so that the conversation header checked further down has a
  // value.
  config_.conversation_id = "conv-7";
  auto messages = user_says("hi");
  auto call = request(messages);
  const std::string body = body_of(call);
  const std::string body_hash = regional::sha256_hex(body);

  auto result = send(scope, call);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->text, "hello");

  auto pin = pin_for(body);
  ASSERT_TRUE(pin);
  const std::string& run_id = pin->run_id;
  // The run id in the last path is known only from the stored pin, which is why the list is put
  // together after the send.
  EXPECT_EQ(call_lines(), (std::vector<std::string>{
                              "cn GET /v1/regional/bootstrap",
                              "global POST /v1/regional/handoff",
                              "cn POST /v1/regional/exchange",
                              "cn POST /v1/regional/runs/admit",
                              "cn POST /v1/messages",
                              "cn GET /v1/regional/runs/" + run_id,
                          }));
  auto calls = cloud_.calls();
  const std::string& key = scope->proof_key.public_key_text;
  const std::string grant_id = cloud_.last_grant_id();

  const Call& bootstrap = calls[0];
  // The nonce goes out in the query and has to come back inside the signed answer;
  // BootstrapAndGrantAnswersAreChecked covers a mismatch.
  EXPECT_TRUE(bootstrap.target.starts_with("/v1/regional/bootstrap?nonce=")) << bootstrap.target;
  EXPECT_EQ(bootstrap.request.header("authorization"), std::nullopt);

  const Call& handoff = calls[1];
  // Compared as text: json objects dump their keys in sorted order, so the body must be sorted and
  // free of spaces too. The request id is the pin's run id, which ties the grant to this run.
  EXPECT_EQ(handoff.request.body, json({{"amountMilli", 5000},
                                        {"minimumAmountMilli", 1000},
                                        {"proofKey", key},
                                        {"requestId", run_id},
                                        {"targetRegion", "cn"}})
                                      .dump());
  // The handoff is made with the account token itself; the later cn calls use the access token
  // instead.
  EXPECT_EQ(handoff.request.header("authorization"), "Bearer " + config_.api_key);

  const Call& exchange = calls[2];
  ASSERT_TRUE(exchange.body.is_object());
  EXPECT_EQ(exchange.body.size(), 2u);
  const std::string grant = exchange.body.value("grant", "");
  EXPECT_EQ(exchange.request.header("authorization"), std::nullopt);
  EXPECT_EQ(exchange.request.header("x-vorlith-regional-proof"), std::nullopt);
  // The exchange signs the hash of the grant in the token's place and an empty body hash. The
  // expected nonce is read from the proof itself, so this line tests the signature, and the next
  // one the length of a UUID's text.
  expect_proof(exchange.body["proof"], key, "exchange", regional::sha256_hex(grant), "",
               exchange.body["proof"].value("nonce", ""));
  EXPECT_EQ(exchange.body["proof"].value("nonce", "").size(), 36u);

  const Call& admit = calls[3];
  // Written out by hand to pin the exact bytes, because the admission proof signs the hash of this
  // very text. A body of 120 bytes would begin it with {"bodyBytes":120, and 1024 is the limit
  // that request() sets.
  const std::string admission = R"({"bodyBytes":)" + std::to_string(body.size()) + R"(,"bodyHash":")" + body_hash +
                                R"(","maxTokens":1024,"runId":")" + run_id + R"("})";
  EXPECT_EQ(admit.request.body, admission);
  EXPECT_EQ(admit.request.header("authorization"), "Bearer " + std::string(FakeCloud::kAccessToken));
  // From admission on, the proof names the grant id instead of the grant's hash, and its nonce is
  // the run id.
  expect_proof(proof_header(admit), key, "POST:/v1/regional/runs/admit", grant_id, regional::sha256_hex(admission),
               run_id);

  const Call& sent = calls[4];
  EXPECT_EQ(sent.request.body, body);
  EXPECT_EQ(sent.request.header("authorization"), "Bearer " + std::string(FakeCloud::kAccessToken));
  EXPECT_EQ(sent.request.header("x-vorlith-run-id"), run_id);
  EXPECT_EQ(sent.request.header("x-vorlith-conversation-id"), "conv-7");
  EXPECT_EQ(sent.request.header("x-api-key"), std::nullopt);
  // The operation and the body hash differ from admission's, so one proof could not stand in for
  // the other.
  expect_proof(proof_header(sent), key, "POST:/v1/messages", grant_id, body_hash, run_id);

  // The status check moved the pin on; the records say where it went.
  EXPECT_EQ(pin->stage, "completed");
  // The pin keeps the grant, its id and both tokens, which lets later work on this run go on from
  // the file alone.
  EXPECT_EQ(pin->grant, grant);
  EXPECT_EQ(pin->grant_id, grant_id);
  EXPECT_EQ(pin->access, FakeCloud::kAccessToken);
  EXPECT_EQ(pin->lifecycle, FakeCloud::kLifecycleToken);
  EXPECT_EQ(read_file(regional::route_record_path(subject())), "\"cn\"");
  ASSERT_TRUE(read_owner());
  EXPECT_TRUE(read_owner()->dispatched);
}

TEST_F(RegionalRunTest, PinsThatMayHaveBeenSentAreRefusedWithoutARequest) {
  auto scope = scope_in(Region::cn);
  ASSERT_TRUE(scope);
  auto messages = user_says("hi");
  auto call = request(messages);
  const std::string body = body_of(call);
  struct Case {
    std::string stage;
    std::string run_id;
  };
  // A pin past "selected" may already have been sent, so it is refused whatever its run id. A
  // "selected" pin also needs a version 4 UUID: the third group must start with 4, and the fourth
  // with a digit whose top bits are 10, such as 9 (1001) but not c (1100).
  const std::vector<Case> cases{
      {"dispatched", "0b5e9a52-3a6c-4f0e-9d7a-2c1b0e4f5a6b"},
      {"completed", "0b5e9a52-3a6c-4f0e-9d7a-2c1b0e4f5a6b"},
      {"settled", "0b5e9a52-3a6c-4f0e-9d7a-2c1b0e4f5a6b"},
      {"selected", "0b5e9a52-3a6c-1f0e-9d7a-2c1b0e4f5a6b"},  // version 1
      {"selected", "0b5e9a52-3a6c-4f0e-cd7a-2c1b0e4f5a6b"},  // variant 110
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage + " " + c.run_id);
    regional::WirePin pin;
    pin.subject = subject();
    pin.outer = outer_;
    pin.run_id = c.run_id;
    // The hash of the very body sent below, so that the send finds this pin instead of making a
    // new one.
    pin.body_hash = regional::sha256_hex(body);
    pin.stage = c.stage;
    // The path depends on the body and not on the stage, so each case overwrites the pin of the
    // one before.
    ASSERT_TRUE(regional::write_pin(layout_, regional::wire_pin_path(subject(), outer_, pin.body_hash), pin));
    auto result = send(scope, call);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), kUnavailable);
    // The cloud is shared by the whole loop, so an empty list here also covers the earlier cases.
    EXPECT_TRUE(cloud_.calls().empty());
  }
}

// ------------------------------------------------------------ what is refused

TEST_F(RegionalRunTest, BootstrapAndGrantAnswersAreChecked) {
  using Adjust = std::function<void(json & claims)>;
  struct Case {
    std::string name;
    std::string route;  // "bootstrap" or "handoff"
    // Runs on claims that are already complete and valid, so each refusal comes from the one thing
    // a case changes.
    Adjust adjust;
    bool accepted;
    bool owner_dispatched = false;
    bool extra_segment = false;
  };
  // Limits are tried on both sides: a window of 300 s passes and 301 s fails, and amounts of 1000
  // and 5000 pass while 999 and 5001 fail. 2000.0 lies within the range but is refused for being a
  // float. The country US is refused only while the owner has not dispatched.
  const std::vector<Case> cases{
      {"bootstrap as issued", "bootstrap", [](json&) {}, true},
      {"window of 300 s", "bootstrap", [](json& c) { c["iat"] = c["exp"].get<std::uint64_t>() - 300; }, true},
      {"window of 301 s", "bootstrap", [](json& c) { c["iat"] = c["exp"].get<std::uint64_t>() - 301; }, false},
      // The check runs a moment after the fake signs, later still on a busy
      // machine: a token dated within the skew stays acceptable however late,
      // and one dated minutes ahead stays refused for as long.
      {"issued within the clock skew", "bootstrap", [](json& c) { c["iat"] = regional::unix_now() + 3; }, true},
      {"issued minutes in the future", "bootstrap",
       [](json& c) {
         // The expiry moves along, leaving a window of 240 s, which is under the limit; only the
         // issue time three minutes ahead can cause the refusal.
         c["iat"] = regional::unix_now() + 180;
         c["exp"] = c["iat"].get<std::uint64_t>() + 240;
       },
       false},
      {"four segments", "bootstrap", [](json&) {}, false, false, true},
      {"jti is not the nonce", "bootstrap", [](json& c) { c["jti"] = "another"; }, false},
      {"other service region", "bootstrap", [](json& c) { c["serviceRegion"] = "global"; }, false},
      {"capabilities as a string", "bootstrap", [](json& c) { c["capabilities"] = "inference"; }, false},
      {"capabilities without inference", "bootstrap", [](json& c) { c["capabilities"] = json::array({"x"}); }, false},
      {"trusted country US", "bootstrap", [](json& c) { c["trustedCountry"] = "US"; }, false},
      {"trusted country US, owner dispatched", "bootstrap", [](json& c) { c["trustedCountry"] = "US"; }, true, true},
      {"trusted country null", "bootstrap", [](json& c) { c["trustedCountry"] = nullptr; }, true},
      {"trusted country CN", "bootstrap", [](json& c) { c["trustedCountry"] = "CN"; }, true},
      {"grant as issued", "handoff", [](json&) {}, true},
      {"amount 999", "handoff", [](json& c) { c["amountMilli"] = 999; }, false},
      {"amount 1000", "handoff", [](json& c) { c["amountMilli"] = 1000; }, true},
      {"amount 5000", "handoff", [](json& c) { c["amountMilli"] = 5000; }, true},
      {"amount 5001", "handoff", [](json& c) { c["amountMilli"] = 5001; }, false},
      {"amount as a float", "handoff", [](json& c) { c["amountMilli"] = 2000.0; }, false},
      {"another subject", "handoff", [](json& c) { c["sub"] = "user-2"; }, false},
      {"another proof key", "handoff", [](json& c) { c["proofKey"] = "AAAA"; }, false},
      {"jti is not the grant id", "handoff", [](json& c) { c["jti"] = "grant-x"; }, false},
      {"target region global", "handoff", [](json& c) { c["targetRegion"] = "global"; }, false},
      {"source region cn", "handoff", [](json& c) { c["sourceRegion"] = "cn"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sends the same body, so in a shared profile the pin of an accepted case would get
    // the next one refused before its claims were looked at.
    vorlith_providers::testing::TempDir dir;
    auto layout = ProfileLayout::primary(dir.path() / "profile");
    FakeCloud cloud;
    regional::Owner owner{subject(), Region::cn, cloud.cn_origin(), outer_, c.owner_dispatched};
    ASSERT_TRUE(regional::write_owner(layout, regional::owner_record_path(subject(), outer_), owner));
    // Must be exactly this cloud's global origin; with another base the request would go out
    // directly and no claim would be checked.
    config_.base_url = cloud.global_origin();
    auto scope = regional::open_scope(config_, subject(), outer_, layout, nullptr);
    ASSERT_TRUE(scope.has_value());
    if (c.route == "bootstrap") {
      cloud.route("cn", "GET /v1/regional/bootstrap", [&cloud, &c](Exchange& ex, const Call& call) {
        // Skips the six characters of "nonce=" and takes the rest of the target, which holds as
        // long as the nonce is the last parameter.
        std::string nonce = call.target.substr(call.target.find("nonce=") + 6);
        json claims = FakeCloud::base_claims("bootstrap", Region::cn, "bootstrap");
        claims["nonce"] = nonce;
        claims["jti"] = nonce;
        claims["serviceRegion"] = "cn";
        claims["capabilities"] = json::array({"inference"});
        // Applied last, so a case can override the defaults above, but before minting, so the
        // changed claims are still properly signed.
        c.adjust(claims);
        std::string token = cloud.mint(Region::cn, claims);
        // Added after signing: the first three segments stay valid and only their number is wrong.
        if (c.extra_segment) token += ".x";
        FakeCloud::reply_json(ex, 200, {{"proof", token}});
      });
    } else {
      cloud.route("global", "POST /v1/regional/handoff", [&cloud, &c](Exchange& ex, const Call& call) {
        json claims = FakeCloud::base_claims("handoff", Region::global, cloud.subject());
        // The reply below names "grant-1" whatever the claims say, so a case that changes jti
        // makes the two disagree.
        claims["jti"] = "grant-1";
        // Echoes the key from the request, as a grant is accepted only for the scope's own proof
        // key.
        claims["proofKey"] = call.body.value("proofKey", "");
        claims["amountMilli"] = 5000;
        claims["targetRegion"] = "cn";
        claims["sourceRegion"] = "global";
        c.adjust(claims);
        FakeCloud::reply_json(ex, 200, {{"grant", cloud.mint(Region::global, claims)}, {"grantId", "grant-1"}});
      });
      // Admission is replaced as well, so that it answers with the id of the grant issued above.
      cloud.route("cn", "POST /v1/regional/runs/admit", [](Exchange& ex, const Call& call) {
        FakeCloud::reply_json(ex, 200,
                              {{"runId", call.body.value("runId", "")},
                               {"grantId", "grant-1"},
                               {"lifecycleToken", std::string(FakeCloud::kLifecycleToken)}});
      });
    }
    vorlith_providers::CallContext ctx;
    ctx.regional_scope = *scope;
    auto messages = user_says("hi");
    auto result = vorlith_providers::anthropic::send_messages(ctx, request(messages));
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(result->text, "hello");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), kUnavailable);
      // A refusal has to come before admission, so neither a run nor a message may have reached
      // the cloud.
      EXPECT_EQ(cloud.count("POST /v1/messages"), 0u);
      EXPECT_EQ(cloud.count("POST /v1/regional/runs/admit"), 0u);
    }
  }
}

// ------------------------------------------------------------ resuming and reusing

TEST_F(RegionalRunTest, SavedPinWithAGrantGoesStraightToTheExchange) {
  auto scope = scope_in(Region::cn);
  ASSERT_TRUE(scope);
  auto messages = user_says("hi");
  auto call = request(messages);
  const std::string body = body_of(call);

  // What a crash between the handoff and the exchange leaves behind.
  json claims = FakeCloud::base_claims("handoff", Region::global, subject());
  claims["jti"] = "grant-saved";
  // The saved grant names the key of the scope that will resume it; a grant for another key is
  // refused.
  claims["proofKey"] = scope->proof_key.public_key_text;
  claims["amountMilli"] = 5000;
  claims["targetRegion"] = "cn";
  claims["sourceRegion"] = "global";
  // A version 4 UUID, as a resumed pin must have.
  const std::string run_id = "5d0c7d1e-8f3a-4b2c-a1d4-9e8f7a6b5c4d";
  regional::WirePin saved;
  saved.subject = subject();
  saved.outer = outer_;
  saved.run_id = run_id;
  saved.body_hash = regional::sha256_hex(body);
  // "selected" means the message has not gone out, so this pin may be resumed even though it
  // already holds a grant.
  saved.stage = "selected";
  saved.grant = cloud_.mint(Region::global, claims);
  saved.grant_id = "grant-saved";
  // Taken from the claims, so the pin's own expiry agrees with that of the signed grant.
  saved.expires_at = claims["exp"].get<std::uint64_t>();
  const std::string pin_path = regional::wire_pin_path(subject(), outer_, saved.body_hash);
  ASSERT_TRUE(regional::write_pin(layout_, pin_path, saved));
  // The admission answer must name the saved grant, not one the fake would issue itself.
  cloud_.route("cn", "POST /v1/regional/runs/admit", [](Exchange& ex, const Call& c) {
    FakeCloud::reply_json(ex, 200,
                          {{"runId", c.body.value("runId", "")},
                           {"grantId", "grant-saved"},
                           {"lifecycleToken", std::string(FakeCloud::kLifecycleToken)}});
  });

  auto result = send(scope, call);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // Bootstrap and handoff are missing: the saved grant makes a second one needless.
  EXPECT_EQ(call_lines(), (std::vector<std::string>{
                              "cn POST /v1/regional/exchange",
                              "cn POST /v1/regional/runs/admit",
                              "cn POST /v1/messages",
                              "cn GET /v1/regional/runs/" + run_id,
                          }));
  auto calls = cloud_.calls();
  EXPECT_EQ(calls[0].body.value("grant", ""), *saved.grant);
  // The run keeps its saved id through admission and the message, so the cloud sees the same run
  // and not a second one.
  EXPECT_EQ(calls[1].body.value("runId", ""), run_id);
  EXPECT_EQ(calls[2].request.header("x-vorlith-run-id"), run_id);
}

TEST_F(RegionalRunTest, CachedGrantIsReusedOnlyWhileItLasts) {
  // A grant with four seconds left is too close to its end: the request
  // that obtained it is settled first and a new grant is fetched.
  for (std::uint64_t lifetime : {240u, 4u}) {
    SCOPED_TRACE(lifetime);
    // Both rounds send the same two bodies, so each needs a profile without the other's pins.
    vorlith_providers::testing::TempDir dir;
    auto layout = ProfileLayout::primary(dir.path() / "profile");
    FakeCloud cloud;
    regional::Owner owner{subject(), Region::cn, cloud.cn_origin(), outer_, false};
    ASSERT_TRUE(regional::write_owner(layout, regional::owner_record_path(subject(), outer_), owner));
    config_.base_url = cloud.global_origin();
    auto scope = regional::open_scope(config_, subject(), outer_, layout, nullptr);
    ASSERT_TRUE(scope.has_value());
    // Atomic because the handlers count while this thread is blocked in send_messages.
    std::atomic<int> issued{0};
    cloud.route("global", "POST /v1/regional/handoff", [&](Exchange& ex, const Call& call) {
      json claims = FakeCloud::base_claims("handoff", Region::global, cloud.subject());
      // Only the expiry differs between the rounds, 240 or 4 seconds after issue.
      claims["exp"] = claims["iat"].get<std::uint64_t>() + lifetime;
      // Numbered so that a second handoff shows: the first grant is "grant-1", the next "grant-2".
      claims["jti"] = "grant-" + std::to_string(++issued);
      claims["proofKey"] = call.body.value("proofKey", "");
      claims["amountMilli"] = 5000;
      claims["targetRegion"] = "cn";
      claims["sourceRegion"] = "global";
      FakeCloud::reply_json(ex, 200, {{"grant", cloud.mint(Region::global, claims)}, {"grantId", claims["jti"]}});
    });
    cloud.route("cn", "POST /v1/regional/runs/admit", [&](Exchange& ex, const Call& call) {
      FakeCloud::reply_json(ex, 200,
                            {{"runId", call.body.value("runId", "")},
                             {"grantId", "grant-" + std::to_string(issued)},
                             {"lifecycleToken", std::string(FakeCloud::kLifecycleToken)}});
    });
    vorlith_providers::CallContext ctx;
    ctx.regional_scope = *scope;
    auto first_messages = user_says("first");
    auto second_messages = user_says("second");
    // This call succeeds in both rounds: four seconds are enough for a grant just fetched, though
    // not for one taken from the cache.
    auto first = vorlith_providers::anthropic::send_messages(ctx, request(first_messages));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    const std::string first_body = body_of(request(first_messages));
    const std::string first_pin_path = regional::wire_pin_path(subject(), outer_, regional::sha256_hex(first_body));
    auto first_pin = regional::parse_wire_pin(**regional::read_state_file(layout, first_pin_path));
    ASSERT_TRUE(first_pin.has_value());
    // Marks where the second request's calls begin in the shared list.
    const std::size_t calls_before = cloud.calls().size();

    auto second = vorlith_providers::anthropic::send_messages(ctx, request(second_messages));
    ASSERT_TRUE(second.has_value()) << second.error().display();
    std::vector<std::string> later;
    auto calls = cloud.calls();
    for (std::size_t i = calls_before; i < calls.size(); ++i) {
      later.push_back(calls[i].server + " " + calls[i].method + " " + calls[i].path);
    }
    auto settled = regional::parse_wire_pin(**regional::read_state_file(layout, first_pin_path));
    ASSERT_TRUE(settled.has_value());
    if (lifetime == 240) {
      EXPECT_EQ(issued, 1);
      // With the grant still good, bootstrap, handoff and exchange are all left out, and the first
      // pin stays "completed", its settlement still owed.
      EXPECT_EQ(later.front(), "cn POST /v1/regional/runs/admit");
      EXPECT_EQ(settled->stage, "completed");
    } else {
      EXPECT_EQ(issued, 2);
      ASSERT_GE(later.size(), 3u);
      // The old run is settled at cn, its receipt goes to the global side, and only then does the
      // bootstrap for a new grant begin.
      EXPECT_EQ(later[0], "cn POST /v1/regional/runs/" + first_pin->run_id + "/settlement");
      EXPECT_EQ(later[1], "global POST /v1/regional/settlements");
      EXPECT_EQ(later[2], "cn GET /v1/regional/bootstrap");
      EXPECT_EQ(settled->stage, "settled");
      EXPECT_EQ(settled->receipt, "receipt-" + first_pin->run_id);
    }
  }
}

// ------------------------------------------------------------ how a relayed call ends

TEST_F(RegionalRunTest, RelayedFailuresAreNeverSentAgainAndAskForTheResult) {
  struct Case {
    std::string name;
    FakeCloud::Route answer;
    std::string display;
  };
  // Some text arrives before the failure, so these cases break off an answer that has already
  // begun.
  const std::string stream_head =
      "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"par\"}}\n\n";
  // A status from the server is displayed as it came, a stream that fails or stops short appears
  // as a 502, and a connection lost before any answer as a network error.
  const std::vector<Case> cases{
      {"503", [](Exchange& ex, const Call&) { ex.respond(503, "text/plain", "busy"); },
       "[SERVER_ERROR] API server error (503). Will retry automatically. (busy)"},
      {"error event",
       [&](Exchange& ex, const Call&) {
         ex.start_stream();
         ex.send_chunk(stream_head + "data: {\"type\":\"error\",\"error\":{\"message\":\"boom\"}}\n\n");
         ex.end_stream();
       },
       "[API_ERROR] Request failed (502): The response failed. Its result is being checked."},
      {"no message_stop",
       [&](Exchange& ex, const Call&) {
         // A stop_reason alone does not finish an answer; without message_stop the stream counts
         // as cut off.
         ex.start_stream();
         ex.send_chunk(stream_head + "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n");
         ex.end_stream();
       },
       "[API_ERROR] Request failed (502): The response ended early. Its result is being checked."},
      {"reset before the head", [](Exchange& ex, const Call&) { ex.reset(); },
       "[NETWORK_ERROR] The request result is being checked. It cannot be sent again yet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases send "hi", and the pin left by a failed call would block the next case.
    vorlith_providers::testing::TempDir dir;
    auto layout = ProfileLayout::primary(dir.path() / "profile");
    FakeCloud cloud;
    regional::Owner owner{subject(), Region::cn, cloud.cn_origin(), outer_, false};
    ASSERT_TRUE(regional::write_owner(layout, regional::owner_record_path(subject(), outer_), owner));
    config_.base_url = cloud.global_origin();
    auto scope = regional::open_scope(config_, subject(), outer_, layout, nullptr);
    ASSERT_TRUE(scope.has_value());
    // Only the message route is replaced, so each call gets through the grant and admission steps
    // before it fails.
    cloud.route("cn", "POST /v1/messages", c.answer);
    vorlith_providers::CallContext ctx;
    ctx.regional_scope = *scope;
    auto messages = user_says("hi");
    auto result = vorlith_providers::anthropic::send_messages(ctx, request(messages));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.display);
    // Holds for the 503 too, although its text speaks of an automatic retry.
    EXPECT_EQ(cloud.count("POST /v1/messages"), 1u);
    // The call ended in an error, so the run is cancelled, not asked after.
    EXPECT_EQ(cloud.count("POST /v1/regional/runs/*/cancel"), 1u);
    EXPECT_EQ(cloud.count("GET /v1/regional/runs/*"), 0u);
  }
}

TEST_F(RegionalRunTest, CancellingMidStreamEndsTheCallAndTheRun) {
  // The turn's flag and the call's own flag are watched alike.
  for (bool turn_flag : {true, false}) {
    SCOPED_TRACE(turn_flag ? "turn's flag" : "call's flag");
    vorlith_providers::testing::TempDir dir;
    // Replaces the fixture's own layout, because scope_in and pin_for both work through it.
    layout_ = ProfileLayout::primary(dir.path() / "profile");
    // The first round sets this flag, and the second would otherwise start out cancelled.
    cancel_->store(false);
    auto scope = scope_in(Region::cn);
    ASSERT_TRUE(scope);
    FakeCloud& cloud = cloud_;
    std::latch streaming{1};
    cloud.route("cn", "POST /v1/messages", [&](Exchange& ex, const Call&) {
      ex.start_stream();
      ex.send_chunk(
          "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"par\"}}\n\n");
      // Keeps the stream open without sending more, so the call can end early only by acting on
      // the cancel.
      ex.wait_for_close(vorlith_testkit::kLongWait);
    });
    std::vector<std::string> pieces;
    TokenSink sink = [&](std::string piece) {
      pieces.push_back(std::move(piece));
      // The first piece releases the canceller, which places the cancel in mid-stream and not
      // before the answer starts.
      streaming.count_down();
    };
    std::atomic<bool> call_cancel{false};
    std::chrono::steady_clock::time_point cancelled_at;
    std::jthread canceller([&] {
      streaming.wait();
      // Taken before the flag is set, so the measured time covers the whole reaction.
      cancelled_at = std::chrono::steady_clock::now();
      (turn_flag ? *cancel_ : call_cancel).store(true);
    });
    auto messages = user_says("hi");
    vorlith_providers::CallContext ctx;
    ctx.regional_scope = scope;
    // This flag belongs to the one call, while the turn's flag reaches the call through the scope.
    ctx.cancel = &call_cancel;
    auto result = vorlith_providers::anthropic::send_messages(ctx, request(messages, &sink));
    auto returned_at = std::chrono::steady_clock::now();
    if (pieces.empty()) streaming.count_down();  // lets the canceller go when the stream never began
    // cancelled_at is written by the other thread and may be read only after this join.
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "[API_ERROR] Request failed (409): Request cancelled. Its result is being checked.");
    // The stream is held open for kLongWait: a cancel left unacted runs
    // into that, however busy the machine.
    EXPECT_LT(returned_at - cancelled_at, vorlith_testkit::kLongWait / 2);
    EXPECT_EQ(pieces, std::vector<std::string>{"par"});
    // The sink is not part of the request body, so a request built without it has the same hash
    // and finds the same pin.
    auto pin = pin_for(body_of(request(messages)));
    ASSERT_TRUE(pin);
    // Both rounds share one cloud, so the count is narrowed to this round's run id.
    EXPECT_EQ(cloud.count("POST /v1/regional/runs/" + pin->run_id + "/cancel"), 1u);
    // The cancel answered "completed": the pin is over, its settlement owed.
    EXPECT_EQ(pin->stage, "completed");

    if (turn_flag) {
      // A cancelled turn sends nothing more.
      const std::size_t sent_before = cloud.calls().size();
      // A new text has no pin yet, so the refusal comes from the cancelled turn and not from an
      // earlier request. The temporary messages live until send returns, which is as long as the
      // request needs them.
      auto again = send(scope, request(user_says("more")));
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().display(), kUnavailable);
      EXPECT_EQ(cloud.calls().size(), sent_before);
    }
  }
}

TEST_F(RegionalRunTest, RequestsOutsideTheRelayGoDirect) {
  // Without a scope, or aimed elsewhere than the global origin, a cloud
  // request is sent like any other: no pin, no regional call.
  struct Case {
    std::string name;
    bool scoped;
    std::string base;
  };
  const std::vector<Case> cases{
      {"no scope", false, cloud_.global_origin()},
      {"another origin", true, cloud_.cn_origin()},
      {"a path after the origin", true, cloud_.global_origin() + "/v1"},
  };
  // Opened while base_url is still the global origin; the loop changes the address only
  // afterwards.
  auto scope = scope_in(Region::cn);
  ASSERT_TRUE(scope);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.base_url = c.base;
    // The case name serves as the message, so every case has a body of its own and the pin check
    // at the end cannot find another's.
    auto messages = user_says(c.name);
    auto before = cloud_.calls().size();
    auto result = send(c.scoped ? scope : nullptr, request(messages));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    auto calls = cloud_.calls();
    ASSERT_EQ(calls.size(), before + 1);
    // A base that already ends in "/v1" gives the same path, without the segment appearing twice.
    EXPECT_EQ(calls.back().path, "/v1/messages");
    EXPECT_EQ(calls.back().request.header("x-api-key"), config_.api_key);
    EXPECT_EQ(calls.back().request.header("x-vorlith-run-id"), std::nullopt);
    // No pin is stored even when a scope was given, so the relay keeps no record of such a
    // request.
    EXPECT_FALSE(pin_for(body_of(request(messages))));
  }
}

}  // namespace
