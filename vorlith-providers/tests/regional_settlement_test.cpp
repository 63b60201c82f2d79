// Run status, cancellation and settlement of relayed runs against the
// loopback fake cloud: which requests go out, with which bearer, body and
// proof, and what the pin on disk says afterwards.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "regional/subject_locks.hpp"
#include "regional_pins.hpp"
#include "vorlith_providers/regional/recovery.hpp"
#include "vorlith_providers/regional/settlement.hpp"
#include "vorlith_testkit/gate.hpp"

namespace vorlith_providers::testing {
namespace {

using vorlith_testkit::Gate;

using vorlith_providers::ProviderError;
using regional::Region;
using vorlith_testkit::http::Exchange;

// Drives polling, settlement and recovery against a fake cloud with a "cn" and a "global" server,
// then compares the recorded requests with the pin file. Settlement asks the run on cn for a
// receipt; without one it gets an authorisation from global and reconciles on cn. Either way the
// receipt is written into the pin, recorded at global, and only then is the pin settled and its
// marker removed. Tests that expect requests write the owner record first, because settlement
// refuses without it. The race tests hold a settlement at a gate to fix which thread has the lock.
std::vector<std::string> routes_taken(const std::vector<FakeCloud::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.server + " " + c.method + " " + c.path);
  return out;
}


class SettlementTest : public RegionalPinsTest {};

// For a global scope both forms of the poll, status and cancel, succeed without doing anything: no
// request goes out and the pin keeps its dispatched form.
TEST_F(SettlementTest, PollInGlobalSendsNothing) {
  auto scope = make_scope(Region::global);
  auto pin = dispatched_pin("body");
  std::string path = put_pin(pin);
  for (bool cancel : {false, true}) {
    EXPECT_TRUE(regional::poll_run_state(*scope, path, pin.run_id, pin.body_hash, cancel));
  }
  EXPECT_TRUE(cloud_.calls().empty());
  EXPECT_EQ(stored_pin(path), pin);
}

// An answer that arrives never settles the run here, even when it says the run is over: the poll
// only moves the stage, and the marker stays on disk for a later settlement.
TEST_F(SettlementTest, StatusAndCancelAnswersMoveThePinOrBlockTheScope) {
  struct Case {
    bool cancel;
    nlohmann::json answer;
    // True when the answer ends the run: the stage becomes "completed" and the scope stays open.
    // False leaves the pin as it was and blocks the scope.
    bool over;
  };
  // The state is matched exactly, so "Completed" does not end a run, and a missing or null state
  // counts like "running". A "not_dispatched" run is also stored with the stage "completed".
  const Case cases[] = {
      {false, {{"state", "completed"}}, true},  {false, {{"state", "not_dispatched"}}, true},
      {true, {{"state", "completed"}}, true},   {false, {{"state", "running"}}, false},
      {false, nlohmann::json::object(), false}, {true, {{"state", "Completed"}}, false},
      {false, {{"state", nullptr}}, false},
  };
  put_owner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump() + (c.cancel ? " cancel" : " status"));
    // A block belongs to the scope, so each case gets its own; with a shared one, is_blocked()
    // below could report the answer of an earlier case.
    auto scope = make_scope(Region::cn);
    // The suffix is needed because {"state":"completed"} appears once as a status and once as a
    // cancel answer; without it both cases would build their pin from the same body.
    auto pin = dispatched_pin("body-" + c.answer.dump() + (c.cancel ? "c" : "s"));
    std::string path = put_pin(pin);
    std::string run_path = "/v1/regional/runs/" + pin.run_id + (c.cancel ? "/cancel" : "");
    cloud_.route("cn", c.cancel ? "POST /v1/regional/runs/*/cancel" : "GET /v1/regional/runs/*",
                 [&](Exchange& ex, const FakeCloud::Call&) { FakeCloud::reply_json(ex, 200, c.answer); });
    // The fixture's cloud keeps its calls across the cases, so the count taken here is what shows
    // that this poll sent exactly one request.
    std::size_t before = cloud_.calls().size();

    ASSERT_TRUE(regional::poll_run_state(*scope, path, pin.run_id, pin.body_hash, c.cancel));

    auto calls = cloud_.calls();
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call.server, "cn");
    EXPECT_EQ(call.method, c.cancel ? "POST" : "GET");
    EXPECT_EQ(call.path, run_path);
    // Requests about a single run carry the pin's lifecycle token, not the account token that the
    // authorisation request uses.
    EXPECT_EQ(call.request.header("authorization"), "Bearer " + *pin.lifecycle);
    EXPECT_EQ(call.request.body, c.cancel ? "{}" : "");
    auto proof = header_proof(call);
    ASSERT_TRUE(proof);
    // The proof binds method, path, run id and body hash together. A cancel therefore signs
    // "POST:" plus the path ending in /cancel and the hash of "{}", so a proof made for the status
    // request does not fit it.
    EXPECT_TRUE(proof_signs(*proof, scope->proof_key, (c.cancel ? "POST:" : "GET:") + run_path, pin.run_id,
                            regional::sha256_hex(c.cancel ? "{}" : "")));
    auto expected = pin;
    if (c.over) expected.stage = "completed";
    EXPECT_EQ(stored_pin(path), expected);
    EXPECT_TRUE(marker_present(path));
    EXPECT_EQ(scope->is_blocked(), !c.over);
  }
}

// These refusals are decided from the pin file and the arguments alone. They send nothing, leave
// the file untouched and, unlike a "running" answer, do not block the scope.
TEST_F(SettlementTest, PollRefusesBeforeAnyRequest) {
  put_owner();
  auto pin = dispatched_pin("body");
  struct Case {
    const char* name;
    // Applied to a copy that is then written to disk, while the poll is still called with the body
    // hash of the unchanged pin.
    std::function<void(regional::WirePin&)> change;  // of the stored pin
    std::string run_id;
  };
  const Case cases[] = {
      {"no lifecycle", [](regional::WirePin& p) { p.lifecycle.reset(); }, pin.run_id},
      {"other outer run", [](regional::WirePin& p) { p.outer = "outer-2"; }, pin.run_id},
      {"other run id", [](regional::WirePin&) {}, "00000000-0000-4000-8000-000000000000"},
  };
  // Taken from the unchanged pin, so each case overwrites the same file and the poll finds the
  // altered pin where it looks for the original.
  std::string path = pin_path(pin);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = pin;
    c.change(stored);
    ASSERT_TRUE(regional::write_pin(scope_->layout, path, stored));
    auto polled = regional::poll_run_state(*scope_, path, c.run_id, pin.body_hash, false);
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error(), regional::unavailable_error());
    EXPECT_EQ(stored_pin(path), stored);
  }
  // A pin file that does not exist is refused in the same way: this path comes from a body whose
  // pin was never stored.
  auto missing = regional::poll_run_state(*scope_, pin_path(dispatched_pin("never written")), pin.run_id,
                                          pin.body_hash, false);
  EXPECT_FALSE(missing);
  EXPECT_TRUE(cloud_.calls().empty());
  EXPECT_FALSE(scope_->is_blocked());
}

// A status request that fails is not passed on as an error. The poll goes straight on to settle
// the run and succeeds if that settlement does, so the caller sees a settled pin and an open
// scope.
TEST_F(SettlementTest, FailedStatusRequestSettlesTheRun) {
  put_owner();
  auto pin = dispatched_pin("body");
  std::string path = put_pin(pin);
  cloud_.route("cn", "GET /v1/regional/runs/*",
               [](Exchange& ex, const FakeCloud::Call&) { FakeCloud::reply_json(ex, 503, {{"error", "down"}}); });

  ASSERT_TRUE(regional::poll_run_state(*scope_, path, pin.run_id, pin.body_hash, false));

  // The order matters as much as the set: the failed status, then the run's own settlement on cn,
  // then the record at global. No reconciliation appears because the run's settlement gave a
  // receipt.
  EXPECT_EQ(routes_taken(cloud_.calls()),
            (std::vector<std::string>{"cn GET /v1/regional/runs/" + pin.run_id,
                                      "cn POST /v1/regional/runs/" + pin.run_id + "/settlement",
                                      "global POST /v1/regional/settlements"}));
  EXPECT_EQ(stored_pin(path), settled_form(pin, "receipt-" + pin.run_id));
  EXPECT_FALSE(marker_present(path));
  EXPECT_FALSE(scope_->is_blocked());
}

TEST_F(SettlementTest, RunSettlementReceiptIsRecordedThenThePinSettled) {
  put_owner();
  auto pin = dispatched_pin("body");
  std::string path = put_pin(pin);
  // Built from this pin's own grant, access and path, so the cache counts as belonging to the run
  // that is about to be settled.
  scope_->grant_cache = regional::CachedGrant{*pin.grant, *pin.grant_id, *pin.access, path, 1};
  // The receipt must be on disk before the settlement record is sent.
  // Written on the listener's thread; the mutex is what orders it for the
  // thread sanitizer, which does not see the socket in between.
  std::mutex seen_mutex;
  std::optional<regional::WirePin> seen_while_recording;
  cloud_.route("global", "POST /v1/regional/settlements", [&](Exchange& ex, const FakeCloud::Call&) {
    {
      std::lock_guard lock(seen_mutex);
      // The settling thread is still waiting for this reply, so the file shows the state between
      // the two writes: receipt stored, tokens not yet cleared.
      seen_while_recording = stored_pin(path);
    }
    FakeCloud::reply_json(ex, 200, nlohmann::json::object());
  });

  ASSERT_TRUE(regional::settle_and_reconcile(*scope_, path, pin));

  auto calls = cloud_.calls();
  ASSERT_EQ(routes_taken(calls), (std::vector<std::string>{"cn POST /v1/regional/runs/" + pin.run_id + "/settlement",
                                                           "global POST /v1/regional/settlements"}));
  const auto& settlement = calls[0];
  EXPECT_EQ(settlement.request.header("authorization"), "Bearer " + *pin.lifecycle);
  EXPECT_EQ(settlement.request.body, "{}");
  auto proof = header_proof(settlement);
  ASSERT_TRUE(proof);
  EXPECT_TRUE(proof_signs(*proof, scope_->proof_key, "POST:/v1/regional/runs/" + pin.run_id + "/settlement",
                          pin.run_id, regional::sha256_hex("{}")));
  // The record at global consists of the receipt alone and goes out without a bearer.
  EXPECT_EQ(calls[1].request.body, R"({"receipt":"receipt-)" + pin.run_id + R"("})");
  EXPECT_FALSE(calls[1].request.header("authorization"));

  auto with_receipt = pin;
  with_receipt.receipt = "receipt-" + pin.run_id;
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(seen_while_recording, with_receipt);
  EXPECT_EQ(stored_pin(path), settled_form(pin, "receipt-" + pin.run_id));
  auto text = file_text(path);
  ASSERT_TRUE(text);
  // Looks at the raw text because comparing parsed pins cannot show how the fields are written:
  // the three tokens become null in place, while grant_id survives between them.
  EXPECT_NE(text->find(R"("grant":null,"grant_id":")" + *pin.grant_id + R"(","access":null,"lifecycle":null)"),
            std::string::npos)
      << *text;
  EXPECT_FALSE(marker_present(path));
  // The cached grant was this run's: it goes with the settlement.
  EXPECT_FALSE(scope_->grant_cache);
}

// The fallback is taken both when the run answers without a receipt and when the pin has no
// lifecycle token to ask with. In the second case the run's settlement request is left out
// altogether.
TEST_F(SettlementTest, ReconciliationWhenTheRunGivesNoReceipt) {
  struct Case {
    const char* name;
    bool lifecycle;
    bool grant_id;
    // When set, this id must end up in the settled pin, here one that had no grant id before.
    std::optional<std::string> answered_grant_id;  // by the authorisation
  };
  const Case cases[] = {
      {"empty settlement answer, grant id", true, true, std::nullopt},
      {"empty settlement answer, no grant id", true, false, std::nullopt},
      {"no lifecycle", false, true, std::nullopt},
      {"authorisation names the grant", true, false, "grant-named"},
  };
  put_owner();
  cloud_.route("cn", "POST /v1/regional/runs/*/settlement",
               [](Exchange& ex, const FakeCloud::Call&) { FakeCloud::reply_json(ex, 200, nlohmann::json::object()); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pin = dispatched_pin(c.name);
    if (!c.lifecycle) pin.lifecycle.reset();
    if (!c.grant_id) pin.grant_id.reset();
    std::string path = put_pin(pin);
    cloud_.route("global", "POST /v1/regional/reconciliations/authorize", [&](Exchange& ex, const FakeCloud::Call&) {
      nlohmann::json answer = {{"authorization", std::string(FakeCloud::kAuthorization)}};
      if (c.answered_grant_id) answer["grantId"] = *c.answered_grant_id;
      FakeCloud::reply_json(ex, 200, answer);
    });
    std::size_t before = cloud_.calls().size();

    ASSERT_TRUE(regional::settle_and_reconcile(*scope_, path, pin));

    auto all = cloud_.calls();
    // Keeps only this case's calls, since the shared cloud still holds those of the cases before
    // it.
    std::vector<FakeCloud::Call> calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    std::vector<std::string> expected_routes;
    if (c.lifecycle) expected_routes.push_back("cn POST /v1/regional/runs/" + pin.run_id + "/settlement");
    expected_routes.insert(expected_routes.end(), {"global POST /v1/regional/reconciliations/authorize",
                                                   "cn POST /v1/regional/reconcile",
                                                   "global POST /v1/regional/settlements"});
    ASSERT_EQ(routes_taken(calls), expected_routes);
    // Counted from the end because the run's settlement may be absent: with four calls this is
    // index 1, with three it is index 0.
    const auto& authorize = calls[calls.size() - 3];
    EXPECT_EQ(authorize.request.header("authorization"), "Bearer " + std::string(kAccountToken));
    // The grant is named by its id when the pin has one; otherwise the run id is sent as
    // requestId, and global has to find the grant from that.
    EXPECT_EQ(authorize.request.body, c.grant_id ? R"({"grantId":")" + *pin.grant_id + R"("})"
                                                 : R"({"requestId":")" + pin.run_id + R"("})");
    const auto& reconcile = calls[calls.size() - 2];
    // Reconciling uses no token of the run. The authorisation from global and the proof both
    // travel in the body, so neither header may be present.
    EXPECT_FALSE(reconcile.request.header("authorization"));
    EXPECT_FALSE(reconcile.request.header("x-vorlith-regional-proof"));
    ASSERT_TRUE(reconcile.body.is_object());
    EXPECT_TRUE(reconcile.request.body.starts_with(R"({"authorization":")" + std::string(FakeCloud::kAuthorization) +
                                                   R"(","proof":{)"))
        << reconcile.request.body;
    // This proof is tied to the authorisation rather than to a path and run id: it signs the word
    // "reconcile" and the hash of the authorization string.
    EXPECT_TRUE(proof_signs(reconcile.body["proof"], scope_->proof_key, "reconcile",
                            regional::sha256_hex(FakeCloud::kAuthorization), ""));
    EXPECT_EQ(calls.back().request.body, R"({"receipt":"receipt-reconciled"})");

    auto settled = settled_form(pin, "receipt-reconciled");
    if (c.answered_grant_id) settled.grant_id = c.answered_grant_id;
    EXPECT_EQ(stored_pin(path), settled);
    EXPECT_FALSE(marker_present(path));
  }
}

// Whichever step fails, the caller gets the same error and the marker stays. What the pin holds
// afterwards depends on how far the settlement came.
TEST_F(SettlementTest, FailuresLeaveWhatWasWritten) {
  struct Case {
    const char* name;
    std::string route;
    nlohmann::json answer;
    int status;
    // Only a failure after the reconcile step can leave a receipt behind, because the receipt is
    // stored before the record is sent to global.
    bool receipt_kept;  // the receipt reached the pin before the failure
  };
  const Case cases[] = {
      {"authorisation without authorization", "global POST /v1/regional/reconciliations/authorize",
       {{"grantId", "grant-x"}}, 200, false},
      {"authorisation refused", "global POST /v1/regional/reconciliations/authorize", {}, 403, false},
      {"reconcile without receipt", "cn POST /v1/regional/reconcile", nlohmann::json::object(), 200, false},
      {"settlement record fails", "global POST /v1/regional/settlements", {}, 500, true},
  };
  put_owner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;  // a fresh set of routes per case
    auto scope = make_scope(Region::cn);
    auto pin = dispatched_pin(c.name);
    // Without a receipt from the run itself the reconciliation path is taken.
    cloud.route("cn", "POST /v1/regional/runs/*/settlement",
                [](Exchange& ex, const FakeCloud::Call&) { FakeCloud::reply_json(ex, 200, {{"receipt", 7}}); });
    // Cuts at the first space only: "cn POST /v1/regional/reconcile" gives the server "cn" and the
    // route "POST /v1/regional/reconcile".
    auto space = c.route.find(' ');
    cloud.route(c.route.substr(0, space), c.route.substr(space + 1),
                [&](Exchange& ex, const FakeCloud::Call&) { FakeCloud::reply_json(ex, c.status, c.answer); });
    // The owner's endpoint follows the deployment of this case's cloud.
    put_owner();
    std::string path = put_pin(pin);

    auto settled = regional::settle_and_reconcile(*scope, path, pin);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), regional::unavailable_error());
    auto expected = pin;
    if (c.receipt_kept) expected.receipt = "receipt-reconciled";
    EXPECT_EQ(stored_pin(path), expected);
    EXPECT_TRUE(marker_present(path));
  }
}

// Both the region and the endpoint of the owner record must match cn; one correct half is not
// enough, and a single trailing slash already counts as a different endpoint.
TEST_F(SettlementTest, OwnerRecordMustNameTheCnRegionExactly) {
  struct Case {
    const char* name;
    std::function<void()> owner;
  };
  const Case cases[] = {
      {"endpoint with trailing slash", [&] { put_owner(kOuter, Region::cn, regional::api_origin(Region::cn) + "/"); }},
      {"global owner", [&] { put_owner(kOuter, Region::global); }},
      {"global region, cn endpoint", [&] { put_owner(kOuter, Region::global, regional::api_origin(Region::cn)); }},
      {"no owner record", [] {}},
  };
  auto pin = dispatched_pin("body");
  std::string path = put_pin(pin);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the record of the previous case would still be there, and the "no owner record"
    // case would test that one instead.
    std::filesystem::remove(profile_root() / regional::owner_record_path(kSubject, kOuter));
    c.owner();
    auto settled = regional::settle_and_reconcile(*scope_, path, pin);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), regional::unavailable_error());
    EXPECT_EQ(stored_pin(path), pin);
  }
  // Checked once for all cases: the owner record is judged before the first request, so a refused
  // settlement never reaches either server.
  EXPECT_TRUE(cloud_.calls().empty());
}

// Repeating a settlement, a status poll or a cancel on a settled pin succeeds without a request,
// so callers may repeat them freely.
TEST_F(SettlementTest, SettledPinIsNeitherSettledNorPolledAgain) {
  put_owner();
  auto pin = dispatched_pin("body");
  std::string path = put_pin(pin);
  ASSERT_TRUE(regional::settle_and_reconcile(*scope_, path, pin));
  std::size_t sent = cloud_.calls().size();
  auto settled = stored_pin(path);

  // The caller's copy is stale; the pin on disk decides.
  EXPECT_TRUE(regional::settle_and_reconcile(*scope_, path, pin));
  EXPECT_TRUE(regional::poll_run_state(*scope_, path, pin.run_id, pin.body_hash, false));
  EXPECT_TRUE(regional::poll_run_state(*scope_, path, pin.run_id, pin.body_hash, true));
  EXPECT_EQ(cloud_.calls().size(), sent);
  EXPECT_EQ(stored_pin(path), settled);
  EXPECT_FALSE(marker_present(path));
}

// The settlement lock is held across the requests. The second caller reads the pin only after the
// first has finished, finds it settled and returns success without sending anything.
TEST_F(SettlementTest, ConcurrentSettlementsOfOnePinRecordOneReceipt) {
  put_owner();
  auto pin = dispatched_pin("body");
  std::string path = put_pin(pin);
  Gate gate;
  cloud_.route("cn", "POST /v1/regional/runs/*/settlement", [&](Exchange& ex, const FakeCloud::Call&) {
    gate.arrive_and_wait();
    FakeCloud::reply_json(ex, 200, {{"receipt", "receipt-1"}});
  });
  auto& locks = regional::detail::settlement_locks();

  std::expected<void, ProviderError> first, second;
  std::thread a([&] { first = regional::settle_and_reconcile(*scope_, path, pin); });
  // The first thread must be inside its settlement request, and so hold the lock, before the
  // second starts; otherwise either of them could come first.
  ASSERT_TRUE(gate.wait_arrived(1));
  std::thread b([&] { second = regional::settle_and_reconcile(*scope_, path, pin); });
  // The second waits for the first rather than sending its own settlement.
  bool waiting = vorlith_testkit::wait_until([&] { return locks.users(kSubject) == 2; });
  // The gate is opened and both threads joined before the result of the wait is asserted, because
  // leaving the test with a joinable std::thread would end the process.
  gate.open();
  a.join();
  b.join();
  ASSERT_TRUE(waiting);

  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(cloud_.count("POST /v1/regional/runs/*/settlement"), 1u);
  EXPECT_EQ(cloud_.count("POST /v1/regional/settlements"), 1u);
  EXPECT_EQ(stored_pin(path), settled_form(pin, "receipt-1"));
  // An entry lives only while somebody holds or waits for its lock, so nothing may remain once
  // both threads are done.
  EXPECT_EQ(locks.entries(), 0u);
}

// Polling and recovery share the settlement lock. Whichever comes second must accept the pin as
// settled, neither sending another settlement nor writing back an earlier stage.
TEST_F(SettlementTest, PollRacingRecoveryNeverSettlesTwiceNorDemotes) {
  // Which of the two holds the settlement lock first.
  for (bool poll_first : {true, false}) {
    SCOPED_TRACE(poll_first ? "poll first" : "recovery first");
    FakeCloud cloud;
    put_owner();
    auto scope = make_scope(Region::cn);
    auto pin = dispatched_pin(poll_first ? "poll" : "recovery");
    std::string path = put_pin(pin);
    Gate gate;
    // A failing status makes the poll settle; the settlement waits at the gate.
    cloud.route("cn", "GET /v1/regional/runs/*",
                [](Exchange& ex, const FakeCloud::Call&) { FakeCloud::reply_json(ex, 502, nullptr); });
    cloud.route("cn", "POST /v1/regional/runs/*/settlement", [&](Exchange& ex, const FakeCloud::Call&) {
      gate.arrive_and_wait();
      FakeCloud::reply_json(ex, 200, {{"receipt", "receipt-1"}});
    });
    auto& locks = regional::detail::settlement_locks();

    std::expected<void, ProviderError> polled;
    std::expected<bool, ProviderError> recovered;
    auto poll = [&] { polled = regional::poll_run_state(*scope, path, pin.run_id, pin.body_hash, false); };
    auto recover = [&] { recovered = regional::recover_pending(*scope); };
    // The two lambdas have different types, so both are wrapped in std::function to give the
    // conditional expression one common type.
    std::thread a(poll_first ? std::function<void()>(poll) : std::function<void()>(recover));
    ASSERT_TRUE(gate.wait_arrived(1));
    std::thread b(poll_first ? std::function<void()>(recover) : std::function<void()>(poll));
    bool waiting = vorlith_testkit::wait_until([&] { return locks.users(kSubject) == 2; });
    gate.open();
    a.join();
    b.join();
    ASSERT_TRUE(waiting);

    EXPECT_TRUE(polled);
    ASSERT_TRUE(recovered);
    // Recovery reports true in both orders, even when the poll did the settling while it waited.
    EXPECT_TRUE(*recovered);
    EXPECT_EQ(cloud.count("POST /v1/regional/runs/*/settlement"), 1u);
    EXPECT_EQ(cloud.count("POST /v1/regional/settlements"), 1u);
    // A poll that waited finds the pin settled and asks nothing more.
    EXPECT_EQ(cloud.count("GET /v1/regional/runs/*"), poll_first ? 1u : 0u);
    EXPECT_EQ(stored_pin(path), settled_form(pin, "receipt-1"));
    EXPECT_FALSE(marker_present(path));
    EXPECT_EQ(locks.entries(), 0u);
    EXPECT_EQ(regional::detail::recovery_locks().entries(), 0u);
  }
}

}  // namespace
}  // namespace vorlith_providers::testing
