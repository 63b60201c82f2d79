/*
 * Trims and lower-cases UTF-8 text. The two free functions forward to profile::text, while
 * LowerCaser keeps a converter and an output buffer between calls. ASCII text is lowered byte by
 * byte, and other text goes through ICU. An empty result for non-empty text means that the
 * conversion failed.
 */
#include "vorlith_persistence/unicode_text.hpp"

#include <unicode/ucasemap.h>

#include <cstdint>
#include <limits>

#include "profile/text.hpp"

namespace vorlith_persistence::unicode_text {

std::string_view trim_white_space(std::string_view utf8) { return profile::text::trim_white_space(utf8); }

std::string to_lower(std::string_view utf8) { return profile::text::to_lower(utf8); }

struct LowerCaser::Map {
  UCaseMap* map = nullptr;
  bool opened = false;
};

// The converter is opened for the first text that is not ASCII: most
// texts are, and they never need it.
LowerCaser::LowerCaser() : map_(new Map) {}

LowerCaser::~LowerCaser() {
  if (map_->map) ucasemap_close(map_->map);
  delete map_;
}

// The result refers to out_, so the next call overwrites it.
const std::string& LowerCaser::operator()(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    out_.assign(text);
    for (char& c : out_)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out_;
  }
  out_.clear();
  if (!map_->opened) {
    // Set before the open, so a failed open is not tried again.
    map_->opened = true;
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: no language's own rules, the same mapping everywhere.
    map_->map = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) map_->map = nullptr;
  }
  // ICU takes int32_t lengths; a quarter of the maximum leaves room for the larger buffer below.
  if (!map_->map || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) return out_;
  out_.resize(text.size() + text.size() / 2 + 16);
  // On overflow ICU reports the full length needed, so the second attempt has enough room.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map_->map, out_.data(), static_cast<int32_t>(out_.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out_.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) break;
    out_.resize(static_cast<std::size_t>(n));
    return out_;
  }
  out_.clear();
  return out_;
}

}  // namespace vorlith_persistence::unicode_text
