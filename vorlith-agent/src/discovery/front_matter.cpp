// The markdown side of discovery: front matter, first content lines, file
// names and the choice of files a directory walk reads.
#include <algorithm>

#include "vorlith_agent/discovery/parsers.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_agent::discovery {
namespace {

using vorlith_core::utf8::trim_white_space;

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

 private:
  std::string_view rest_;
};

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The first `max_chars` scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < max_chars && at < text.size(); ++n) {
    auto cp = vorlith_core::utf8::decode(text.substr(at));
    at += cp ? cp->length : 1;
  }
  return text.substr(0, std::min(at, text.size()));
}

}  // namespace

std::optional<FrontMatter> parse_front_matter(std::string_view text, bool with_body) {
  Lines lines(text);
  std::string_view line;
  if (!lines.next(line) || trim_white_space(line) != "---") return std::nullopt;
  FrontMatter fm;
  while (lines.next(line)) {
    line = trim_white_space(line);
    if (line == "---") {
      for (bool first = true; with_body && lines.next(line); first = false) {
        if (!first) fm.body.push_back('\n');
        fm.body.append(line);
      }
      return fm;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim_white_space(line.substr(0, colon));
    if (key.empty()) continue;
    std::string_view value = strip_quotes(trim_white_space(line.substr(colon + 1)));
    fm.pairs.emplace_back(std::string(key), std::string(value));
  }
  return std::nullopt;
}

std::string first_content_line(std::string_view text, std::size_t max_chars) {
  Lines lines(text);
  for (std::string_view line; lines.next(line);) {
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    return std::string(first_chars(line, max_chars));
  }
  return {};
}

std::optional<std::string_view> file_extension(std::string_view file_name) {
  if (file_name == "..") return std::nullopt;
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

std::string_view file_stem(std::string_view file_name) {
  if (!file_extension(file_name)) return file_name;
  return file_name.substr(0, file_name.rfind('.'));
}

std::string_view file_name_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string join_path(std::string_view base, std::string_view rest) {
  if (rest.empty()) return std::string(base);
  if (base.empty() || rest.front() == '/') return std::string(rest);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(rest);
  return out;
}

std::string path_text(std::string_view path) { return vorlith_core::utf8::decode_lossy(path); }

std::vector<std::string> markdown_files(std::vector<DirEntry> entries) {
  std::vector<std::string> files;
  for (auto& entry : entries) {
    if (entry.is_directory || file_extension(file_name_of(entry.path)) != "md") continue;
    files.push_back(std::move(entry.path));
  }
  // One directory's paths share everything before the name, so the whole
  // path's byte order is its names' byte order.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace vorlith_agent::discovery
