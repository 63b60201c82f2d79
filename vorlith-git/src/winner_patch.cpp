#include "vorlith_git/winner_patch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "platform/io.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {

namespace {

// Git prints path, attribute and value for each of the five attributes of
// every path: with every value "unspecified", the largest list the bounds
// let in (1,000 paths, 65,536 bytes of them) prints 435,680 bytes.
constexpr std::size_t kAttributeOutputCap = 512 * 1024;
static_assert(kAttributeOutputCap >= 5 * (kMaxChangedPathBytes + kMaxChangedPaths) +
                                         kMaxChangedPaths * ((6 + 22 + 6 + 4 + 5) + 5 * 12));
constexpr std::size_t kApplyOutputCap = 8'192;
constexpr std::size_t kFirstArtifactChunk = 8'192;
constexpr std::string_view kInspectedAttributes[] = {"filter", "working-tree-encoding", "ident", "eol", "text"};

// Relative, with plain names only once repeated separators and inner "."
// components are dropped; a leading "." counts as a component of its own.
// A NUL would end the path early in git's NUL-separated input.
bool is_safe_changed_path(std::string_view path) {
  if (path.empty() || path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  bool first = true;
  bool any_name = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto name = path.substr(start, end - start);
    if (name == "..") return false;
    if (name == "." && first) return false;
    if (!name.empty() && name != ".") any_name = true;
    first = false;
    start = end + 1;
  }
  return any_name;
}

}  // namespace

std::expected<void, std::string> check_worktree_attributes(std::string_view source_dir,
                                                           std::span<const std::string> changed_paths,
                                                           const GitSupervision* supervision) {
  std::size_t bytes = 0;
  for (const auto& path : changed_paths) bytes += path.size();
  if (changed_paths.size() > kMaxChangedPaths || bytes > kMaxChangedPathBytes)
    return std::unexpected(std::string("changed-file metadata bounds exceeded"));
  for (const auto& path : changed_paths)
    if (!is_safe_changed_path(path)) return std::unexpected(std::string("unsafe changed path"));

  std::string input;
  input.reserve(bytes + changed_paths.size());
  for (const auto& path : changed_paths) {
    input += path;
    input += '\0';
  }
  auto command = hardened_command(source_dir);
  command.arg("check-attr").arg("-z").arg("--stdin");
  for (auto attribute : kInspectedAttributes) command.arg(attribute);
  auto run = run_supervised(command, kAttributeOutputCap, GitInput(std::move(input)), supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != 0) return std::unexpected(std::string("failed to inspect Git worktree attributes"));

  // path NUL attribute NUL value NUL, for every path and attribute.
  std::array<std::string_view, 3> group;
  std::size_t filled = 0;
  std::string_view rest(run->out);
  while (!rest.empty()) {
    auto end = rest.find('\0');
    if (end == std::string_view::npos) break;  // an incomplete last field, as of an incomplete group
    group[filled++] = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (filled < group.size()) continue;
    filled = 0;
    if (group[2] != "unspecified")
      return std::unexpected(fmt::format("changed path uses unsupported Git worktree transform: {} ({})",
                                         vorlith_core::utf8::decode_lossy(group[0]),
                                         vorlith_core::utf8::decode_lossy(group[1])));
  }
  return {};
}

std::expected<ApplyOutcome, std::string> apply_patch(const ApplyPlan& plan, const GitSupervision* supervision) {
  if (const auto* decided = std::get_if<ApplyOutcome>(&plan)) return *decided;
  const auto& application = std::get<PatchApplication>(plan);
  auto command = hardened_command(application.source_dir);
  command.arg("apply").arg("-");
  auto run = run_supervised(command, kApplyOutputCap, GitInput(application.patch), supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status == 0) return ApplyOutcome::Applied;
  return std::unexpected(vorlith_core::utf8::decode_lossy(run->out) + vorlith_core::utf8::decode_lossy(run->err));
}

std::expected<std::string, std::error_code> read_artifact_bytes(int fd, std::uint64_t limit) {
  std::string bytes;
  std::size_t chunk = kFirstArtifactChunk;
  // A regular file says how much is left: the first read asks for all of it
  // and one byte more, so a file that stays as it is arrives in one buffer,
  // without regrowing and copying it chunk by chunk, and the next read sees
  // its end.
  bool sized = false;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && st.st_size > at) {
      const std::uint64_t rest = static_cast<std::uint64_t>(st.st_size - at) + 1;
      const std::uint64_t first = std::min(rest, limit);
      if (first > chunk && first <= std::numeric_limits<std::size_t>::max()) {
        chunk = static_cast<std::size_t>(first);
        bytes.reserve(chunk);
        sized = true;
      }
    }
  }
  for (;;) {
    const std::uint64_t left = limit - bytes.size();
    if (left == 0) return bytes;
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, std::min<std::uint64_t>(chunk, std::numeric_limits<std::size_t>::max())));
    // The room a buffer sized for the file still has is used before it
    // grows: the read that finds the file's end takes the one byte left
    // after it, rather than doubling the buffer and copying the file over.
    if (const std::size_t room = bytes.capacity() - bytes.size(); sized && room > 0) want = std::min(want, room);
    const std::size_t had = bytes.size();
    // The new room is read into as it stands: zeroing it first would be one
    // more pass over as much as 4 MiB, all of it overwritten.
    std::expected<std::size_t, std::error_code> got = 0;
    bytes.resize_and_overwrite(had + want, [&](char* data, std::size_t) {
      got = vorlith_platform::read_some(fd, std::span<char>(data + had, want));
      return had + (got ? *got : 0);
    });
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return bytes;
    if (*got == want && chunk < (std::size_t{1} << 24)) chunk *= 2;
  }
}

std::string artifact_read_error(const std::error_code& error) {
  return fmt::format("cannot read artifact: {}", error.message());
}

}  // namespace vorlith_git
