// The host-side half of pairing verification on a real manager: the claim
// against a real refresh-token store, the completion's key, signature and
// claim checks on a running server's pending request, and the device key
// record. The cloud half runs through the built host in its own tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "server_support.hpp"
#include "vorlith_cloud_session/token_store.hpp"
#include "vorlith_companion/manager.hpp"
#include "vorlith_companion/pairing_verification.hpp"
#include "vorlith_companion/trusted_devices.hpp"
#include "vorlith_testkit/device_key.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

namespace fs = std::filesystem;
namespace cloud = vorlith_cloud_session;
namespace pr = vorlith_companion::pairing_requests;
namespace pv = vorlith_companion::pairing_verification;
using namespace companion_server_test;
using vorlith_companion::CompanionManager;
using vorlith_testkit::DeviceKey;

const std::string kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Parentheses matter: they give 64 times c, while braces would give the two characters @c.
const std::string kConnection(64, 'c');
const std::string kClaim = "5f0c6f86-1111-4c3b-9a51-7c1b0e9f2d10";

cloud::Deadline far() { return std::chrono::steady_clock::now() + vorlith_testkit::kLongWait; }

std::string signed_by(const DeviceKey& key, std::string_view nonce) {
  // The signed text is the label directly followed by the nonce in its hex form, with no separator
  // and without decoding the nonce.
  return key.sign(std::string(pv::kPairingContextLabel) + std::string(nonce));
}

class PairingVerificationTest : public ::testing::Test {
 protected:
  PairingVerificationTest() : layout_(cloud::ProfileLayout::primary(dir_.path() / "data")), store_(layout_) {}

  void SetUp() override {
    fs::create_directories(layout_.profile_root());
    manager_.first_port = free_range(3);
    ASSERT_NE(manager_.first_port, 0);
    // The range includes both ends: a first port of 40000 gives 40000 to 40002, the three that
    // free_range(3) was asked for.
    manager_.last_port = static_cast<std::uint16_t>(manager_.first_port + 2);
    ASSERT_TRUE(vorlith_companion::configure_companion_profile(manager_, layout_.profile_root()));
    // The first start of a fresh manager is run 1, the number that park() and the tests write out.
    ASSERT_TRUE(vorlith_companion::companion_start(manager_, sink_));
    auto guard = manager_.state->lock();
    table_ = guard->pairing_requests;
  }
  void TearDown() override { (void)manager_.stop(std::nullopt); }

  // Signs in and answers the stored owner mark.
  std::string sign_in() {
    auto intent = cloud::reserve_store_intent_until(store_, far());
    EXPECT_TRUE(intent);
    EXPECT_TRUE(cloud::store_refresh_token(store_, *intent, "rt-1", std::nullopt).value_or(false));
    return cloud::TokenStore::load(layout_).value().store_intent.value();
  }

  // A phone waiting in run 1; its receiving half is kept so a decision can land.
  void park(std::optional<pr::PairingClaim> claim = std::nullopt) {
    auto reply = pr::make_pairing_reply();
    receiver_.emplace(std::move(reply.receiver));
    pr::PendingPairing pending;
    pending.reply.emplace(std::move(reply.sender));
    pending.server_nonce = kNonce;
    pending.proof = "proof";
    pending.run_id = 1;
    pending.claim = std::move(claim);
    ASSERT_TRUE(table_->insert(kConnection, std::move(pending)));
  }

  pr::PendingPairing entry() {
    auto locked = table_->lock();
    auto& pending = (**locked)[kConnection];
    pr::PendingPairing copy;
    copy.claim = pending.claim;
    copy.verification = pending.verification;
    copy.verified_store_intent = pending.verified_store_intent;
    copy.verified_claim_id = pending.verified_claim_id;
    copy.run_id = pending.run_id;
    copy.reply = std::nullopt;
    // The reply is not copied, as a sender has one owner, so its presence goes to has_reply_. That
    // flag is as old as the last entry() call, hence the calls in the tests that ignore the
    // result.
    has_reply_ = pending.reply.has_value();
    return copy;
  }

  pr::PairingVerification verification(const DeviceKey& key, std::string_view signed_nonce = kNonce) {
    return {"u1", "a@b.co", kNonce, key.public_key(), signed_by(key, signed_nonce), "Pixel"};
  }

  // Members are built in the order they are declared, and it matters here: layout_ needs the path
  // of dir_, and store_ needs layout_.
  vorlith_testkit::TempDir dir_{"companion-pairing-verification"};
  cloud::ProfileLayout layout_;
  cloud::CloudSessionStore store_;
  CompanionManager manager_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<pr::PairingRequests> table_;
  std::optional<pr::PairingReplyReceiver> receiver_;
  bool has_reply_ = false;
};

TEST_F(PairingVerificationTest, AClaimNeedsAStoredSessionAndAFreshUnclaimedRequest) {
  auto claim = [&](std::uint64_t run, std::string_view claim_id = kClaim, std::string_view connection = kConnection) {
    auto got = pv::claim_companion_pairing_verification(store_, far(), manager_, connection, run, claim_id);
    return got ? std::string("ok") : got.error();
  };
  park();
  EXPECT_EQ(claim(1), "No stored cloud session. Sign in again.");
  const auto owner = sign_in();
  EXPECT_EQ(claim(2), "Pairing request is stale");
  EXPECT_EQ(claim(1, "", kConnection), "Pairing verification claim is invalid");
  EXPECT_EQ(claim(1, std::string(129, 'x')), "Pairing verification claim is invalid");
  EXPECT_EQ(claim(1, kClaim, std::string(64, 'd')), "Pairing request is stale");
  EXPECT_EQ(pv::claim_companion_pairing_verification(store_, std::chrono::steady_clock::now() - std::chrono::seconds(1),
                                                     manager_, kConnection, 1, kClaim)
                .error(),
            "Cloud session operation deadline exceeded");
  // None of the refusals above may leave a claim behind, or the real claim below would be refused
  // as a second one.
  EXPECT_FALSE(entry().claim);

  auto got = pv::claim_companion_pairing_verification(store_, far(), manager_, kConnection, 1, kClaim);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->server_nonce, kNonce);
  EXPECT_EQ(got->proof, "proof");
  EXPECT_EQ(got->run_id, 1u);
  EXPECT_EQ(got->store_intent, owner);
  EXPECT_EQ(entry().claim, (pr::PairingClaim{kClaim, owner}));
  // Claimed once: a second verification of the same request is refused.
  EXPECT_EQ(claim(1, "another-claim"), "Pairing request is stale");

  ASSERT_TRUE(manager_.stop(std::nullopt));
  // The request is already claimed, so an answer of stopped instead of stale shows that the
  // running server is looked for before the table entry is judged.
  EXPECT_EQ(claim(1), "Companion server is stopped");
}

TEST_F(PairingVerificationTest, ACompletionChecksTheClaimTheKeyAndTheSignature) {
  const DeviceKey phone;
  // The request starts out claimed, so no session is stored in this test: the completion is handed
  // an intent and compares it with the one in the claim.
  park(pr::PairingClaim{kClaim, "intent-a"});
  auto complete = [&](const pr::PairingVerification& v, std::string_view claim_id = kClaim,
                      std::string_view intent = "intent-a", std::uint64_t run = 1) {
    auto done = pv::complete_companion_pairing(manager_, kConnection, run, claim_id, v, intent);
    // An error is a refusal. A value means the verification was recorded: true if the device was
    // already trusted, false if the user still has to decide.
    return done ? std::string(*done ? "trusted" : "untrusted") : done.error();
  };
  const auto good = verification(phone);
  EXPECT_EQ(complete(good, "other-claim"), "Pairing request is stale");
  EXPECT_EQ(complete(good, kClaim, "intent-b"), "Pairing request is stale");
  EXPECT_EQ(complete(good, kClaim, "intent-a", 2), "Pairing request is stale");
  auto other_nonce = good;
  // The signature over kNonce still holds, but the nonce named here differs from the pending
  // request's, which counts as stale and not as a failed verification.
  other_nonce.server_nonce = std::string(64, 'f');
  EXPECT_EQ(complete(other_nonce), "Pairing request is stale");

  // A signature over another nonce, over the nonce without the label, a
  // key that is not the canonical text of its bytes, and a signature whose
  // S is pushed past the group order (valid in a lax verifier).
  auto bad = good;
  bad.signature = signed_by(phone, std::string(64, 'e'));
  EXPECT_EQ(complete(bad), "Pairing verification failed");
  bad.signature = phone.sign(kNonce);
  EXPECT_EQ(complete(bad), "Pairing verification failed");
  bad = good;
  // The last character carries two unused bits; setting one keeps the
  // bytes but not the one text of them.
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 32 bytes are 256 bits: 42 characters carry 252, and the 43rd carries the last 4 plus two zero
  // bits. Its index is thus a multiple of 4, at most 60, and the next one is in range: A (0)
  // becomes B (1), 8 (60) becomes 9 (61).
  bad.device_public_key.back() = alphabet[alphabet.find(bad.device_public_key.back()) + 1];
  ASSERT_EQ(bad.device_public_key.size(), 43u);
  EXPECT_EQ(complete(bad), "Pairing verification failed");
  bad = good;
  std::string raw = phone.sign_raw(std::string(pv::kPairingContextLabel) + kNonce);
  static constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // S is the second half of the 64 raw bytes, lowest byte first, so the order is added from index
  // 32 upwards with a carry. S starts below the order, whose top byte is 0x10, so the sum fits in
  // 32 bytes and the last carry is 0.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // The cast keeps a char of 0x80 or more from turning negative. For example, 0xF0 + 0xED gives
    // 0x1DD: 0xDD is stored and 1 is carried.
    unsigned sum = static_cast<unsigned char>(raw[32 + i]) + kOrder[i] + carry;
    raw[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  bad.signature = vorlith_testkit::url_base64(raw);
  EXPECT_EQ(complete(bad), "Pairing verification failed");
  // Failed attempts leave the claim in place, so the good completion below can still use it.
  EXPECT_TRUE(entry().claim);
  EXPECT_FALSE(entry().verification);

  EXPECT_EQ(complete(good), "untrusted");
  auto verified = entry();
  // Success moves the claim's id and intent to the verified fields. With the claim gone, a repeat
  // of the same completion is stale.
  EXPECT_FALSE(verified.claim);
  EXPECT_EQ(verified.verification, good);
  EXPECT_EQ(verified.verified_store_intent, "intent-a");
  EXPECT_EQ(verified.verified_claim_id, kClaim);
  EXPECT_TRUE(has_reply_);  // waits for the user's approval
  EXPECT_EQ(complete(good), "Pairing request is stale");
  // A failure of this verification rejects the phone; one of another
  // verification leaves it alone.
  pv::reject_claimed_pairing(manager_, kConnection, 1, "other-claim", "intent-a");
  entry();
  EXPECT_TRUE(has_reply_);
  pv::reject_claimed_pairing(manager_, kConnection, 1, kClaim, "intent-a");
  entry();
  EXPECT_FALSE(has_reply_);
}

TEST_F(PairingVerificationTest, ATrustedDeviceIsApprovedByTheCompletion) {
  const DeviceKey phone;
  // The trusted record has the user id and public key that the verification will carry. It is
  // added after the server has started, so the completion has to find it in a list that changed
  // during the run.
  ASSERT_TRUE(vorlith_companion::trusted_devices::add_trusted_device(
      layout_.profile_root(), manager_.profile_identity,
      vorlith_companion::trusted_devices::TrustedDevice{"u1", phone.public_key(), "Pixel", 10}));
  park(pr::PairingClaim{kClaim, "intent-a"});
  auto done = pv::complete_companion_pairing(manager_, kConnection, 1, kClaim, verification(phone), "intent-a");
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  entry();
  EXPECT_FALSE(has_reply_);  // answered with the approval
}

TEST(DeviceKeyRecord, HoldsTheFiveKeysAndAColonSeparatedFingerprint) {
  // The key of bytes 0 to 31, whose SHA-256 begins 63 0d cd 29 66 c4 33 66.
  const pr::PairingVerification v{"u1", "a@b.co", kNonce, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "sig",
                                  "Pixel"};
  auto record = pv::companion_device_key_record(false, v);
  ASSERT_TRUE(record) << record.error();
  // The text is compared whole, with the keys in the JSON object's sorted order. The nonce, the
  // public key and the signature stay out of the record, and sig passes because no signature is
  // checked here.
  EXPECT_EQ(record->dump(), R"({"accountEmail":"a@b.co","autoApproved":false,"deviceName":"Pixel",)"
                            R"("fingerprint":"63:0D:CD:29:66:C4:33:66","userId":"u1"})");
  const DeviceKey phone;
  auto fresh = v;
  fresh.device_public_key = phone.public_key();
  auto other = pv::companion_device_key_record(true, fresh);
  ASSERT_TRUE(other);
  // Eight bytes of two digits each and seven colons: 16 + 7 = 23.
  EXPECT_EQ((*other)["fingerprint"].get<std::string>().size(), 23u);
  EXPECT_EQ((*other)["autoApproved"], true);

  // One key each for added padding, a lost character (42 instead of 43) and a + from the standard
  // alphabet, which the URL alphabet writes as a hyphen.
  for (std::string key : {v.device_public_key + "=", v.device_public_key.substr(0, 42), std::string("+") +
                              v.device_public_key.substr(1)}) {
    auto bad = v;
    bad.device_public_key = key;
    auto refused = pv::companion_device_key_record(false, bad);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error(), "Invalid Companion device key");
  }
}

}  // namespace
