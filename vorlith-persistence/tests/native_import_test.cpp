// vorlith-tests: one thread
// The ids native history's rows take: derived from the journal's own
// identities, so a repeated import or another machine yields the same rows.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/native_import.hpp"

namespace {

using namespace vorlith_persistence::session_db;

std::string hex(const RowId& id) {
  return vorlith_core::hex_lower(std::span<const std::uint8_t>(id.data(), id.size()));
}

TEST(NativeMemoryId, IsTheTruncatedDigestOfLengthPrefixedParts) {
  EXPECT_EQ(hex(native_session_id("ws", "d-1")), "aac79788234ec3296090969e4b105f1b");
  EXPECT_EQ(hex(native_turn_id("ws", "d-1", "th-1", "tu-1")), "25631731a44c64f4b5e1339487f02e05");
  EXPECT_EQ(hex(native_message_id("ws", "run-1", -5)), "03a81d1e8ce8ee2d7154e5c375507582");
  // The length prefixes keep differently split parts apart.
  EXPECT_EQ(hex(native_memory_id({"ab", "c"})), "f551c9a53f68d466bb63e4a1a10418bd");
  EXPECT_EQ(hex(native_memory_id({"a", "bc"})), "c9dbf23cbb5ed2299fea18a578979f26");
}

}  // namespace
