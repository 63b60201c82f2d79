#include "vorlith_agent/tools/classify.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tools/catalogue.hpp"

namespace vorlith_agent::tools {

namespace {

using catalogue::kCatalogue;

constexpr std::size_t kCount = std::size(kCatalogue);

consteval std::size_t longest_name() {
  std::size_t longest = 0;
  for (const auto& entry : kCatalogue) longest = std::max(longest, entry.name.size());
  return longest;
}
constexpr std::size_t kLongest = longest_name();

// A name's bytes as four words that, with its length, decide equality: the
// eight bytes at offsets 0, 8, 16 and length-8 (the middle two pulled back so
// they stay inside), which cover every byte of a name of 8 to 32 bytes.
// Shorter names fill the first word and leave the others zero.
struct Words {
  std::array<std::uint64_t, 4> w{};
};

constexpr std::uint64_t load64(const char* p, std::size_t n) {
  if (!std::is_constant_evaluated() && n == 8 && std::endian::native == std::endian::little) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

constexpr Words words_of(const char* p, std::size_t n) {
  Words words;
  if (n < 8) {
    words.w[0] = load64(p, n);
    return words;
  }
  words.w[0] = load64(p, 8);
  words.w[1] = load64(p + std::min<std::size_t>(8, n - 8), 8);
  words.w[2] = load64(p + std::min<std::size_t>(16, n - 8), 8);
  words.w[3] = load64(p + n - 8, 8);
  return words;
}
static_assert(kLongest <= 32, "four words no longer cover every name");

// The catalogue's names ordered by length, and where each length starts.
struct Index {
  std::array<Words, kCount> words{};
  std::array<ToolClass, kCount> classes{};
  std::array<std::uint8_t, kLongest + 2> start{};
};

consteval Index make_index() {
  std::array<std::size_t, kCount> order{};
  for (std::size_t i = 0; i < kCount; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [](std::size_t a, std::size_t b) { return kCatalogue[a].name.size() < kCatalogue[b].name.size(); });
  Index index;
  for (std::size_t i = 0; i < kCount; ++i) {
    const auto& entry = kCatalogue[order[i]];
    index.words[i] = words_of(entry.name.data(), entry.name.size());
    index.classes[i] = entry.tool_class;
  }
  std::size_t i = 0;
  for (std::size_t length = 0; length <= kLongest + 1; ++length) {
    while (i < kCount && kCatalogue[order[i]].name.size() < length) ++i;
    index.start[length] = static_cast<std::uint8_t>(i);
  }
  return index;
}
constexpr Index kIndex = make_index();
static_assert(kCount < 256);

}  // namespace

ToolClass classify_tool(std::string_view name) noexcept {
  constexpr ToolClass kOutside{false, false, true};
  const std::size_t length = name.size();
  if (length > kLongest) return kOutside;
  const Words words = words_of(name.data(), length);
  for (std::size_t i = kIndex.start[length]; i < kIndex.start[length + 1]; ++i) {
    const auto& w = kIndex.words[i].w;
    if (((w[0] ^ words.w[0]) | (w[1] ^ words.w[1]) | (w[2] ^ words.w[2]) | (w[3] ^ words.w[3])) == 0) {
      return kIndex.classes[i];
    }
  }
  return kOutside;
}

}  // namespace vorlith_agent::tools
