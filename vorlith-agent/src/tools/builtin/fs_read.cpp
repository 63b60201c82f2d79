// read_file, list_directory and search_files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"
#include "tools/builtin/text.hpp"
#include "vorlith_agent/tools/builtin/fs.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/unicode_text.hpp"

namespace vorlith_agent::tools::builtin::fs {
namespace {

using vorlith_platform::UniqueFd;
using text::os_error;

// Given when a page cannot be cut into whole characters: the offset falls inside one, or the bytes
// are not UTF-8.
constexpr std::string_view kBoundaryError =
    "Expected UTF-8 text and a byte_offset on a character boundary; use the previous next_byte_offset";

void append_key(std::string& out, std::string_view key) {
  vorlith_core::json::append_string(out, key);
  out += ':';
}

// Reads until `buffer` is full or the file ends, from `offset`.
std::expected<std::size_t, int> read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  // pread may return less than was asked, so the loop adds up the pieces. A total below `size`
  // means the file ended there, which is not an error.
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = vorlith_platform::retry_eintr(
        [&] { return ::pread(fd, buffer + got, size - got, static_cast<off_t>(offset + got)); });
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Compares modification times to the nanosecond, so that two writes within one second can still be
// told apart.
bool same_time(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A directory stream that closes itself.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Directory = std::unique_ptr<DIR, DirCloser>;

// Whether the entry (following a symbolic link) is a directory.
bool leads_to_directory(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where the last character of `bytes` may start: the last of its final four
// bytes that is not a continuation byte, or 0 when there is none. A valid
// prefix ending there is walked as whole characters up to it.
std::size_t last_lead(std::string_view bytes) {
  // For the bytes 61 C3 A9 ("aé"), A9 is a continuation byte and C3 is not, so the answer is 1,
  // the index of C3. Four steps are enough because a UTF-8 character has at most four bytes.
  for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if (b < 0x80 || b > 0xBF) return bytes.size() - back;
  }
  return 0;
}

// File names are plain bytes on Linux and need not be UTF-8, while nlohmann's dump throws by
// default on a string that is not. Names pass through here before they enter a JSON answer.
std::string shown(std::string_view bytes) { return vorlith_core::utf8::decode_lossy(bytes); }

// A read's refusal of a path the tools keep away from comes before any
// other answer. The opened file is checked where it was opened; an answer
// given before the open checks the path as given.
class ReadGuard {
 public:
  // Keeps a view of the path, not a copy, so the caller's string must outlive the guard. With any
  // check other than HostPrivate, both tests below answer false.
  ReadGuard(std::string_view path, ReadCheck check) : path_(path), check_(check) {}

  bool refuses_path() const {
    return check_ == ReadCheck::HostPrivate && is_host_private_path(path_, PathUse::ReadFile);
  }
  bool refuses_file(int fd) const {
    return check_ == ReadCheck::HostPrivate && is_host_private_file(path_, fd, PathUse::ReadFile);
  }
  ToolResult refused(std::string call_id) const { return refused_sensitive(std::move(call_id), "reading", path_); }

 private:
  std::string_view path_;
  ReadCheck check_;
};

}  // namespace

// Returns the first `max_lines` lines of a whole file. The file is read in full even for a few
// lines, because the answer also carries the total line count and the UTF-8 check covers all the
// bytes.
ToolResult read_lines(std::string_view path, std::uint64_t max_lines, std::string call_id, ReadCheck check) {
  const ReadGuard guard(path, check);
  // Every answer until the open is checked is one of these, or a refusal.
  auto error = [&](std::string text) {
    // A private path gets the same refusal whether it is missing, too large or not a regular file,
    // so the answer tells nothing about it.
    if (guard.refuses_path()) return guard.refused(std::move(call_id));
    return ToolResult::error(std::move(call_id), std::move(text));
  };
  const std::string p(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return error(fmt::format("File not found: {}", path));
  // Tested before the open because opening a FIFO for reading waits until a writer comes.
  if (!S_ISREG(st.st_mode)) return error("Not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxLineModeBytes)
    return error(fmt::format("File too large: {} bytes (max {}). Use read_file with byte_offset=0 and "
                             "max_bytes=4096, then follow next_byte_offset.",
                             st.st_size, kMaxLineModeBytes));
  // For failures after the opened file has passed the guard, which need no further check of the
  // path.
  auto failed = [&](std::string_view why) {
    return ToolResult::error(std::move(call_id), fmt::format("Failed to read file: {}", why));
  };
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return error(fmt::format("Failed to read file: {}", os_error(errno)));
  // The test is made on the descriptor, so it judges the file that was really opened and not what
  // the path may name by now. Nothing is read before it passes.
  if (guard.refuses_file(fd.get())) return guard.refused(std::move(call_id));
  // The path may have been given to another file between the first stat and the open, so the type
  // is tested again on the descriptor.
  if (::fstat(fd.get(), &st) != 0) return failed(os_error(errno));
  if (!S_ISREG(st.st_mode)) return failed("Not a regular file");
  // One byte more than the limit is asked for. A file that grew after its size was tested fills
  // that extra byte and is turned down below instead of being cut without notice.
  std::string bytes(kMaxLineModeBytes + 1, '\0');
  auto got = read_at(fd.get(), bytes.data(), bytes.size(), 0);
  if (!got) return failed(os_error(got.error()));
  bytes.resize(*got);
  if (!vorlith_core::utf8::is_valid(bytes)) return failed("stream did not contain valid UTF-8");
  if (bytes.size() > kMaxLineModeBytes) return failed("File too large; use byte_offset=0 and max_bytes=4096");

  auto lines = text::split_lines(bytes);
  // Compared in 64 bits before the cast, so a huge `max_lines` simply gives all the lines. Zero
  // gives empty content, marked truncated if the file has any line.
  const std::size_t shown_lines = max_lines < lines.size() ? static_cast<std::size_t>(max_lines) : lines.size();
  std::string content;
  for (std::size_t i = 0; i < shown_lines; ++i) {
    if (i > 0) content += '\n';
    content += lines[i];
  }
  // The object is written by hand with its keys in alphabetical order, the order nlohmann's
  // default json object gives too.
  std::string out = "{";
  append_key(out, "content");
  vorlith_core::json::append_string(out, content);
  out += ',';
  append_key(out, "path");
  vorlith_core::json::append_string(out, path);
  out += ',';
  append_key(out, "total_lines");
  out += std::to_string(lines.size());
  out += ',';
  append_key(out, "truncated");
  out += max_lines < lines.size() ? "true" : "false";
  out += '}';
  return {std::move(call_id), std::move(out), false};
}

// Returns one page of at most `max_bytes` bytes that ends on a character boundary, with the offset
// at which the next page starts. A caller begins at 0 and follows next_byte_offset until it is
// null; no state is kept between calls.
ToolResult read_page(std::string_view path, std::uint64_t byte_offset, std::uint64_t max_bytes,
                     std::string call_id, ReadCheck check) {
  const ReadGuard guard(path, check);
  auto failed = [&](std::string_view why) {
    return ToolResult::error(std::move(call_id), fmt::format("Failed to read file page: {}", why));
  };
  // Every answer until the open is checked is one of these, or a refusal.
  auto early = [&](std::string_view why) {
    if (guard.refuses_path()) return guard.refused(std::move(call_id));
    return failed(why);
  };
  // Four bytes hold the longest UTF-8 character, so a page that starts on a boundary can always
  // move forward by at least one. The upper bound is the size of `buffer` below, and the two must
  // change together.
  if (max_bytes < 4 || max_bytes > 8192) return early("max_bytes must be from 4 to 8192");
  const std::string p(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return early(os_error(errno));
  if (!S_ISREG(st.st_mode)) return early("Not a regular file");
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return early(os_error(errno));
  if (guard.refuses_file(fd.get())) return guard.refused(std::move(call_id));
  if (::fstat(fd.get(), &st) != 0) return failed(os_error(errno));
  // An offset equal to the size is allowed and gives an empty last page with a null next offset;
  // only an offset beyond the end is an error.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size < byte_offset)
    return failed("Expected a regular file and byte_offset at or before its end");

  char buffer[8192];
  auto got = read_at(fd.get(), buffer, static_cast<std::size_t>(max_bytes), byte_offset);
  if (!got) return failed(os_error(got.error()));
  std::string_view page(buffer, *got);
  // Find the first byte that does not start a whole character. All before
  // the last lead byte is checked in one pass, and the walk one character at
  // a time takes only the last character (whole, or cut by the page's end)
  // when that is valid, and the whole page otherwise.
  std::size_t valid = 0;
  if (const std::size_t last = last_lead(page); vorlith_core::utf8::is_valid(page.substr(0, last))) valid = last;
  while (valid < page.size()) {
    auto decoded = vorlith_core::utf8::decode(page.substr(valid));
    if (!decoded) {
      // A character cut by the page's end is left for the next page. With max_bytes 4 on the six
      // bytes of "abc€", the page holds "abc" and the first byte of "€"; it shrinks to "abc" and
      // the next offset is 3. If the bad bytes start the page, stand before its end or reach the
      // end of the file, no later page can complete them, so the call fails.
      const bool cut_short = decoded.error().length == page.size() - valid;
      const bool at_end = byte_offset + page.size() >= size;
      if (!cut_short || valid == 0 || at_end) return failed(kBoundaryError);
      page = page.substr(0, valid);
      break;
    }
    valid += decoded->length;
  }

  // Size and modification time must be the same as before the read. Otherwise the page could mix
  // old and new bytes, and the offsets already handed out would no longer fit the file.
  struct stat after{};
  if (::fstat(fd.get(), &after) != 0) return failed(os_error(errno));
  if (after.st_size != st.st_size || !same_time(after, st))
    return failed("File changed during reading; restart from byte_offset=0");
  // An empty page before the end would hand back the same offset, and a caller following it would
  // loop.
  if (page.empty() && byte_offset < size) return failed("File changed during reading; no page progress");

  const std::uint64_t next = byte_offset + page.size();
  std::string out;
  out.reserve(page.size() + 128 + path.size());
  out += '{';
  append_key(out, "byte_offset");
  out += std::to_string(byte_offset);
  out += ',';
  append_key(out, "content");
  vorlith_core::json::append_string(out, page);
  out += ',';
  append_key(out, "file_size");
  out += std::to_string(size);
  out += ',';
  append_key(out, "next_byte_offset");
  // null tells the caller to stop; it goes together with truncated being false.
  out += next < size ? std::to_string(next) : std::string("null");
  out += ',';
  append_key(out, "path");
  vorlith_core::json::append_string(out, path);
  out += ',';
  append_key(out, "truncated");
  out += next < size ? "true" : "false";
  out += '}';
  return {std::move(call_id), std::move(out), false};
}

// Lists one directory without descending, in the order the file system gives, and stops after 100
// entries. Hidden names are included.
ToolResult list_directory(std::string_view path, std::string call_id) {
  const std::filesystem::path root{std::string(path)};
  if (!leads_to_directory(root)) return ToolResult::error(std::move(call_id), fmt::format("Not a directory: {}", path));
  Directory dir(::opendir(root.c_str()));
  if (!dir)
    return ToolResult::error(std::move(call_id), fmt::format("Failed to read directory: {}", os_error(errno)));
  nlohmann::json entries = nlohmann::json::array();
  while (entries.size() < 100) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // A link is described as itself, not as its target: is_dir is false and the size is that of
    // the link. An entry that vanished since the listing stays in, with size 0.
    const bool known = ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    nlohmann::json object = nlohmann::json::object();
    object["is_dir"] = known && S_ISDIR(st.st_mode);
    object["name"] = shown(name);
    object["size"] = known ? static_cast<std::uint64_t>(st.st_size) : 0;
    entries.push_back(std::move(object));
  }
  return ToolResult::json(std::move(call_id), entries);
}

// Records the directory by device and inode and answers whether it is new to this walk. Links
// followed in a circle, or two paths to one directory, therefore end at the second visit. A failed
// fstat counts as not enterable.
bool SearchWalk::enter(int dir_fd) {
  struct stat st{};
  if (::fstat(dir_fd, &st) != 0) return false;
  return entered_.emplace(st.st_dev, st.st_ino).second;
}

// Walks depth first and appends to `matches`, which is shared by the whole recursion, so the limit
// holds for the total and not for one directory. The pattern must already be lower case. The
// starting directory has depth 0, so six levels are listed.
void collect_name_matches(const std::filesystem::path& directory, std::string_view lower_pattern,
                          std::vector<std::string>& matches, std::size_t max_results, unsigned depth,
                          SearchWalk& walk) {
  if (depth > 5 || matches.size() >= max_results || walk.cancelled()) return;
  // Must come before opendir, so that nothing inside the host's profile is listed.
  if (walk_reaches_host_private(directory)) return;
  Directory dir(::opendir(directory.c_str()));
  if (!dir || !walk.enter(::dirfd(dir.get()))) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (matches.size() >= max_results || walk.cancelled()) return;
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = vorlith_persistence::unicode_text::to_lower(shown(raw));
    // Tested on the lower-cased name, so "Target" is skipped like "target". A skipped entry is
    // neither matched nor entered.
    if (name.starts_with('.') || name == "target" || name == "node_modules") continue;
    const std::filesystem::path child = directory / raw;
    // The pattern is sought in the entry's own name, not in its path: "src" matches the directory
    // src but not src/main.c inside it. An empty pattern matches every name not skipped above.
    if (lower_pattern.empty() || name.find(lower_pattern) != std::string::npos) matches.push_back(shown(child.native()));
    // Follows links, so a linked directory is searched too; the walk's record of entered
    // directories keeps this finite. A directory is entered whether or not its own name matched.
    if (leads_to_directory(child)) collect_name_matches(child, lower_pattern, matches, max_results, depth + 1, walk);
  }
}

ToolResult search_files(std::string_view path, std::string_view pattern, std::uint64_t max_results,
                        std::string call_id, const std::atomic<bool>* cancel) {
  const std::filesystem::path root{std::string(path)};
  if (!leads_to_directory(root)) return ToolResult::error(std::move(call_id), fmt::format("Not a directory: {}", path));
  std::vector<std::string> matches;
  const std::string lower = vorlith_persistence::unicode_text::to_lower(pattern);
  // Clamped first, so the cast cannot wrap to a small limit where size_t is narrower than 64 bits.
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(max_results, SIZE_MAX));
  SearchWalk walk(cancel);
  collect_name_matches(root, lower, matches, limit, 0, walk);
  return ToolResult::json(std::move(call_id), nlohmann::json(matches));
}

}  // namespace vorlith_agent::tools::builtin::fs
