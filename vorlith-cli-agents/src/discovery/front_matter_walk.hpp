#pragma once
// The front matter walk the parsers share, over views of the file's text,
// so a parser that keeps a few values allocates nothing for the others.
#include <optional>
#include <string_view>

#include "vorlith_core/utf8.hpp"

namespace vorlith_cli_agents::discovery::detail {

// Yields the lines of a text split at "\n", one "\r" removed from each; a
// final "\n" ends the last line rather than starting an empty one.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    auto nl = rest_.find('\n');
    line = rest_.substr(0, nl);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Calls `pair(key, value)` for each "key: value" line of the front matter
// (keys and values trimmed, values stripped of surrounding double quotes,
// lines without ":" or with an empty key left out) and answers the text
// after the closing "---" line; none when there is no front matter.
template <class Pair>
std::optional<std::string_view> walk_front_matter(std::string_view text, Pair&& pair) {
  using vorlith_core::utf8::trim_white_space;
  Lines lines(text);
  std::string_view line;
  if (!lines.next(line) || trim_white_space(line) != "---") return std::nullopt;
  while (lines.next(line)) {
    line = trim_white_space(line);
    if (line == "---") return lines.rest();
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim_white_space(line.substr(0, colon));
    if (key.empty()) continue;
    std::string_view value = trim_white_space(line.substr(colon + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    pair(key, value);
  }
  return std::nullopt;
}

}  // namespace vorlith_cli_agents::discovery::detail
