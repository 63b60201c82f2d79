#pragma once
// The file tools: reading a file by lines or by exact byte pages, one
// directory level, a name search, and writing, editing and searching the
// content of files. Paths are used exactly as given; a relative path is
// taken against the host's working directory. Each call is plain blocking
// code that keeps nothing between calls.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorlith_providers/types.hpp"
#include "vorlith_agent/tools/result.hpp"

namespace vorlith_agent::tools::builtin::fs {

// Line mode reads files of at most this many bytes.
inline constexpr std::uint64_t kMaxLineModeBytes = 50'000;

// Whether a read refuses the paths the tools keep away from (see
// is_host_private_path), before any other answer, as read_file does.
enum class ReadCheck { None, HostPrivate };

// read_file in line mode: compact {"content","path","total_lines","truncated"}.
ToolResult read_lines(std::string_view path, std::uint64_t max_lines, std::string call_id,
                      ReadCheck check = ReadCheck::None);

// read_file in byte-page mode: compact {"byte_offset","content","file_size",
// "next_byte_offset","path","truncated"}; a page always ends on a character
// boundary, and next_byte_offset is null at the end of the file.
ToolResult read_page(std::string_view path, std::uint64_t byte_offset, std::uint64_t max_bytes, std::string call_id,
                     ReadCheck check = ReadCheck::None);

// The first 100 entries in directory order, pretty [{"is_dir","name","size"}].
ToolResult list_directory(std::string_view path, std::string call_id);

// What one search walk carries from directory to directory. Links are
// followed, so a link back into the tree would have the walk read the same
// directories again and again (a folder with forty links to itself makes
// forty to the sixth entries): each directory is read once, known by device
// and inode, and a directory reached again through a link is not entered.
// The walk also stops at the next entry once the turn's cancel flag is set.
class SearchWalk {
 public:
  // `cancel` (may be null) must outlive the walk.
  explicit SearchWalk(const std::atomic<bool>* cancel = nullptr) : cancel_(cancel) {}

  bool cancelled() const noexcept { return cancel_ != nullptr && cancel_->load(std::memory_order_acquire); }
  // Records the open directory `dir_fd` as read; false when the walk has
  // read it already, or cannot tell what it is.
  bool enter(int dir_fd);

 private:
  using Identity = std::pair<dev_t, ino_t>;
  struct IdentityHash {
    std::size_t operator()(const Identity& id) const noexcept {
      return std::hash<ino_t>{}(id.second) * 31 + std::hash<dev_t>{}(id.first);
    }
  };
  const std::atomic<bool>* cancel_;
  std::unordered_set<Identity, IdentityHash> entered_;
};

// Paths whose lower-cased name contains the lower-cased pattern (literally:
// "*" is an asterisk), depth first in directory order, pretty JSON array.
// A set `cancel` ends the walk early with what it found so far.
ToolResult search_files(std::string_view path, std::string_view pattern, std::uint64_t max_results,
                        std::string call_id, const std::atomic<bool>* cancel = nullptr);
// The walk behind search_files: tests an entry before reading the directory
// it names, and reads no directory deeper than 5 nor any directory twice.
void collect_name_matches(const std::filesystem::path& directory, std::string_view lower_pattern,
                          std::vector<std::string>& matches, std::size_t max_results, unsigned depth,
                          SearchWalk& walk);

// write_file, edit_file and search_content, by the call's name. A set
// `cancel` ends search_content's walk early.
ToolResult execute_write(const vorlith_providers::ToolCall& call, const std::atomic<bool>* cancel = nullptr);

// False when the path text holds ".ssh", ".gnupg", ".aws/credentials" or
// ".kube/config" anywhere (case-sensitive).
bool avoids_sensitive_paths(std::string_view path);

// The folder of the profile where the tool loop spills large results; the
// model is told to page through them with read_file.
inline constexpr std::string_view kSpilledResultsDirectory = "results";

// How a tool means to use a path: reading a file's content, or anything
// else (listing, searching, writing, editing).
enum class PathUse { ReadFile, Other };

// True when the file and search tools keep away from `path`, as given or
// where it leads (links, "/proc/self", "/proc/thread-self", "/dev/fd/N" and
// relative paths resolved): a process's environment or memory in a proc
// file system, and anything inside the host's profile directory (the
// process data root), which holds its database and its stored key, except
// that read_file may read the spilled results. The tool handlers (the
// executor for read_file, list_directory and search_files, execute_write
// for the others) refuse such a path with "Blocked: {reading|listing|
// searching|writing to|editing} sensitive path '{}'"; the functions above
// that read a path take it as given.
bool is_host_private_path(std::string_view path, PathUse use = PathUse::Other);

// The same decision for a file already opened from `path` as `fd`: where it
// leads is the kernel's name for the open file, so a link changed after
// the open changes nothing.
bool is_host_private_file(std::string_view path, int fd, PathUse use);

// The answer to a path the tools keep away from: "Blocked: {doing}
// sensitive path '{path}'".
ToolResult refused_sensitive(std::string call_id, std::string_view doing, std::string_view path);

// Whether a walk about to read `directory` would enter the host's profile:
// the profile root itself, or a link to a place inside it. The walks pass
// over it as over an unreadable directory.
bool walk_reaches_host_private(const std::filesystem::path& directory);

// One hunk from the first to the last changed line with up to three lines of
// context, its text kept at or under 2,000 bytes.
std::string unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text, bool new_file);

// The walk behind search_content: appends {"content","line","path"} objects
// to `matches` (a JSON array) for lines whose lower-cased text contains
// `lower_query`, reading source-like files of at most 500,000 bytes down to
// depth 8, each directory once.
void content_search(const std::filesystem::path& directory, std::string_view lower_query, nlohmann::json& matches,
                    std::size_t max_results, unsigned depth, SearchWalk& walk);

}  // namespace vorlith_agent::tools::builtin::fs
