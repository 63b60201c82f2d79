/*
 * Builds a tile id from a time in milliseconds and four characters derived from a seed, so the
 * same seed and time give the same id.
 */
#include "vorlith_agent/tools/builtin/worker/tile_id.hpp"

#include <fmt/format.h>

#include <chrono>

namespace vorlith_agent::tools::builtin::worker {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// 64-bit FNV-1a of the seed starts a 64-bit LCG; each step gives one
// character.
std::string suffix(std::string_view seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Read as unsigned char, a byte above 127 stays positive; sign-extended, it would change the
  // hash.
  for (unsigned char byte : seed) h = (h ^ byte) * 0x100000001b3ULL;
  std::string out(4, ' ');
  for (char& c : out) {
    c = kAlphabet[h % kAlphabet.size()];
    h = h * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  return out;
}

std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, since a negative count would wrap to a huge unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

std::string tile_id_at(std::string_view seed, std::uint64_t unix_ms) {
  return fmt::format("tile-{}-{}", unix_ms, suffix(seed));
}

std::string tile_id(std::string_view seed) { return tile_id_at(seed, unix_now_ms()); }

}  // namespace vorlith_agent::tools::builtin::worker
