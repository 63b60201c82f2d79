#pragma once
// The git side of applying the winning patch of an ensemble run to the
// user's checkout: the patch that was validated must land byte for byte, so
// paths whose contents git would transform on the way into the worktree
// are refused first, and the stored patch artifact is read within a bound.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "vorlith_git/changed_path_bounds.hpp"
#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {

inline constexpr std::size_t kMaxChangedPaths = 1'000;

// Refuses the application when git would change, on the way into the
// checkout, the bytes `patch` (made from the commit HEAD names) gives a
// changed path ("changed path uses unsupported Git worktree transform:
// {path} ({attribute})"): "filter", "working-tree-encoding" or "ident"
// specified, or a value of "text", "crlf" or "eol" git does not know; and
// git's own line-ending conversion where it is no exact round trip: a CR
// byte in the path's patched content; with LF endings in the worktree a CR
// byte in the checkout's file it is laid on; with CRLF endings ("eol=crlf",
// or "text" with core.eol=crlf) a line of that file not ended by CRLF or a
// CR inside a line; a guess of text ("text=auto") with CRLF endings; a
// core.eol git does not know. "binary", "-text" and "-crlf" convert
// nothing and pass. The paths are checked before git runs: at
// most 1,000 and 65,536 bytes ("changed-file metadata bounds exceeded"),
// each relative with plain name components ("unsafe changed path";
// repeated separators and inner "." components are allowed). Changes
// nothing. With a supervision, git is killed once it is cancelled or late.
std::expected<void, std::string> check_worktree_attributes(std::string_view source_dir,
                                                           std::span<const std::string> changed_paths,
                                                           std::string_view patch,
                                                           const GitSupervision* supervision = nullptr);

// check_worktree_attributes for the attributes the checkout will have once
// `patch` (made from the commit HEAD names) is applied: when the patch adds
// or changes a ".gitattributes", HEAD's tree with the patch applied, in an
// index of its own, is asked too, so a patch cannot bring the attribute that
// transforms its own files. A patch that changes no ".gitattributes" runs
// no git here.
std::expected<void, std::string> check_patched_attributes(std::string_view source_dir,
                                                          std::span<const std::string> changed_paths,
                                                          std::string_view patch,
                                                          const GitSupervision* supervision = nullptr);

// A symbolic link the patch creates or changes whose target leads outside
// the checkout: an absolute target, or a relative one that climbs above the
// checkout's root from the link's own directory.
struct OutsideLink {
  std::string path;
  std::string target;
  bool operator==(const OutsideLink&) const = default;
};

// The links of a git patch ("diff --git" sections whose new mode is 120000)
// whose new target leads outside the checkout, in patch order. Read from the
// patch text alone; a link whose target the patch does not show as text is
// listed with an empty target.
std::vector<OutsideLink> outside_links(std::string_view patch);

enum class ApplyOutcome { Applied, AlreadyApplied, Empty };
// "Applied", "AlreadyApplied", "Empty".
std::string_view display(ApplyOutcome outcome);

struct PatchApplication {
  std::string source_dir;
  std::string patch;
};

// Either the patch to apply, or an outcome the caller already decided.
using ApplyPlan = std::variant<PatchApplication, ApplyOutcome>;

// A decided outcome is returned without running git. Otherwise "git apply"
// in the checkout: Applied, or git's standard output followed directly by
// its standard error, untrimmed. With a supervision, git is killed once it
// is cancelled or late.
std::expected<ApplyOutcome, std::string> apply_patch(const ApplyPlan& plan,
                                                     const GitSupervision* supervision = nullptr);

// The open file's bytes from its position to its end, never more than
// `limit`: a caller that accepts at most N bytes passes N + 1 and refuses a
// result of N + 1 bytes. Read in growing chunks, the first as large as what
// a regular file has left (plus one byte); interrupted reads retried.
std::expected<std::string, std::error_code> read_artifact_bytes(int fd, std::uint64_t limit);

// "cannot read artifact: {}".
std::string artifact_read_error(const std::error_code& error);

}  // namespace vorlith_git
