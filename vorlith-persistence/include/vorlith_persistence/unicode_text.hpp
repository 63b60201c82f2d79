#pragma once
// The Unicode text rules that host parameter checks and the agent's tools
// share with profile storage, so that all agree on what counts as white
// space and what a lower-cased name is.
#include <string>
#include <string_view>

namespace vorlith_persistence::unicode_text {

// `utf8` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view utf8);

// Full Unicode lower-casing (root locale, so no language's special rules)
// of UTF-8 text; ASCII text takes a fast path. Text that cannot be mapped
// is given back as it is.
std::string to_lower(std::string_view utf8);

// The same mapping for many texts in a row: it keeps its converter and
// its output, so one instance serves one thread.
class LowerCaser {
 public:
  LowerCaser();
  ~LowerCaser();
  LowerCaser(const LowerCaser&) = delete;
  LowerCaser& operator=(const LowerCaser&) = delete;
  // Empty when the text cannot be mapped (it is not UTF-8).
  const std::string& operator()(std::string_view text);

 private:
  struct Map;
  Map* map_;
  std::string out_;
};


}  // namespace vorlith_persistence::unicode_text
