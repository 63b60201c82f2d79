#include "vorlith_git/winner_patch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <limits>
#include <optional>

#include "platform/io.hpp"
#include "vorlith_core/utf8.hpp"
#include "line_endings.hpp"
#include "paths_matching.hpp"
#include "private_index_dir.hpp"
#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {

namespace {

// Git prints path, attribute and value for each of the six attributes of
// every path: with every value "unspecified", the largest list the bounds
// let in (1,000 paths, 65,536 bytes of them) prints 518,216 bytes.
constexpr std::size_t kAttributeOutputCap = 512 * 1024;
static_assert(kAttributeOutputCap >= 6 * (kMaxChangedPathBytes + kMaxChangedPaths) +
                                         kMaxChangedPaths * ((6 + 22 + 6 + 4 + 5 + 5) + 6 * 12));
constexpr std::size_t kApplyOutputCap = 8'192;
constexpr std::size_t kFirstArtifactChunk = 8'192;
// "crlf" is git's old name of "text", which it still obeys.
constexpr std::string_view kInspectedAttributes[] = {"filter", "working-tree-encoding", "ident", "eol", "text", "crlf"};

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

std::expected<void, std::string> check_changed_paths(std::span<const std::string> changed_paths) {
  std::size_t bytes = 0;
  for (const auto& path : changed_paths) bytes += path.size();
  if (changed_paths.size() > kMaxChangedPaths || bytes > kMaxChangedPathBytes)
    return std::unexpected(std::string("changed-file metadata bounds exceeded"));
  for (const auto& path : changed_paths)
    if (!is_safe_changed_path(path)) return std::unexpected(std::string("unsafe changed path"));
  return {};
}

// A changed path git converts as text on its way into the worktree, the
// attribute that makes it so, and the line endings the worktree gets.
struct TextPath {
  std::string path;
  std::string attribute;
  bool crlf = false;
};

std::string transform_refusal(std::string_view path, std::string_view attribute) {
  return fmt::format("changed path uses unsupported Git worktree transform: {} ({})",
                     vorlith_core::utf8::decode_lossy(path), vorlith_core::utf8::decode_lossy(attribute));
}

// The repository's core.eol, which decides the worktree's line endings of
// "text" without "eol": CRLF or not, or none when git would not know it
// (the first text path is then refused). The hardened runner turns
// core.autocrlf off.
std::expected<std::optional<bool>, std::string> core_eol_is_crlf(std::string_view source_dir,
                                                                 const GitSupervision* supervision) {
  auto eol = run_supervised(hardened_command(source_dir).arg("config").arg("--get").arg("core.eol"), kGitValueCap,
                            std::nullopt, supervision);
  if (!eol) return std::unexpected(std::move(eol.error()));
  if (eol->status == 1) return std::optional<bool>(false);
  if (eol->status != 0) return std::unexpected(std::string("failed to inspect Git worktree attributes"));
  std::string value = eol->out;
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  std::ranges::transform(value, value.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (value == "lf" || value == "native") return std::optional<bool>(false);
  if (value == "crlf") return std::optional<bool>(true);
  return std::optional<bool>();
}

// The attributes of one path as check-attr printed them, in the order of
// kInspectedAttributes.
struct PathAttributes {
  std::string_view path;
  std::array<std::string_view, std::size(kInspectedAttributes)> values;
};

// What the path's attributes make of its bytes: nothing, text conversion
// (the attribute named and the line endings), or a refusal. `core_crlf`
// reads core.eol, asked only for text whose endings it decides.
template <class CoreCrlf>
std::expected<std::optional<TextPath>, std::string> judge(const PathAttributes& path, CoreCrlf&& core_crlf) {
  const auto value = [&](std::string_view name) {
    for (std::size_t i = 0; i < std::size(kInspectedAttributes); ++i)
      if (kInspectedAttributes[i] == name) return path.values[i];
    return std::string_view("unspecified");
  };
  // Git's own line endings aside, every attribute that is given may change
  // bytes.
  for (auto name : {"filter", "working-tree-encoding", "ident"})
    if (value(name) != "unspecified") return std::unexpected(transform_refusal(path.path, name));
  const auto text = value("text"), crlf = value("crlf"), eol = value("eol");
  // The attribute that chose text: "eol" says so itself, then "text", then
  // its old name.
  std::string_view named = eol == "lf" || eol == "crlf" ? "eol"
                           : text != "unspecified"       ? "text"
                                                          : "crlf";
  // A value git does not know of is no conversion to git, but no promise
  // to the user either.
  const auto known = [](std::string_view v) {
    return v == "unspecified" || v == "set" || v == "unset" || v == "auto" || v == "input";
  };
  if (!known(text)) return std::unexpected(transform_refusal(path.path, "text"));
  if (!known(crlf)) return std::unexpected(transform_refusal(path.path, "crlf"));
  if (eol != "unspecified" && eol != "lf" && eol != "crlf") return std::unexpected(transform_refusal(path.path, "eol"));
  using detail::LineEndingAction;
  std::optional<bool> core = false;
  if (eol == "unspecified" && detail::line_ending_action(text, crlf, eol, false) != LineEndingAction::Binary) {
    auto read = core_crlf();
    if (!read) return std::unexpected(std::move(read.error()));
    core = *read;
    if (!core) return std::unexpected(transform_refusal(path.path, named));
  }
  const auto action = detail::line_ending_action(text, crlf, eol, *core);
  if (action == LineEndingAction::Binary) return std::optional<TextPath>();
  // Whether git guesses text is a question of the bytes, asked again on
  // the way out: CRLF endings for a guess are not promised.
  if (action == LineEndingAction::AutoCrlf) return std::unexpected(transform_refusal(path.path, named));
  return std::optional<TextPath>(
      TextPath{std::string(path.path), std::string(named), action == LineEndingAction::TextCrlf});
}

// Asks `command` ("check-attr" with its source of attributes chosen) for the
// inspected attributes of every changed path; refuses the first that may
// change bytes and answers the paths converted as text, in git's order.
std::expected<std::vector<TextPath>, std::string> refuse_transforms(GitCommand command,
                                                                    std::span<const std::string> changed_paths,
                                                                    std::string_view source_dir,
                                                                    const GitSupervision* supervision) {
  std::string input;
  for (const auto& path : changed_paths) {
    input += path;
    input += '\0';
  }
  command.arg("-z").arg("--stdin");
  for (auto attribute : kInspectedAttributes) command.arg(attribute);
  auto run = run_supervised(command, kAttributeOutputCap, GitInput(std::move(input)), supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != 0) return std::unexpected(std::string("failed to inspect Git worktree attributes"));

  std::optional<std::optional<bool>> core_crlf;
  // path NUL attribute NUL value NUL, for every path and attribute in the
  // order asked.
  std::vector<TextPath> text_paths;
  PathAttributes current;
  std::size_t filled = 0;
  std::array<std::string_view, 3> group;
  std::size_t field = 0;
  std::string_view rest(run->out);
  while (!rest.empty()) {
    auto end = rest.find('\0');
    if (end == std::string_view::npos) break;  // an incomplete last field, as of an incomplete group
    group[field++] = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (field < group.size()) continue;
    field = 0;
    if (filled == 0) current.path = group[0];
    std::size_t slot = std::size(kInspectedAttributes);
    for (std::size_t i = 0; i < std::size(kInspectedAttributes); ++i)
      if (kInspectedAttributes[i] == group[1]) slot = i;
    if (slot < current.values.size()) current.values[slot] = group[2];
    if (++filled < std::size(kInspectedAttributes)) continue;
    filled = 0;
    auto judged = judge(current, [&]() -> std::expected<std::optional<bool>, std::string> {
      if (!core_crlf) {
        auto core = core_eol_is_crlf(source_dir, supervision);
        if (!core) return std::unexpected(std::move(core.error()));
        core_crlf = *core;
      }
      return *core_crlf;
    });
    if (!judged) return std::unexpected(std::move(judged.error()));
    if (*judged) text_paths.push_back(std::move(**judged));
  }
  return text_paths;
}

// An index of its own holding HEAD's tree with `patch` (made from the
// commit HEAD names) applied: the content and attribute files the checkout
// will have.
std::expected<detail::PrivateIndexDir, std::string> patched_index(std::string_view source_dir, std::string_view patch,
                                                                  const GitSupervision* supervision) {
  auto private_dir =
      detail::PrivateIndexDir::create(".vorlith-attributes-", 8, "failed to inspect Git worktree attributes");
  if (!private_dir) return std::unexpected(std::move(private_dir.error()));
  const std::string index = private_dir->index();
  auto read = run_supervised(hardened_command(source_dir, index).arg("read-tree").arg("HEAD"), kApplyOutputCap,
                             std::nullopt, supervision);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->status != 0) return std::unexpected(std::string("failed to inspect Git worktree attributes"));
  auto applied = run_supervised(hardened_command(source_dir, index).arg("apply").arg("--cached").arg("-"),
                                kApplyOutputCap, GitInput(std::string(patch)), supervision);
  if (!applied) return std::unexpected(std::move(applied.error()));
  // The patch was made from the commit HEAD must still name, so it applies
  // there; one that does not is not let through unchecked.
  if (applied->status != 0) return std::unexpected(std::string("failed to inspect Git worktree attributes"));
  return private_dir;
}

bool listed(const std::vector<std::string>& paths, const std::string& path) {
  return std::ranges::find(paths, path) != paths.end();
}

// Text conversion lands the patched bytes unchanged only where it is an
// exact round trip. The content the patch gives the path must hold no CR
// byte: git would keep or strip it at will, where the validated bytes had
// it. The checkout's file the patch is laid on is read through the
// conversion and written back through it, so the lines the patch does not
// touch come back as they were only when the file is exactly in the
// worktree's form: with LF endings no CR byte at all; with CRLF endings
// every line ended by CRLF and no CR elsewhere.
std::expected<void, std::string> refuse_changed_bytes(std::string_view source_dir, const std::vector<TextPath>& paths,
                                                      std::string_view patch, const GitSupervision* supervision) {
  if (paths.empty()) return {};
  constexpr std::string_view kFailure = "failed to inspect Git worktree attributes";
  std::vector<std::string> names, lf_names, crlf_names;
  for (const auto& text : paths) {
    names.push_back(text.path);
    (text.crlf ? crlf_names : lf_names).push_back(text.path);
  }
  auto index = patched_index(source_dir, patch, supervision);
  if (!index) return std::unexpected(std::move(index.error()));
  auto patched = detail::paths_holding_cr(hardened_command(source_dir, index->index()).arg("grep").arg("--cached"),
                                          names, kFailure, supervision);
  if (!patched) return std::unexpected(std::move(patched.error()));
  auto lf_checkout = detail::paths_holding_cr(std::move(hardened_command(source_dir).arg("grep")), lf_names, kFailure,
                                              supervision);
  if (!lf_checkout) return std::unexpected(std::move(lf_checkout.error()));
  // A line without its CR before the LF (an unterminated last line counts
  // as one), or a CR inside a line.
  const std::string_view lone_lf[] = {"-v", "-e", "\r$"};
  const std::string_view lone_cr[] = {"-e", "\r."};
  auto crlf_lone_lf = detail::paths_matching(std::move(hardened_command(source_dir).arg("grep")), crlf_names,
                                             lone_lf, kFailure, supervision);
  if (!crlf_lone_lf) return std::unexpected(std::move(crlf_lone_lf.error()));
  auto crlf_lone_cr = detail::paths_matching(std::move(hardened_command(source_dir).arg("grep")), crlf_names,
                                             lone_cr, kFailure, supervision);
  if (!crlf_lone_cr) return std::unexpected(std::move(crlf_lone_cr.error()));
  for (const auto& text : paths)
    if (listed(*patched, text.path) || listed(*lf_checkout, text.path) || listed(*crlf_lone_lf, text.path) ||
        listed(*crlf_lone_cr, text.path))
      return std::unexpected(transform_refusal(text.path, text.attribute));
  return {};
}

// Whether `path` names a ".gitattributes" file, in any directory.
bool names_attributes_file(std::string_view path) {
  const auto slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == ".gitattributes";
}

}  // namespace

std::expected<void, std::string> check_worktree_attributes(std::string_view source_dir,
                                                           std::span<const std::string> changed_paths,
                                                           std::string_view patch,
                                                           const GitSupervision* supervision) {
  if (auto checked = check_changed_paths(changed_paths); !checked) return checked;
  auto command = hardened_command(source_dir);
  command.arg("check-attr");
  auto text_paths = refuse_transforms(std::move(command), changed_paths, source_dir, supervision);
  if (!text_paths) return std::unexpected(std::move(text_paths.error()));
  return refuse_changed_bytes(source_dir, *text_paths, patch, supervision);
}

std::expected<void, std::string> check_patched_attributes(std::string_view source_dir,
                                                          std::span<const std::string> changed_paths,
                                                          std::string_view patch,
                                                          const GitSupervision* supervision) {
  if (auto checked = check_changed_paths(changed_paths); !checked) return checked;
  if (std::none_of(changed_paths.begin(), changed_paths.end(),
                   [](const std::string& path) { return names_attributes_file(path); }))
    return {};
  auto index = patched_index(source_dir, patch, supervision);
  if (!index) return std::unexpected(std::move(index.error()));
  auto command = hardened_command(source_dir, index->index());
  command.arg("check-attr").arg("--cached");
  auto text_paths = refuse_transforms(std::move(command), changed_paths, source_dir, supervision);
  if (!text_paths) return std::unexpected(std::move(text_paths.error()));
  return refuse_changed_bytes(source_dir, *text_paths, patch, supervision);
}

namespace {

// A path as git writes it in a patch header: as it is, or in double quotes
// with C escapes (\t, \n, \", \\, three octal digits).
std::string unquote_patch_path(std::string_view text) {
  if (text.size() < 2 || !text.starts_with('"') || !text.ends_with('"')) return std::string(text);
  text = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char c = text[++i];
    if (c >= '0' && c <= '7' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(((c - '0') << 6) | ((text[i + 1] - '0') << 3) | (text[i + 2] - '0')));
      i += 2;
      continue;
    }
    switch (c) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Whether a link at `path` (relative to the checkout's root) with `target`
// leads outside the checkout, read by components as the system would,
// without following other links.
bool leads_outside(std::string_view path, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return true;
  std::ptrdiff_t depth = std::count(path.begin(), path.end(), '/');
  std::size_t start = 0;
  while (start <= target.size()) {
    auto end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const auto name = target.substr(start, end - start);
    if (name == "..") {
      if (--depth < 0) return true;
    } else if (!name.empty() && name != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return false;
}

// The new path of a "diff --git" header without renames, "a/P b/P" (each
// side quoted when git quotes it); none when the two sides differ.
std::optional<std::string> header_path(std::string_view sides) {
  if (sides.size() < 5 || sides.size() % 2 == 0) return std::nullopt;
  const std::size_t half = sides.size() / 2;
  if (sides[half] != ' ') return std::nullopt;
  const std::string old_side = unquote_patch_path(sides.substr(0, half));
  const std::string new_side = unquote_patch_path(sides.substr(half + 1));
  if (!old_side.starts_with("a/") || !new_side.starts_with("b/") || old_side.substr(2) != new_side.substr(2))
    return std::nullopt;
  return new_side.substr(2);
}

}  // namespace

std::vector<OutsideLink> outside_links(std::string_view patch) {
  std::vector<OutsideLink> found;
  // The section being read: whether its new side is a link, its path, and
  // the target its added lines spell.
  bool link = false, in_hunk = false, binary = false;
  std::optional<std::string> path;
  std::string target;
  bool any_target_line = false;
  auto close_section = [&] {
    if (link && path) {
      std::string shown = binary ? std::string() : target;
      if (binary || leads_outside(*path, shown))
        found.push_back({vorlith_core::utf8::decode_lossy(*path), vorlith_core::utf8::decode_lossy(shown)});
    }
    link = in_hunk = binary = any_target_line = false;
    path.reset();
    target.clear();
  };
  while (!patch.empty()) {
    auto end = patch.find('\n');
    std::string_view line = patch.substr(0, end);
    patch.remove_prefix(end == std::string_view::npos ? patch.size() : end + 1);
    if (line.starts_with("diff --git ")) {
      close_section();
      path = header_path(line.substr(11));
      continue;
    }
    if (!in_hunk) {
      if (line == "new file mode 120000" || line == "new mode 120000") {
        link = true;
      } else if (line.starts_with("index ") && line.ends_with(" 120000")) {
        link = true;
      } else if (line.starts_with("+++ ")) {
        auto name = line.substr(4);
        if (name.ends_with('\t')) name.remove_suffix(1);
        std::string unquoted = unquote_patch_path(name);
        if (unquoted.starts_with("b/")) path = unquoted.substr(2);
      } else if (line.starts_with("@@")) {
        in_hunk = true;
      } else if (line == "GIT binary patch") {
        binary = true;
      }
      continue;
    }
    // Only a link's added lines spell a target; any other file's are
    // passed over, not gathered.
    if (link && line.starts_with('+')) {
      if (any_target_line) target += '\n';
      target.append(line.substr(1));
      any_target_line = true;
    }
  }
  close_section();
  return found;
}

std::string_view display(ApplyOutcome outcome) {
  switch (outcome) {
    case ApplyOutcome::Applied: return "Applied";
    case ApplyOutcome::AlreadyApplied: return "AlreadyApplied";
    case ApplyOutcome::Empty: return "Empty";
  }
  return "Applied";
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
