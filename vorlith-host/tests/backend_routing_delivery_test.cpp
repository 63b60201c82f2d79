// The routing delivery ledger through the built host: enqueueing into the
// workspace a path names, claiming, the dispatch fence and its terminal
// action, finishing with each outcome, listing, what the ledger refuses
// (and that a refusal leaves it as it was), and a host that dies inside a
// claim.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend_invoke_support.hpp"
#include "testkit/host_fixture.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/test_seams.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"
#include "vorlith_testkit/sqlite_rows.hpp"

namespace {

namespace fs = std::filesystem;
using backend_invoke_test::invoke;
using nlohmann::json;
using vorlith_testkit::sqlite_rows;

constexpr std::string_view kInvalid = "invalid backend arguments: ";
const std::string kDigest(64, 'a');

std::string message_of(const json& response) {
  EXPECT_FALSE(response.value("ok", true)) << response.dump();
  EXPECT_EQ(response["error"].value("code", ""), "backend_error") << response.dump();
  EXPECT_EQ(response["error"].value("retryable", true), false) << response.dump();
  return response["error"].value("message", "<no message>");
}

using backend_invoke_test::result_of;

json enqueue_args(const std::string& key, const std::string& target, const std::string& payload = "do the thing") {
  return json{{"workspacePath", ""},          {"connectionId", "conn-1"},       {"sourceTileId", "tile-s"},
              {"sourceIncarnation", "inc-s"}, {"sourceOutputRevision", 3},      {"sourceDigest", kDigest},
              {"targetTileId", target},       {"targetIncarnation", "inc-" + target}, {"targetAgentType", "claude"},
              {"idempotencyKey", key},        {"payloadText", payload}};
}

json claim_args(int limit = 20, const std::string& owner = "worker-1") {
  return json{{"leaseOwner", owner}, {"limit", limit}, {"leaseMs", 60'000}};
}

json receipt_for(const json& delivery) {
  return json{{"action_id", "routing-delivery-" + delivery["id"].get<std::string>()},
              {"status", "completed"},
              {"delivery", "confirmed"},
              {"postcondition", "satisfied"},
              {"observed_at_ms", 1'700'000'000'000},
              {"tile_id", delivery["targetTileId"]},
              {"target_generation", delivery["targetIncarnation"]},
              {"result_generation", delivery["targetIncarnation"]},
              {"error", nullptr}};
}

json finish_args(const json& delivery, json outcome, const std::string& owner = "worker-1") {
  outcome["deliveryId"] = delivery["id"];
  outcome["leaseOwner"] = owner;
  return outcome;
}

class RoutingDeliveryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.handshaken());
    ASSERT_EQ(sqlite3_open_v2(host_.file("sessions.db").c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 60'000);
  }
  void TearDown() override { sqlite3_close_v2(db_); }

  json call(std::string_view command, const json& args) { return invoke(host_, command, args); }
  json enqueue(const json& args) { return result_of(call("routing_enqueue_delivery", args)); }
  json claim(const json& args = claim_args()) { return result_of(call("routing_claim_deliveries", args)); }
  std::vector<std::string> rows(const std::string& sql) { return sqlite_rows(db_, sql); }
  // Every row as the ledger holds it, to show that a refusal changed nothing.
  std::vector<std::string> ledger() {
    return rows("SELECT id, status, attempts, lease_owner, lease_until, dispatch_started_at, available_at, "
                "error_text, receipt_json, updated_at FROM routing_deliveries ORDER BY id");
  }
  // Stands in for time passing: the lease ended long ago.
  void expire_lease(const json& delivery) {
    ASSERT_EQ(sqlite3_exec(db_,
                           ("UPDATE routing_deliveries SET lease_until = 1 WHERE id = '" +
                            delivery["id"].get<std::string>() + "'")
                               .c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }

  testkit::ProfileHost host_;
  sqlite3* db_ = nullptr;
};

TEST_F(RoutingDeliveryCommands, EnqueueNumbersATargetsQueueAndReplaysTheSameKey) {
  std::vector<json> queued;
  for (int i = 1; i <= 3; ++i) {
    auto answer = enqueue(enqueue_args("k" + std::to_string(i), "tile-t"));
    EXPECT_EQ(answer["inserted"], true);
    queued.push_back(answer["delivery"]);
    EXPECT_EQ(answer["delivery"]["targetSequence"], i);
  }
  const json& first = queued.front();
  EXPECT_EQ(first.size(), 27u) << first.dump();
  for (const char* key : {"flowRunId", "leaseOwner", "leaseUntil", "dispatchStartedAt", "ackedAt", "receiptJson",
                          "errorText"})
    EXPECT_TRUE(first.contains(key) && first[key].is_null()) << key;
  EXPECT_EQ(first["status"], "pending");
  EXPECT_EQ(first["attempts"], 0);
  EXPECT_EQ(first["workspaceId"], "no-project");
  EXPECT_EQ(first["sourceOutputRevision"], 3);
  EXPECT_EQ(first["payloadDigest"], vorlith_core::sha256_hex("do the thing"));
  EXPECT_EQ(rows("SELECT name, absolute_path FROM workspaces WHERE id = 'no-project'"),
            std::vector<std::string>{"No Project|"});

  const auto before = ledger();
  auto again = enqueue(enqueue_args("k1", "tile-t"));
  EXPECT_EQ(again["inserted"], false);
  EXPECT_EQ(again["delivery"], first);
  EXPECT_EQ(ledger(), before);

  struct Change {
    const char* label;
    const char* key;
    json value;
  };
  for (const Change& c : {Change{"payload", "payloadText", "do another thing"}, Change{"flow run", "flowRunId", "run-9"},
                          Change{"revision", "sourceOutputRevision", 4}}) {
    auto args = enqueue_args("k1", "tile-t");
    args[c.key] = c.value;
    EXPECT_EQ(message_of(call("routing_enqueue_delivery", args)),
              "integrity: routing delivery idempotency key conflicts with immutable payload")
        << c.label;
  }
  EXPECT_EQ(ledger(), before);
}

TEST_F(RoutingDeliveryCommands, EnqueueStoresDigestsLowerCaseAndBoundsThePayload) {
  auto upper = enqueue_args("upper", "tile-u");
  upper["sourceDigest"] = std::string(64, 'A');
  EXPECT_EQ(enqueue(upper)["delivery"]["sourceDigest"], std::string(64, 'a'));

  const std::string largest(262'144, 'p');
  auto accepted = enqueue(enqueue_args("large", "tile-l", "  " + largest.substr(2)));
  EXPECT_EQ(accepted["delivery"]["payloadText"].get<std::string>().size(), 262'144u);
  EXPECT_EQ(accepted["delivery"]["payloadText"].get<std::string>().substr(0, 3), "  p") << "kept untrimmed";

  const auto before = ledger();
  struct Refused {
    const char* label;
    const char* key;
    json value;
    std::string message;
  };
  const Refused cases[] = {
      {"63 digits", "sourceDigest", std::string(63, 'a'), "schema: source digest must be a SHA-256 hex digest"},
      {"not hex", "sourceDigest", std::string(63, 'a') + "g", "schema: source digest must be a SHA-256 hex digest"},
      {"payload too large", "payloadText", largest + "p", "schema: routing delivery payload is empty or too large"},
      {"payload blank", "payloadText", "   ", "schema: routing delivery payload is empty or too large"},
      {"negative revision", "sourceOutputRevision", -1, "schema: source output revision cannot be negative"},
      {"blank connection", "connectionId", " ", "schema: invalid routing delivery connection id"},
  };
  for (const auto& c : cases) {
    auto args = enqueue_args("refused", "tile-r");
    args[c.key] = c.value;
    EXPECT_EQ(message_of(call("routing_enqueue_delivery", args)), c.message) << c.label;
  }
  EXPECT_EQ(ledger(), before);
}

TEST_F(RoutingDeliveryCommands, TheWorkspaceIsTheDirectoryThePathResolvesTo) {
  testkit::TempDir tmp;
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  fs::create_directories(repo / "app");
  ASSERT_EQ(std::system(("git -C '" + repo.string() + "' init -q && git -C '" + repo.string() +
                         "' remote add origin https://example.com/acme/tools.git")
                            .c_str()),
            0);
  fs::create_directory_symlink(repo / "app", fs::path(tmp.path()) / "link");

  auto direct = enqueue_args("direct", "tile-w");
  direct["workspacePath"] = (repo / "app").string();
  const std::string id = enqueue(direct)["delivery"]["workspaceId"];
  EXPECT_EQ(id, vorlith_persistence::session_db::WorkspaceIdentity::from_directory(repo / "app"));
  EXPECT_EQ(rows("SELECT name, absolute_path, repo_remote_url, relative_path FROM workspaces WHERE id = '" + id + "'"),
            std::vector<std::string>{"app|" + (repo / "app").string() + "|https://example.com/acme/tools.git|app"});

  auto linked = enqueue_args("linked", "tile-w");
  linked["workspacePath"] = tmp.path() + "/link/";
  EXPECT_EQ(enqueue(linked)["delivery"]["workspaceId"], id);

  auto listed = result_of(call("routing_list_deliveries", json{{"workspacePath", tmp.path() + "/link"}, {"limit", 10}}));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["idempotencyKey"], "linked") << "newest first";

  testkit::write_file(tmp.path() + "/file.txt", "not a directory");
  const auto before = ledger();
  struct Refused {
    std::string path;
    std::string message;
  };
  for (const Refused& c :
       {Refused{" " + repo.string(), "routing workspacePath must be absolute"},
        Refused{"relative/path", "routing workspacePath must be absolute"},
        Refused{tmp.path() + "/missing", "routing workspacePath is unavailable: No such file or directory (os error 2)"},
        Refused{tmp.path() + "/file.txt", "routing workspacePath must identify a directory"}}) {
    auto args = enqueue_args("refused", "tile-w");
    args["workspacePath"] = c.path;
    EXPECT_EQ(message_of(call("routing_enqueue_delivery", args)), c.message) << c.path;
    EXPECT_EQ(message_of(call("routing_list_deliveries", json{{"workspacePath", c.path}, {"limit", 1}})), c.message)
        << c.path;
  }
  EXPECT_EQ(ledger(), before);
}

TEST_F(RoutingDeliveryCommands, ADeliveryIsClaimedBegunAndConfirmedInItsTargetsOrder) {
  std::vector<json> queued;
  for (int i = 1; i <= 3; ++i) queued.push_back(enqueue(enqueue_args("k" + std::to_string(i), "tile-t"))["delivery"]);
  const std::string id = queued[0]["id"];

  auto claimed = claim();
  ASSERT_EQ(claimed.size(), 1u) << claimed.dump();
  EXPECT_EQ(claimed[0]["id"], id);
  EXPECT_EQ(claimed[0]["status"], "leased");
  EXPECT_EQ(claimed[0]["attempts"], 1);
  EXPECT_EQ(claimed[0]["leaseOwner"], "worker-1");
  EXPECT_EQ(claimed[0]["leaseUntil"].get<std::int64_t>() - claimed[0]["updatedAt"].get<std::int64_t>(), 60'000);

  const json delivered = finish_args(queued[0], {{"outcome", "confirmed"}, {"receipt", receipt_for(queued[0])}});
  EXPECT_EQ(message_of(call("routing_finish_delivery", delivered)), "schema: routing delivery was not dispatched");

  // The terminal action exactly as the front end reads it.
  auto sent = backend_invoke_test::send_invoke(host_, "routing_begin_delivery_dispatch",
                                               json{{"deliveryId", id}, {"leaseOwner", "worker-1"}});
  auto response = host_.p.response_for(sent);
  ASSERT_TRUE(response);
  const std::string expected =
      R"({"__action":"terminal_action","actionId":"routing-delivery-)" + id +
      R"(","agentType":"claude","connectionId":"conn-1","deliveryId":")" + id +
      R"(","logicalRound":1,"operation":"send_prompt","payloadDigest":")" + vorlith_core::sha256_hex("do the thing") +
      R"(","targetGeneration":"inc-tile-t","targetSequence":1,"text":"do the thing","tileId":"tile-t"})";
  EXPECT_EQ(response->payload, R"({"v":3,"id":")" + sent + R"(","ok":true,"result":)" + expected + "}");
  EXPECT_EQ(message_of(call("routing_begin_delivery_dispatch", json{{"deliveryId", id}, {"leaseOwner", "worker-1"}})),
            "schema: routing delivery lease expired or dispatch already began");

  // Receipts that do not prove the prompt reached this very terminal.
  const auto before = ledger();
  struct Bad {
    const char* label;
    const char* key;
    json value;
  };
  for (const Bad& b : {Bad{"not observed", "observed_at_ms", 0}, Bad{"failed", "status", "failed"},
                       Bad{"no result generation", "result_generation", nullptr}, Bad{"an error", "error", "boom"},
                       Bad{"another tile", "tile_id", "tile-x"}}) {
    json receipt = receipt_for(queued[0]);
    if (b.value.is_null()) receipt.erase(b.key);
    else receipt[b.key] = b.value;
    EXPECT_EQ(message_of(call("routing_finish_delivery",
                              finish_args(queued[0], {{"outcome", "confirmed"}, {"receipt", receipt}}))),
              "schema: routing delivery receipt does not confirm the exact target postcondition")
        << b.label;
  }
  EXPECT_EQ(message_of(call("routing_finish_delivery",
                            finish_args(queued[0], {{"outcome", "preDispatchRetry"}, {"error", "x"}, {"delayMs", 0}}))),
            "schema: dispatched routing delivery can only be confirmed or marked uncertain");
  EXPECT_EQ(ledger(), before);

  auto done = result_of(call("routing_finish_delivery", delivered));
  EXPECT_EQ(done["status"], "delivered");
  EXPECT_EQ(done["logicalRound"], 1);
  EXPECT_TRUE(done["leaseOwner"].is_null());
  EXPECT_TRUE(done["errorText"].is_null());
  // Stored compact, keys in byte order, whatever order they came in.
  EXPECT_EQ(done["receiptJson"], receipt_for(queued[0]).dump());
  EXPECT_EQ(result_of(call("routing_finish_delivery", delivered)), done);
  // Another worker may repeat a confirmation it did not make: the row answers.
  EXPECT_EQ(result_of(call("routing_finish_delivery",
                           finish_args(queued[0], {{"outcome", "confirmed"}, {"receipt", receipt_for(queued[0])}},
                                       "worker-2"))),
            done);

  auto next = claim();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]["targetSequence"], 2);
}

TEST_F(RoutingDeliveryCommands, HeldBlocksItsTargetAndLapsedLeasesReturnOrTurnUncertain) {
  const json a1 = enqueue(enqueue_args("a1", "tile-a"))["delivery"];
  enqueue(enqueue_args("a2", "tile-a"));
  const json b1 = enqueue(enqueue_args("b1", "tile-b"))["delivery"];
  ASSERT_EQ(claim().size(), 2u);

  auto held = result_of(call("routing_finish_delivery", finish_args(a1, {{"outcome", "held"}, {"reason", "busy"}})));
  EXPECT_EQ(held["status"], "held");
  EXPECT_EQ(held["errorText"], "busy");
  const json c1 = enqueue(enqueue_args("c1", "tile-c"))["delivery"];
  auto claimed = claim();
  ASSERT_EQ(claimed.size(), 1u) << "a2 waits behind the held a1";
  EXPECT_EQ(claimed[0]["id"], c1["id"]);

  // b1's lease lapses before its dispatch began: the same claim hands it out again.
  expire_lease(b1);
  claimed = claim(claim_args(20, "worker-2"));
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0]["id"], b1["id"]);
  EXPECT_EQ(claimed[0]["attempts"], 2);
  EXPECT_EQ(claimed[0]["leaseOwner"], "worker-2");
  EXPECT_TRUE(claimed[0]["errorText"].is_null());

  // c1's lapses after it began: it may have been typed, so it is never handed out again.
  result_of(call("routing_begin_delivery_dispatch", json{{"deliveryId", c1["id"]}, {"leaseOwner", "worker-1"}}));
  expire_lease(c1);
  EXPECT_EQ(claim(), json::array());
  auto listed = result_of(call("routing_list_deliveries", json{{"workspacePath", " "}, {"status", "uncertain"}, {"limit", 5}}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], c1["id"]);
  EXPECT_EQ(listed[0]["errorText"], "delivery result uncertain after lease expiry");

  // Nothing moves a held delivery on: its target stays blocked.
  EXPECT_EQ(claim(), json::array());
}

TEST_F(RoutingDeliveryCommands, FinishOutcomesBeforeDispatch) {
  std::vector<json> d;
  for (const char* t : {"t1", "t2", "t3"}) d.push_back(enqueue(enqueue_args(std::string("k-") + t, t))["delivery"]);
  ASSERT_EQ(claim().size(), 3u);

  auto retried = result_of(call(
      "routing_finish_delivery", finish_args(d[0], {{"outcome", "preDispatchRetry"}, {"error", "busy"}, {"delayMs", 86'400'000}})));
  EXPECT_EQ(retried["status"], "pending");
  EXPECT_EQ(retried["availableAt"].get<std::int64_t>() - retried["updatedAt"].get<std::int64_t>(), 86'400'000);
  EXPECT_EQ(result_of(call("routing_finish_delivery", finish_args(d[1], {{"outcome", "failed"}, {"error", "gone"}})))["status"],
            "failed");
  EXPECT_EQ(message_of(call("routing_finish_delivery", finish_args(d[2], {{"outcome", "uncertain"}, {"error", "?"}}))),
            "schema: pre-dispatch delivery cannot become uncertain");
  auto cancelled =
      result_of(call("routing_finish_delivery", finish_args(d[2], {{"outcome", "cancelled"}, {"reason", "closed"}})));
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["errorText"], "closed");
  EXPECT_EQ(claim(), json::array()) << "the retry is not due for a day";
}

TEST_F(RoutingDeliveryCommands, ListFiltersByStatusAndBoundsItsLimit) {
  for (int i = 0; i < 3; ++i) enqueue(enqueue_args("k" + std::to_string(i), "tile-" + std::to_string(i)));
  ASSERT_EQ(claim(claim_args(2)).size(), 2u);
  auto all = result_of(call("routing_list_deliveries", json{{"workspacePath", ""}, {"limit", 500}}));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["idempotencyKey"], "k2");
  auto leased = result_of(call("routing_list_deliveries", json{{"workspacePath", ""}, {"status", "leased"}, {"limit", 500}}));
  EXPECT_EQ(leased.size(), 2u);
  for (const auto& row : leased) EXPECT_EQ(row["status"], "leased");
  EXPECT_EQ(result_of(call("routing_list_deliveries",
                           json::array({"", "conn-other", nullptr, 500}))),
            json::array());
  EXPECT_EQ(message_of(call("routing_list_deliveries", json{{"workspacePath", ""}, {"limit", 501}})),
            "schema: routing delivery list limit must be between 1 and 500");
  EXPECT_EQ(message_of(call("routing_list_deliveries", json{{"workspacePath", ""}, {"status", "Leased"}, {"limit", 5}})),
            "schema: invalid routing delivery status");
}

TEST_F(RoutingDeliveryCommands, RefusedArgumentsLeaveTheLedgerAsItWas) {
  const json d = enqueue(enqueue_args("k", "tile-t"))["delivery"];
  ASSERT_EQ(claim().size(), 1u);
  const auto before = ledger();

  auto without_payload = enqueue_args("k2", "tile-t");
  without_payload.erase("payloadText");
  auto fractional = enqueue_args("k2", "tile-t");
  fractional["sourceOutputRevision"] = 1.5;
  auto quoted = enqueue_args("k2", "tile-t");
  quoted["sourceOutputRevision"] = "7";
  const std::string owner_201(201, 'o');
  const std::string lease_text = "schema: invalid routing delivery lease owner, limit, or duration";
  const std::string id = d["id"];

  struct Case {
    const char* command;
    json args;
    std::string message;
    bool prefix = false;
  };
  const Case cases[] = {
      {"routing_enqueue_delivery", without_payload, std::string(kInvalid) + "missing field `payloadText`"},
      {"routing_enqueue_delivery", fractional, std::string(kInvalid) + "invalid type: floating point `1.5`", true},
      {"routing_enqueue_delivery", quoted, std::string(kInvalid) + "invalid type: string \"7\"", true},
      {"routing_enqueue_delivery", json::array({"", "c"}),
       std::string(kInvalid) + "invalid length 2, expected struct RoutingDeliveryEnqueueArgs with 12 elements"},
      {"routing_claim_deliveries", json::array({"worker-1", 5}),
       std::string(kInvalid) + "invalid length 2, expected struct RoutingDeliveryClaimArgs with 3 elements"},
      {"routing_claim_deliveries", claim_args(0), lease_text},
      {"routing_claim_deliveries", claim_args(21), lease_text},
      {"routing_claim_deliveries", claim_args(-1), lease_text},
      {"routing_claim_deliveries", json{{"leaseOwner", "w"}, {"limit", 1}, {"leaseMs", 4'999}}, lease_text},
      {"routing_claim_deliveries", json{{"leaseOwner", "w"}, {"limit", 1}, {"leaseMs", 300'001}}, lease_text},
      {"routing_claim_deliveries", claim_args(1, owner_201), lease_text},
      {"routing_begin_delivery_dispatch", json{{"deliveryId", id}, {"leaseOwner", "worker-2"}},
       "schema: routing delivery lease expired or dispatch already began"},
      {"routing_begin_delivery_dispatch", json{{"deliveryId", "nope"}, {"leaseOwner", "worker-1"}},
       "schema: routing delivery does not exist"},
      {"routing_finish_delivery", json::array({id, "worker-1", "held", "busy"}),
       std::string(kInvalid) + "invalid type: sequence, expected struct RoutingDeliveryFinishArgs"},
      {"routing_finish_delivery", json{{"leaseOwner", "worker-1"}, {"outcome", "held"}, {"reason", "r"}},
       std::string(kInvalid) + "missing field `deliveryId`"},
      {"routing_finish_delivery", json{{"deliveryId", id}, {"leaseOwner", "worker-1"}},
       std::string(kInvalid) + "missing field `outcome`"},
      {"routing_finish_delivery", json{{"deliveryId", id}, {"leaseOwner", "worker-1"}, {"outcome", "held"}, {"error", "e"}},
       std::string(kInvalid) + "missing field `reason`"},
      {"routing_finish_delivery", json{{"deliveryId", id}, {"leaseOwner", "worker-1"}, {"outcome", "Held"}, {"reason", "r"}},
       std::string(kInvalid) + "unknown variant `Held`, expected one of `confirmed`, `preDispatchRetry`, `held`, "
                               "`uncertain`, `failed`, `cancelled`"},
      {"routing_finish_delivery",
       json{{"deliveryId", id}, {"leaseOwner", "worker-1"}, {"outcome", "preDispatchRetry"}, {"error", "e"}, {"delayMs", 86'400'001}},
       "schema: routing delivery retry delay is out of range"},
      {"routing_finish_delivery",
       json{{"deliveryId", id}, {"leaseOwner", "worker-1"}, {"outcome", "preDispatchRetry"}, {"error", "e"}, {"delayMs", -1}},
       "schema: routing delivery retry delay is out of range"},
      {"routing_finish_delivery", json{{"deliveryId", id}, {"leaseOwner", "worker-2"}, {"outcome", "held"}, {"reason", "r"}},
       "schema: routing delivery lease owner or expiry mismatch"},
      {"routing_finish_delivery", json{{"deliveryId", id}, {"leaseOwner", "worker-1"}, {"outcome", "held"}, {"reason", " "}},
       "schema: routing delivery finish reason is empty or too large"},
      {"routing_finish_delivery",
       json{{"deliveryId", id}, {"leaseOwner", "worker-1"}, {"outcome", "confirmed"}, {"receipt", nullptr}},
       "schema: routing delivery was not dispatched"},
      {"routing_list_deliveries", json{{"workspacePath", ""}}, std::string(kInvalid) + "missing field `limit`"},
  };
  for (const auto& c : cases) {
    const std::string message = message_of(call(c.command, c.args));
    if (c.prefix) EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.command << " " << c.args.dump();
    else EXPECT_EQ(message, c.message) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(ledger(), before);

  // A held outcome ignores what it does not use, and the wrapper form reads alike.
  auto held = result_of(call("routing_finish_delivery",
                             json{{"args", {{"deliveryId", id}, {"leaseOwner", "worker-1"}, {"outcome", "held"},
                                            {"reason", "r"}, {"receipt", {{"x", 1}}}}}}));
  EXPECT_EQ(held["status"], "held");
}

TEST(RoutingDeliveryCommandsWithoutDatabase, ArgumentsComeFirstThenTheMissingDatabase) {
  testkit::TestProfile profile;
  fs::create_directory(profile.root + "/sessions.db");
  testkit::HostProcess p(testkit::host_options());
  ASSERT_EQ(p.call("handshake", testkit::handshake_params(profile.root))["ok"], true);
  auto call = [&](std::string_view command, const json& args) {
    return p.call("backend_invoke", json{{"command", command}, {"args", args}});
  };
  struct Case {
    const char* command;
    json args;
  };
  const Case fine[] = {
      {"routing_enqueue_delivery", enqueue_args("k", "t")},
      {"routing_claim_deliveries", claim_args()},
      {"routing_begin_delivery_dispatch", json{{"deliveryId", "d"}, {"leaseOwner", "o"}}},
      {"routing_finish_delivery", json{{"deliveryId", "d"}, {"leaseOwner", "o"}, {"outcome", "failed"}, {"error", "e"}}},
      {"routing_list_deliveries", json{{"workspacePath", ""}, {"limit", 1}}},
      {"fork_session", json{{"parentSessionId", std::string(32, 'a')}, {"parentSeq", 1}}},
      {"recall_session_messages", json{{"sessionId", std::string(32, 'a')}}},
  };
  for (const auto& c : fine) {
    EXPECT_EQ(message_of(call(c.command, c.args)), "session db not available") << c.command;
    EXPECT_EQ(message_of(call(c.command, json::object())).substr(0, kInvalid.size()), kInvalid) << c.command;
  }
  EXPECT_EQ(result_of(call("read_log_file", json::object())), "No log file found");
}

// A host that dies between two lease updates of one claim leaves no lease
// behind: the claim was one transaction.
TEST(RoutingDeliveryCrash, AClaimCutShortLeavesNothingLeased) {
  testkit::ProfileHost host(testkit::host_options(
      {{vorlith_persistence::session_db::test_seams::kCrashAtVariable, "routing_claim.leased.2"}}));
  ASSERT_TRUE(host.handshaken());
  for (const char* t : {"t1", "t2", "t3"})
    result_of(invoke(host, "routing_enqueue_delivery", enqueue_args(std::string("k-") + t, t)));
  backend_invoke_test::send_invoke(host, "routing_claim_deliveries", claim_args());
  EXPECT_EQ(host.p.wait_exit(), vorlith_persistence::session_db::test_seams::kCrashExitStatus);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(host.file("sessions.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The host's native execution service can outlive it and may still be
  // writing the file at this moment.
  sqlite3_busy_timeout(db, 60'000);
  EXPECT_EQ(sqlite_rows(db, "SELECT status, attempts, lease_owner FROM routing_deliveries"),
            std::vector<std::string>(3, "pending|0|NULL"));
  sqlite3_close_v2(db);
}

}  // namespace
