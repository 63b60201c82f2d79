// vorlith-tests: one thread
// The request checks of the Companion recovery commands: which request ids
// name a Companion action or flow request, in which canonical form they are
// stored, and the bounds of an action's fingerprint.
#include <gtest/gtest.h>

#include <string>

#include "vorlith_agent/backend/recovery.hpp"
#include "vorlith_core/hex.hpp"

namespace vorlith_agent::backend {
namespace {

constexpr const char* kCanonical = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(CompanionActionIdentity, AcceptsEveryTextFormOfAVersionedRfcUuid) {
  struct Case {
    std::string request_id;
    std::string canonical;
  };
  for (const Case& c : {
           Case{"0f8fad5b-d9cb-469f-a165-70867728950e", kCanonical},
           Case{"{0F8FAD5B-D9CB-469F-A165-70867728950E}", kCanonical},
           Case{"0F8FAD5BD9CB469FA16570867728950E", kCanonical},
           Case{"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", kCanonical},
           // Versions 1 and 5 bound the accepted range; variant bits 10.
           Case{"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
           Case{"886313e1-3b8a-5372-9b90-0c9aee199e5d", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
       }) {
    auto identity = check_companion_action_identity(c.request_id, "tap approve");
    ASSERT_TRUE(identity) << c.request_id << ": " << identity.error();
    EXPECT_EQ(identity->request_id, c.canonical);
    EXPECT_EQ(identity->fingerprint_sha256, vorlith_core::sha256_hex("tap approve"));
    auto flow = canonical_companion_flow_request_id(c.request_id);
    ASSERT_TRUE(flow) << c.request_id;
    EXPECT_EQ(*flow, c.canonical);
  }
}

TEST(CompanionActionIdentity, RefusesIdsThatAreNoVersionedRfcUuidBeforeTheFingerprint) {
  for (const char* id : {
           "x",
           "",
           "00000000-0000-0000-0000-000000000000",  // nil: no version
           "0f8fad5b-d9cb-069f-a165-70867728950e",  // version 0
           "0f8fad5b-d9cb-669f-a165-70867728950e",  // version 6
           "0f8fad5b-d9cb-469f-0165-70867728950e",  // NCS variant
           "0f8fad5b-d9cb-469f-c165-70867728950e",  // Microsoft variant
           "0f8fad5b-d9cb-469f-a165-70867728950",   // a digit short
       }) {
    // The id is judged first: an empty fingerprint does not change the text.
    auto identity = check_companion_action_identity(id, "");
    ASSERT_FALSE(identity) << id;
    EXPECT_EQ(identity.error(), "invalid Companion action request id") << id;
    auto flow = canonical_companion_flow_request_id(id);
    ASSERT_FALSE(flow) << id;
    EXPECT_EQ(flow.error(), "invalid Companion flow request id") << id;
  }
}

TEST(CompanionActionIdentity, FingerprintHoldsOneTo524288Bytes) {
  struct Case {
    std::size_t bytes;
    bool accepted;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{524'288, true}, Case{524'289, false}}) {
    const std::string fingerprint(c.bytes, 'f');
    auto identity = check_companion_action_identity(kCanonical, fingerprint);
    EXPECT_EQ(identity.has_value(), c.accepted) << c.bytes;
    if (identity)
      EXPECT_EQ(identity->fingerprint_sha256, vorlith_core::sha256_hex(fingerprint));
    else
      EXPECT_EQ(identity.error(), "invalid Companion action fingerprint");
  }
}

}  // namespace
}  // namespace vorlith_agent::backend
