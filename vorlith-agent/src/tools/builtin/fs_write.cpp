// write_file, edit_file and search_content, and what they share.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/fs.hpp"
#include "platform/io.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"
#include "tools/builtin/text.hpp"
#include "vorlith_agent/tools/builtin/fs.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/unicode_text.hpp"
#include "tools/tool_names.hpp"

namespace vorlith_agent::tools::builtin::fs {
namespace {

namespace stdfs = std::filesystem;
using vorlith_platform::UniqueFd;
using text::os_error;

// In bytes, the header lines included.
constexpr std::size_t kDiffLimit = 2000;
constexpr std::uint64_t kMaxSearchedFileBytes = 500'000;
constexpr std::size_t kMaxMatchChars = 200;
// Compared exactly and without the dot, so "notes.md" is searched and "NOTES.MD" is not.
constexpr std::array<std::string_view, 23> kSearchedExtensions = {
    "c",   "h",   "rs",  "ts",  "js",  "py",   "go",   "md",   "sh",   "tsx",  "mjs", "cjs",
    "jsx", "cpp", "txt", "yml", "css", "sql", "java", "json", "toml", "yaml", "html"};

// A text argument: present only as a JSON string.
const std::string* text_argument(const nlohmann::json& input, std::string_view key) {
  // The pointer leads into `input`, which must outlive it. An empty string is returned as present,
  // so callers that need some text test for that themselves.
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool path_is_sensitive(std::string_view path) { return !avoids_sensitive_paths(path); }

// The path as given, and where it leads: the nearest existing ancestor
// resolved, the rest appended. A link into a sensitive directory is as
// sensitive as the directory.
bool refuses(std::string_view path) {
  // The path as written is judged first, which needs no lookup for the word test. The resolved
  // form then catches a link: if "notes" leads to a .ssh directory, "notes/config" holds no listed
  // word, but its resolved path does. If resolving fails, the first judgement stands.
  if (path_is_sensitive(path) || is_host_private_path(path)) return true;
  std::error_code ec;
  stdfs::path resolved = stdfs::weakly_canonical(stdfs::path(std::string(path)), ec);
  return !ec && path_is_sensitive(resolved.native());
}

std::expected<std::string, std::string> read_text(const std::string& path) {
  // Non-blocking, so that a FIFO never holds the call.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(os_error(errno));
  std::string bytes;
  struct stat st{};
  // The size only saves reallocations. The loop below reads to the end whatever it says, since the
  // file may grow or shrink meanwhile.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = vorlith_platform::retry_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (!vorlith_core::utf8::is_valid(bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

// Replaces the file at `path` (a link followed to its target) with
// `content` whole or not at all: a temporary beside the target is written,
// flushed and renamed over it, keeping the old file's permission bits. A
// failed write leaves the old file as it was.
std::expected<void, std::string> replace_file(const std::string& path, std::string_view content) {
  std::error_code ec;
  // Resolved so that the rename below replaces the file a link leads to; renaming over the link
  // itself would turn it into a plain file.
  stdfs::path target = stdfs::weakly_canonical(stdfs::path(path), ec);
  if (ec) target = path;
  struct stat old{};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  // A rename would replace a FIFO, socket or device node with a plain file, so anything but a
  // regular file is turned down before a temporary is made.
  if (existed && !S_ISREG(old.st_mode)) return std::unexpected(os_error(S_ISDIR(old.st_mode) ? EISDIR : EINVAL));
  const stdfs::path parent = target.has_parent_path() ? target.parent_path() : stdfs::path(".");

  UniqueFd fd;
  stdfs::path temp;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    std::array<std::uint8_t, 6> random{};
    if (!vorlith_platform::fill_random(random)) return std::unexpected(os_error(EIO));
    // The temporary sits in the target's own directory because rename works only within one file
    // system. Six random bytes give twelve hex digits, so a name looks like
    // ".notes.txt.0a1b2c3d4e5f.tmp".
    temp = parent / fmt::format(".{}.{}.tmp", target.filename().native(), vorlith_core::hex_lower(random));
    // O_EXCL makes the open fail if the name is taken, so a file already there is never
    // overwritten. Only that case is tried again with a new name, up to eight times in all.
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd && errno != EEXIST) return std::unexpected(os_error(errno));
  }
  if (!fd) return std::unexpected(os_error(EEXIST));
  // Ends every failure after the temporary exists, removing it so that no stray file is left
  // beside the target.
  auto fail = [&](int error) -> std::expected<void, std::string> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(os_error(error));
  };
  // rename brings the new file's mode with it, so the old bits are copied first. A new file keeps
  // what the umask leaves of 0666.
  if (existed && ::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(errno);
  if (auto written = vorlith_platform::write_all(fd.get(), content)) {
    // Only a code of the system category is an errno value that os_error can put into words; any
    // other is reported as EIO.
    return fail(written.category() == std::system_category() ? written.value() : EIO);
  }
  // Flushed before the rename. In the other order, a crash could leave the target's name on a file
  // whose data never reached the disk.
  if (auto synced = vorlith_platform::full_sync(fd.get())) return fail(synced.value());
  // Closed by hand because some file systems report a write error only at close, which a
  // destructor would drop. release() gives the descriptor up first, so it is not closed twice.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  // Flushing the directory makes the rename itself last through a crash. The new file is already
  // in place, so a failure here is not reported.
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)vorlith_platform::full_sync(dir.get());
  return {};
}

std::string fenced(std::string_view head, std::string_view diff) {
  return fmt::format("{}\n\n```diff\n{}\n```", head, diff);
}

// Creates or replaces a whole file and answers with a diff. A missing or non-string `content`
// counts as empty text, so the call then writes an empty file.
ToolResult write_file(const vorlith_providers::ToolCall& call) {
  const std::string* path = text_argument(call.input, "path");
  if (path == nullptr || path->empty()) return ToolResult::missing_argument(call.id, "path");
  const std::string* given = text_argument(call.input, "content");
  const std::string_view content = given != nullptr ? std::string_view(*given) : std::string_view();
  // Comes before the read, because the old text would otherwise reach the answer through the diff,
  // and before any directory is created.
  if (refuses(*path)) return refused_sensitive(call.id, "writing to", *path);

  // Read before the write, since the diff needs the old text afterwards. A failed read does not
  // stop the call; the diff then starts from /dev/null.
  auto previous = read_text(*path);
  const bool new_file = !previous.has_value();
  const stdfs::path as_path(*path);
  if (as_path.has_parent_path()) {
    std::error_code ignored;  // the write below reports the problem
    stdfs::create_directories(as_path.parent_path(), ignored);
  }
  if (auto written = replace_file(*path, content); !written)
    return ToolResult::error(call.id, fmt::format("Failed to write file: {}", written.error()));
  const std::string diff = unified_diff(*path, new_file ? std::string_view() : *previous, content, new_file);
  return {call.id, fenced(fmt::format("File written: {} ({} bytes)", *path, content.size()), diff), false};
}

// Replaces one exact piece of text, which must occur once. Unlike write_file, it needs the file to
// be readable as UTF-8. A missing `new_text` deletes the piece.
ToolResult edit_file(const vorlith_providers::ToolCall& call) {
  const std::string* path = text_argument(call.input, "path");
  if (path == nullptr || path->empty()) return ToolResult::missing_argument(call.id, "path");
  const std::string* old_text = text_argument(call.input, "old_text");
  if (old_text == nullptr || old_text->empty()) return ToolResult::missing_argument(call.id, "old_text");
  const std::string* given = text_argument(call.input, "new_text");
  const std::string_view new_text = given != nullptr ? std::string_view(*given) : std::string_view();
  if (refuses(*path)) return refused_sensitive(call.id, "editing", *path);

  auto current = read_text(*path);
  if (!current) return ToolResult::error(call.id, fmt::format("Failed to read file: {}", current.error()));
  std::size_t count = 0, first = std::string::npos;
  // The search goes on after the whole match, so matches do not overlap: "aa" is found twice in
  // "aaaa". An empty `old_text`, turned down above, would keep this loop from moving forward.
  for (std::size_t at = current->find(*old_text); at != std::string::npos;
       at = current->find(*old_text, at + old_text->size())) {
    if (count++ == 0) first = at;
  }
  if (count == 0) return ToolResult::error(call.id, "old_text not found in file");
  // With several matches there is no telling which one is meant, so nothing is written and the
  // count is given back.
  if (count > 1)
    return ToolResult::error(call.id,
                             fmt::format("old_text found {} times, must be unique (provide more context)", count));
  // Edited in a copy, because the diff below needs the text as it was.
  std::string edited = *current;
  edited.replace(first, old_text->size(), new_text);
  if (auto written = replace_file(*path, edited); !written)
    return ToolResult::error(call.id, fmt::format("Failed to write file: {}", written.error()));
  const std::string diff = unified_diff(*path, *current, edited, false);
  return {call.id,
          fenced(fmt::format("File edited: {} (replaced {} chars with {} chars)", *path, old_text->size(),
                             new_text.size()),
                 diff),
          false};
}

ToolResult search_content(const vorlith_providers::ToolCall& call, const std::atomic<bool>* cancel) {
  const std::string* given_path = text_argument(call.input, "path");
  const std::string path = given_path != nullptr ? *given_path : std::string(".");
  const std::string* pattern = text_argument(call.input, "pattern");
  if (pattern == nullptr || pattern->empty()) return ToolResult::missing_argument(call.id, "pattern");
  // The default stays when the argument is missing, negative or not an integer. nlohmann parses a
  // non-negative integer as unsigned; the signed branch takes one built from a signed C++ value.
  std::size_t max_results = 20;
  if (call.input.is_object()) {
    auto it = call.input.find("max_results");
    if (it != call.input.end()) {
      if (it->is_number_unsigned()) {
        max_results = static_cast<std::size_t>(it->get<std::uint64_t>());
      } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        max_results = static_cast<std::size_t>(it->get<std::int64_t>());
      }
    }
  }
  // Before the stat, so that the answer does not tell whether a private path exists.
  if (is_host_private_path(path))
    return refused_sensitive(call.id, "searching", path);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return ToolResult::error(call.id, fmt::format("Not a directory: {}", path));
  nlohmann::json matches = nlohmann::json::array();
  SearchWalk walk(cancel);
  content_search(stdfs::path(path), vorlith_persistence::unicode_text::to_lower(*pattern), matches, max_results, 0,
                 walk);
  return ToolResult::json(call.id, matches);
}

// A name's extension: the text after its last "." when the name has one
// past its first character.
std::string_view extension_of(std::string_view name) {
  // "archive.tar.gz" gives "gz", while ".bashrc" and "Makefile" give nothing.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool searched_extension(std::string_view name) {
  auto ext = extension_of(name);
  if (ext.empty()) return false;
  for (auto wanted : kSearchedExtensions)
    if (ext == wanted) return true;
  return false;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Appends the file's matching lines. The text is lower-cased once: lower
// casing never makes or removes a line feed, so its lines pair with the
// original's one for one.
void search_file(const stdfs::path& file, int fd, std::string_view lower_query, nlohmann::json& matches,
                 std::size_t max_results) {
  // Read from the descriptor already open; `file` serves only for the path shown. A read error or
  // text that is not UTF-8 skips the file without a message, so one bad file does not end the
  // search.
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = vorlith_platform::retry_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) return;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (!vorlith_core::utf8::is_valid(bytes)) return;
  const std::string lower = vorlith_persistence::unicode_text::to_lower(bytes);
  // A file without the query anywhere is dropped here, before it is split into lines twice.
  if (!lower_query.empty() && lower.find(lower_query) == std::string::npos) return;
  const auto lines = text::split_lines(bytes);
  const auto lower_lines = text::split_lines(lower);
  std::string shown_path;
  for (std::size_t i = 0; i < lines.size() && i < lower_lines.size(); ++i) {
    if (matches.size() >= max_results) return;
    if (!lower_query.empty() && lower_lines[i].find(lower_query) == std::string_view::npos) continue;
    if (shown_path.empty()) shown_path = vorlith_core::utf8::decode_lossy(file.native());
    nlohmann::json match = nlohmann::json::object();
    // The line is taken from the original text, so its case is kept, and is cut to 200 characters;
    // the match itself may lie past the cut. Line numbers start at 1.
    match["content"] = vorlith_core::utf8::first_chars(lines[i], kMaxMatchChars);
    match["line"] = i + 1;
    match["path"] = shown_path;
    matches.push_back(std::move(match));
  }
}

}  // namespace

// A plain substring test on the path's text, with no lookup on disk. It returns true when none of
// the words occurs, and a word counts anywhere, even inside a longer name.
bool avoids_sensitive_paths(std::string_view path) {
  for (std::string_view word : {".ssh", ".gnupg", ".aws/credentials", ".kube/config"})
    if (path.find(word) != std::string_view::npos) return false;
  return true;
}

// Builds a diff with a single hunk: the lines that agree at both ends are set aside, and
// everything between them counts as changed. Two distant edits therefore show the unchanged lines
// between them as removed and added again.
std::string unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                         bool new_file) {
  const auto old_lines = new_file ? std::vector<std::string_view>() : text::split_lines(old_text);
  const auto new_lines = text::split_lines(new_text);
  const std::size_t o = old_lines.size(), n = new_lines.size();
  std::size_t prefix = 0;
  while (prefix < o && prefix < n && old_lines[prefix] == new_lines[prefix]) ++prefix;
  std::size_t suffix = 0;
  // The bounds leave out the lines already taken by the prefix, so no line is counted at both
  // ends. When "a a" becomes "a a a", the prefix is 2 and the suffix 0, and one "a" is added.
  while (suffix < o - prefix && suffix < n - prefix && old_lines[o - 1 - suffix] == new_lines[n - 1 - suffix])
    ++suffix;
  const std::size_t start = prefix >= 3 ? prefix - 3 : 0;
  const std::size_t skip = suffix >= 3 ? suffix - 3 : 0;
  auto minus = [](std::size_t a, std::size_t b) { return a > b ? a - b : 0; };
  const std::size_t old_len = minus(o - skip, start), new_len = minus(n - skip, start);

  std::string out = new_file ? std::string("--- /dev/null\n") : fmt::format("--- a/{}\n", path);
  out += fmt::format("+++ b/{}\n", path);
  out += fmt::format("@@ -{},{} +{},{} @@\n", start + 1, old_len, start + 1, new_len);
  bool full = false;
  // The first line that would pass the limit is replaced by the notice, and `full` drops all that
  // follow, even shorter ones that would fit. The lengths in the header still count the whole
  // hunk.
  auto add = [&](char mark, std::string_view line) {
    if (full) return;
    if (out.size() + 1 + line.size() + 1 > kDiffLimit) {
      out += "... (diff truncated)\n";
      full = true;
      return;
    }
    out += mark;
    out += line;
    out += '\n';
  };
  for (std::size_t i = start; i < prefix; ++i) add(' ', old_lines[i]);
  for (std::size_t i = prefix; i < o - suffix; ++i) add('-', old_lines[i]);
  for (std::size_t i = prefix; i < n - suffix; ++i) add('+', new_lines[i]);
  for (std::size_t i = o - suffix; i < o && i < o - suffix + 3; ++i) add(' ', old_lines[i]);
  return out;
}

// Works like collect_name_matches but looks inside files. `matches` and `walk` are shared by the
// whole recursion, and `lower_query` must already be lower case. The starting directory has depth
// 0, so nine levels are read.
void content_search(const std::filesystem::path& directory, std::string_view lower_query, nlohmann::json& matches,
                    std::size_t max_results, unsigned depth, SearchWalk& walk) {
  if (depth > 8 || matches.size() >= max_results || walk.cancelled()) return;
  if (walk_reaches_host_private(directory)) return;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) return;
  const int dir_fd = ::dirfd(dir.get());
  // False for a directory this walk has already entered, which ends circles made by links.
  if (!walk.enter(dir_fd)) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (matches.size() >= max_results || walk.cancelled()) return;
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    // Lower-casing keeps an ASCII first byte, and the names skipped are ASCII.
    if (raw.starts_with('.')) continue;
    // "node_modules", the longest of the three names, has 12 bytes, so longer names are spared the
    // conversion.
    if (raw.size() <= 12) {
      const std::string name = vorlith_persistence::unicode_text::to_lower(vorlith_core::utf8::decode_lossy(raw));
      if (name == "dist" || name == "target" || name == "node_modules") continue;
    }
    // The entry's type from the listing spares a lookup, except for links
    // and file systems that do not report it.
    bool is_dir = entry->d_type == DT_DIR;
    bool is_reg = entry->d_type == DT_REG;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat st{};
      // Flag 0 follows the link, so a link counts as what it leads to; a dangling one fails here
      // and is skipped.
      if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
      is_reg = S_ISREG(st.st_mode);
    }
    if (is_dir) {
      content_search(directory / raw, lower_query, matches, max_results, depth + 1, walk);
      continue;
    }
    if (!is_reg || !searched_extension(raw)) continue;
    struct stat own{};
    if (::fstatat(dir_fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link can lead out of the walked tree into a private place, so its target is judged before
    // the open. A plain entry lies in a directory that the test at the top has already passed.
    if (S_ISLNK(own.st_mode) && is_host_private_path((directory / raw).native())) continue;
    if (static_cast<std::uint64_t>(own.st_size) > kMaxSearchedFileBytes) continue;
    // Opened relative to the listed directory, so the name is looked up where it was found even if
    // the path above has changed. O_NONBLOCK keeps the open from waiting if the name now belongs
    // to a FIFO.
    UniqueFd fd(::openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) continue;
    search_file(directory / raw, fd.get(), lower_query, matches, max_results);
  }
}

// Chooses the handler by exact tool name. The cancel flag goes to the search alone; a write or an
// edit, once begun, runs to its end.
ToolResult execute_write(const vorlith_providers::ToolCall& call, const std::atomic<bool>* cancel) {
  if (call.name == catalogue::kWriteFile) return write_file(call);
  if (call.name == catalogue::kEditFile) return edit_file(call);
  if (call.name == catalogue::kSearchContent) return search_content(call, cancel);
  return ToolResult::error(call.id, fmt::format("Unknown fs tool: {}", call.name));
}

}  // namespace vorlith_agent::tools::builtin::fs
