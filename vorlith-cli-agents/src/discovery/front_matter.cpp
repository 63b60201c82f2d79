// The markdown side of discovery: front matter, first content lines, file
// names and the choice of files a directory walk reads.
#include <algorithm>

#include "front_matter_walk.hpp"
#include "vorlith_cli_agents/discovery/parsers.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_cli_agents::discovery {
namespace {

using detail::Lines;
using vorlith_core::utf8::trim_white_space;

// The first `max_chars` scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  // Advances by whole decoded characters, so the cut falls between them: two characters of "éab"
  // are three bytes, "éa". A byte that does not decode counts as one, which keeps the loop moving.
  std::size_t at = 0;
  for (std::size_t n = 0; n < max_chars && at < text.size(); ++n) {
    auto cp = vorlith_core::utf8::decode(text.substr(at));
    at += cp ? cp->length : 1;
  }
  return text.substr(0, std::min(at, text.size()));
}

}  // namespace

// Pairs keep their file order and repeated keys. The body is rebuilt line by line, so "\r\n"
// becomes "\n" and a final newline is lost.
std::optional<FrontMatter> parse_front_matter(std::string_view text) {
  FrontMatter fm;
  auto rest = detail::walk_front_matter(
      text, [&](std::string_view key, std::string_view value) { fm.pairs.emplace_back(key, value); });
  if (!rest) return std::nullopt;
  Lines lines(*rest);
  std::string_view line;
  for (bool first = true; lines.next(line); first = false) {
    if (!first) fm.body.push_back('\n');
    fm.body.append(line);
  }
  return fm;
}

// Blank lines and lines starting with '#' are passed over; text made of nothing else gives an
// empty string.
std::string first_content_line(std::string_view text, std::size_t max_chars) {
  Lines lines(text);
  for (std::string_view line; lines.next(line);) {
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    return std::string(first_chars(line, max_chars));
  }
  return {};
}

// A leading dot belongs to the name: "a.md" gives "md", ".md" gives none, and "a." gives an empty
// extension, which is not none.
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

// Trailing slashes are ignored, so "/a/b/" gives "b", while "/" gives an empty name.
std::string_view file_name_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// An absolute `rest` replaces `base` altogether.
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
    // A missing extension compares unequal to "md", and the match is case-sensitive, so "A.MD" is
    // left out.
    if (entry.is_directory || file_extension(file_name_of(entry.path)) != "md") continue;
    files.push_back(std::move(entry.path));
  }
  // One directory's paths share everything before the name, so the whole
  // path's byte order is its names' byte order.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace vorlith_cli_agents::discovery
