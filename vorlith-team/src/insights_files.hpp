#pragma once
// The file side of agent insight: the request's context, the project
// directory below the pinned home, listings, regular-file opens and the
// tail reader, each bounded and checked by identity.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_team/team_authority.hpp"
#include "vorlith_team/file_time.hpp"

namespace vorlith_team::insights {

// One per request: the cancel flag, the deadline, and what all listings
// and tail reads of the request have used so far.
struct InsightContext {
  CancelFlag cancel;
  Clock::time_point deadline;
  std::uint64_t entries_seen = 0;
  std::uint64_t bytes_read = 0;
};

// "Claude insight cancelled" or "Claude insight deadline exceeded".
std::expected<void, std::string> check_context(const InsightContext& context);

// What one inspection of an open file saw.
struct FileSnapshot {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  FileTime modified;
  FileTime created;  // birth time, else the modification time
  bool same_content_identity(const FileSnapshot& other) const {
    return device == other.device && inode == other.inode && mode == other.mode && size == other.size &&
           modified == other.modified;
  }
};

// A listed session transcript.
struct SessionFileEntry {
  std::string name;
  FileSnapshot file;
};

// Inspects an open descriptor; `what` opens the error text.
std::expected<FileSnapshot, std::string> inspect(int fd, std::string_view what);

// Claude's project directory of a workspace path below the pinned home;
// none when there is none (absent, a link, not a directory).
std::expected<std::optional<UniqueFd>, std::string> open_project_dir(const HomeAnchor& anchor,
                                                                     std::string_view workspace_path);

// One entry opened as a directory; none when absent, a link, not a
// directory or not a safe name.
std::expected<std::optional<UniqueFd>, std::string> open_directory(int directory_fd, std::string_view name);
// One entry opened as a regular file; none when absent or anything else.
std::expected<std::optional<UniqueFd>, std::string> open_regular_file(int directory_fd, std::string_view name);

// The safe names of a directory, ascending by bytes, charged to the
// request's entry budget.
std::expected<std::vector<std::string>, std::string> scan_directory(int directory_fd, InsightContext& context);

// The session transcripts of a project directory.
std::expected<std::vector<SessionFileEntry>, std::string> list_session_files(int directory_fd,
                                                                            InsightContext& context);

// Newest first; equal times by name.
void sort_session_files(std::vector<SessionFileEntry>& files);

// The last `limit` bytes of a listed file, from its first whole line on,
// provided the file is still the one listed before and after the read.
std::expected<std::string, std::string> read_tail(int directory_fd, std::string_view name,
                                                  const FileSnapshot& listed, std::uint64_t limit,
                                                  InsightContext& context);

// The open file is still the regular file `listed` saw.
std::expected<void, std::string> recheck_file(int fd, const FileSnapshot& listed);

// Calls `line` for each line of `text` from the last to the first (a last
// line without a final newline included) until it returns false.
void for_each_line_from_last(std::string_view text, const std::function<bool(std::string_view)>& line);

// Now on the wall clock.
FileTime wall_now();
// a - b in nanoseconds, saturating.
std::int64_t nanoseconds_between(FileTime a, FileTime b);

}  // namespace vorlith_team::insights
