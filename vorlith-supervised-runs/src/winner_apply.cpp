/*
 * Loads a run's stored patch for review and applies the winning patch to the user's checkout. Both
 * paths find the file through resolve_validation_artifact and accept its bytes only if they have
 * the recorded SHA-256. apply_winner_patch takes a file lock per repository, reserves the
 * application in the database, prepares and checks the patch, applies it and marks it applied
 * last. Refusals between the reservation and the apply release the reservation; once apply_patch
 * has been called it is no longer released here, as the checkout may have changed.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_supervised_runs/winner_apply.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/io.hpp"
#include "platform/path.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/patch_presence.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_git/winner_patch.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/review/patch_review.hpp"

namespace vorlith_supervised_runs {

namespace {

namespace fs = std::filesystem;
using vorlith_persistence::session_db::SessionDb;

constexpr std::string_view kArtifactRoot = "validation-artifacts";
// A patch of exactly the display bound is still accepted. The extra byte lets a read show that the
// file has grown past the bound.
constexpr std::uint64_t kApplyArtifactLimit = kPatchDisplayBound + 1;
// Passed as the output cap of the trial apply, whose output is quoted when the patch does not fit.
constexpr std::size_t kCheckOutputCap = 8'192;
// The apply's git runs end only when the command is cancelled; a deadline
// this far away is never reached.
constexpr auto kNoDeadline = std::chrono::hours(24 * 365 * 100);

#if defined(VORLITH_TEST_SEAMS)
// Hooks called at fixed points of the apply, and a forced release error. Null means inactive; they
// are atomic so that one thread can set them while another applies.
std::atomic<void (*)(std::string_view)> g_inside_lock{nullptr};
std::atomic<void (*)(std::string_view)> g_after_reservation{nullptr};
std::atomic<void (*)(std::string_view)> g_after_apply{nullptr};
std::atomic<const char*> g_fail_release{nullptr};

void seam(const std::atomic<void (*)(std::string_view)>& at, std::string_view run_id) {
  if (auto* f = at.load()) f(run_id);
}
#define VORLITH_WINNER_SEAM(at, run_id) seam(at, run_id)
#else
// Expands to nothing of the arguments, so the hook variables need not exist in builds without
// seams.
#define VORLITH_WINNER_SEAM(at, run_id) ((void)0)
#endif

std::string os_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Whether the SHA-256 of `bytes`, as 64 lower-case hex digits, is `sha256`.
// `verified`, when given, is known to have that digest: bytes equal to it
// have it too, and comparing them is much cheaper than hashing them.
bool has_digest(std::string_view bytes, const std::optional<std::string>& verified, std::string_view sha256) {
  if (verified && *verified == bytes) return true;
  return vorlith_core::sha256_hex(bytes) == sha256;
}

// Well below the heap's mapping threshold, so the piece's buffer is reused
// from one read to the next.
constexpr std::size_t kHeldPieceBytes = 256 * 1024;

// An open file's bytes, as read_artifact_bytes gives them, and whether they
// are those of a patch already held.
struct HeldRead {
  std::string bytes;
  bool same = false;
};

// The file's bytes from its position, never more than `limit`, read a piece
// at a time and held against `held`: while they match, nothing is gathered,
// and bytes that turn out equal to it are `held` itself given back, not a
// second patch-sized buffer mapped and filled. From the first difference
// on they are gathered whole.
std::expected<HeldRead, std::error_code> read_held_against(int fd, std::uint64_t limit, std::string held) {
  std::string piece;
  // Sized without filling it with zeros first. Only the first `got` bytes, which the read has just
  // written, are looked at.
  piece.resize_and_overwrite(kHeldPieceBytes, [](char*, std::size_t) { return kHeldPieceBytes; });
  // Counts the bytes that matched so far. It never passes the size of `held` or `limit`, which
  // keeps the substr calls in range and `limit - at` from wrapping around.
  std::size_t at = 0;
  for (;;) {
    // Once `limit` bytes have matched, this is 0 and the loop ends as it would at the end of the
    // file.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - at, kHeldPieceBytes));
    std::size_t got = 0;
    if (want > 0) {
      auto read = vorlith_platform::read_some(fd, std::span<char>(piece.data(), want));
      if (!read) return std::unexpected(read.error());
      got = *read;
    }
    // With 300,000 held bytes and full reads, pieces of 262,144 and 37,856 bytes match, then an
    // empty read finds `at` at 300,000 and `held` is handed back.
    if (got == 0 && at == held.size()) return HeldRead{std::move(held), true};
    const std::string_view fresh(piece.data(), got);
    // Covers three cases: a byte differs, the file ends before `held` does, or the file goes on
    // after it. In the last case substr comes back shorter than the piece and so compares unequal.
    if (got == 0 || std::string_view(held).substr(at, got) != fresh) {
      // The descriptor has already moved past the matching part, so that part is taken from
      // `held`, where it is known to be the same.
      HeldRead differing{held.substr(0, at), false};
      differing.bytes += fresh;
      // Nothing is left to read when the file has ended or the limit is reached; otherwise the
      // rest is read up to what remains of the limit.
      if (got == 0 || differing.bytes.size() >= limit) return differing;
      auto rest = vorlith_git::read_artifact_bytes(fd, limit - differing.bytes.size());
      if (!rest) return std::unexpected(rest.error());
      differing.bytes += *rest;
      return differing;
    }
    at += got;
  }
}

// Plain names only, once repeated separators and inner "." components are
// dropped; the first must be the artifact root.
bool is_plain_artifact_path(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return false;
  std::vector<std::string_view> names;
  std::size_t start = 0;
  bool first = true;
  // The comparison with <= gives a path with a trailing slash one last, empty name, which is
  // skipped. So validation-artifacts//a/./b.patch passes, while ./validation-artifacts/a and
  // validation-artifacts/../a do not.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto name = path.substr(start, end - start);
    if (name == "..") return false;
    if (name == "." && first) return false;
    // A system call would end the path at the NUL byte and so open a different name from the one
    // checked here.
    if (name.find('\0') != std::string_view::npos) return false;
    if (!name.empty() && name != ".") names.push_back(name);
    first = false;
    start = end + 1;
  }
  // The bare root passes too; resolve_validation_artifact turns it away later because it is not a
  // regular file.
  return !names.empty() && names.front() == kArtifactRoot;
}

// `inner` equals `outer` or lies below it, compared by whole components.
bool path_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    // Comparing components rather than text keeps /p/validation-artifacts-old from counting as
    // inside /p/validation-artifacts.
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::expected<vorlith_platform::UniqueFd, std::error_code> open_read(const std::string& path) {
  int fd = vorlith_platform::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return vorlith_platform::UniqueFd(fd);
}

// Creates each missing directory of `dir` owner-only.
std::expected<void, std::string> make_private_directories(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part.empty() || part == "/") continue;
    // An existing entry is accepted whatever it is and keeps its mode; the stat after the loop is
    // what proves that the full path is a directory.
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(os_text(errno));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_text(ENOTDIR));
  return {};
}

// The per-repository apply lock, held while the returned descriptor is open.
std::expected<vorlith_platform::UniqueFd, std::string> take_apply_lock(const fs::path& profile_dir,
                                                                       std::string_view common_dir) {
  // All runs that use this profile directory look for their locks in this one place.
  const fs::path dir = profile_dir / "supervised-artifacts" / "locks";
  if (auto made = make_private_directories(dir); !made)
    return std::unexpected(fmt::format("lock directory: {}", made.error()));
  // The digest turns a path of any length, slashes included, into one plain file name. The caller
  // passes the canonical common directory, so checkouts that share a repository also share the
  // lock.
  const fs::path file =
      dir / (vorlith_core::sha256_hex(vorlith_core::utf8::decode_lossy(common_dir)) + ".lock");
  // O_CLOEXEC matters beyond tidiness: a flock belongs to the open file description, so a git
  // process that inherited the descriptor could hold the lock after this one closed it. O_NOFOLLOW
  // refuses a symbolic link at the lock's name.
  int fd = vorlith_platform::retry_eintr(
      [&] { return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600); });
  if (fd < 0) return std::unexpected(fmt::format("lock file: {}", os_text(errno)));
  vorlith_platform::UniqueFd lock(fd);
  // Blocks until the current holder's descriptor is closed, which the kernel also does when that
  // process dies. An interrupted wait is started again.
  if (vorlith_platform::retry_eintr([&] { return ::flock(lock.get(), LOCK_EX); }) != 0)
    return std::unexpected(fmt::format("apply lock: {}", os_text(errno)));
  return lock;
}

std::expected<void, std::string> release(const SessionDb& db, std::string_view run_id) {
#if defined(VORLITH_TEST_SEAMS)
  if (const char* text = g_fail_release.load()) return std::unexpected(std::string(text));
#endif
  auto released = vorlith_supervisor::release_winner_patch_reservation(db, run_id);
  if (!released) return std::unexpected(released.error().display());
  return {};
}

// The artifact bytes and the checkout the apply acts on.
struct Prepared {
  std::string bytes;
  std::string repo_root;
  std::vector<std::string> changed_paths;
};

// Accepts an array of strings and nothing else: ["a.txt","b.txt"] gives two paths and [] gives
// none, while a single number among the strings refuses the whole list.
std::expected<std::vector<std::string>, std::string> parse_changed_files(std::string_view text) {
  nlohmann::json value;
  // The parser throws on malformed text; caught here, it becomes an ordinary refusal, so the
  // caller can still release the reservation.
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(fmt::format("invalid changed-file metadata: {}", error.what()));
  }
  if (!value.is_array()) return std::unexpected(std::string("invalid changed-file metadata: expected an array"));
  std::vector<std::string> paths;
  paths.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string())
      return std::unexpected(std::string("invalid changed-file metadata: expected an array of strings"));
    paths.push_back(item.get<std::string>());
  }
  return paths;
}

// Gathers and proves what the apply rests on without changing anything: the artifact's place, the
// changed-file list, the checkout's identity, and last the patch bytes.
std::expected<Prepared, std::string> prepare(const vorlith_supervisor::WinnerPatchSource& source,
                                             const std::optional<std::string>& verified_patch,
                                             const fs::path& profile_dir) {
  auto resolved = resolve_validation_artifact(profile_dir, source.artifact_path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  Prepared prepared;
  auto paths = parse_changed_files(source.changed_files_json);
  if (!paths) return std::unexpected(std::move(paths.error()));
  prepared.changed_paths = std::move(*paths);
  // One git run answers the usual checkout; any other falls back to asking
  // value by value, with the same result and messages.
  auto identity = vorlith_git::read_source_identity(source.source_cwd);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // HEAD must still be the commit the patch was made against. A later commit refuses the apply
  // even if the patch would still fit.
  if (identity->git_common_dir != source.git_common_dir || identity->head_oid != source.base_oid)
    return std::unexpected(std::string("source checkout identity or HEAD changed"));
  prepared.repo_root = std::move(identity->repo_root);

  auto artifact = vorlith_platform::canonical_path(*resolved);
  if (!artifact) return std::unexpected(fmt::format("invalid artifact: {}", artifact.error().message()));
  struct stat st{};
  if (::stat(artifact->c_str(), &st) != 0) return std::unexpected(fmt::format("cannot stat artifact: {}", os_text(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Checked before the file is opened, so an oversized artifact is not read at all.
  if (size >= kApplyArtifactLimit) return std::unexpected(std::string("supervised patch exceeded 4 MiB"));
  auto file = open_read(*artifact);
  if (!file) return std::unexpected(vorlith_git::artifact_read_error(file.error()));
  auto bytes = vorlith_git::read_artifact_bytes(file->get(), kApplyArtifactLimit);
  if (!bytes) return std::unexpected(vorlith_git::artifact_read_error(bytes.error()));
  // If stat reported 100 bytes and 130 were read, the file changed in between. The read may go one
  // byte past the bound, so growth from exactly the bound shows as well.
  if (bytes->size() != size) return std::unexpected(std::string("artifact changed while being read or exceeded 4 MiB"));
  if (!has_digest(*bytes, verified_patch, source.artifact_sha256))
    return std::unexpected(std::string("artifact SHA-256 mismatch"));
  prepared.bytes = std::move(*bytes);
  return prepared;
}

// Only decides, and leaves the work to apply_patch. Applied here means that the patch would go in,
// not that it has.
std::expected<vorlith_git::ApplyOutcome, std::string> decide(const Prepared& prepared,
                                                            const vorlith_git::GitSupervision& supervision) {
  if (prepared.bytes.empty()) return vorlith_git::ApplyOutcome::Empty;
  // Both attribute checks must pass before git apply runs, even as a trial.
  if (auto ok = vorlith_git::check_worktree_attributes(prepared.repo_root, prepared.changed_paths, prepared.bytes,
                                                       &supervision); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = vorlith_git::check_patched_attributes(prepared.repo_root, prepared.changed_paths, prepared.bytes,
                                                      &supervision);
      !ok)
    return std::unexpected(std::move(ok.error()));
  auto command = vorlith_git::hardened_command(prepared.repo_root);
  // With --check git tests the patch without touching files, and the dash makes it read the patch
  // from standard input, which is filled from the prepared bytes.
  command.arg("apply").arg("--check").arg("-");
  auto forward =
      vorlith_git::run_supervised(command, kCheckOutputCap, vorlith_git::GitInput(prepared.bytes), &supervision);
  // A run that could not be completed is returned as it is. Only a finished run with a non-zero
  // status leads on to the question whether the patch is already there.
  if (!forward) return std::unexpected(std::move(forward.error()));
  if (forward->status == 0) return vorlith_git::ApplyOutcome::Applied;
  // Applied before (by the user, or by an earlier try that stopped before
  // it was recorded) only when every file holds the patch's post-image.
  auto present =
      vorlith_git::patch_already_present(vorlith_git::hardened_command(prepared.repo_root), prepared.bytes, {}, &supervision);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return vorlith_git::ApplyOutcome::AlreadyApplied;
  // Git's output may contain file names that are not UTF-8, hence the lossy decoding for the
  // message.
  return std::unexpected(fmt::format("patch diverged: {}{}", vorlith_core::utf8::decode_lossy(forward->out),
                                     vorlith_core::utf8::decode_lossy(forward->err)));
}

}  // namespace

std::expected<std::string, std::string> resolve_validation_artifact(const fs::path& profile_dir,
                                                                    std::string_view stored_path) {
  // The text of the path is checked before the file system is asked, and the resolved path again
  // below, because a symbolic link under the root can lead elsewhere.
  if (!is_plain_artifact_path(stored_path))
    return std::unexpected(std::string("artifact is outside the Electron profile validation root"));
  // The root is resolved as well; otherwise a profile directory reached through a link would not
  // compare equal to the resolved artifact's leading components.
  auto root = vorlith_platform::canonical_path((profile_dir / kArtifactRoot).string());
  if (!root) return std::unexpected(fmt::format("invalid validation artifact root: {}", root.error().message()));
  auto artifact = vorlith_platform::canonical_path((profile_dir / fs::path(stored_path)).string());
  if (!artifact) return std::unexpected(fmt::format("invalid validation artifact: {}", artifact.error().message()));
  if (!path_inside(fs::path(*artifact), fs::path(*root)))
    return std::unexpected(std::string("artifact escaped the Electron profile validation root"));
  struct stat st{};
  // The path is already free of links, so lstat meets one only if it was put there since, and then
  // refuses it as not regular.
  if (::lstat(artifact->c_str(), &st) != 0)
    return std::unexpected(fmt::format("invalid validation artifact: {}", os_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("artifact is not a regular profile-owned file"));
  return std::move(*artifact);
}

std::string outside_symlinks_json(const std::vector<vorlith_git::OutsideLink>& links) {
  std::string out = "[";
  for (const auto& link : links) {
    // The text is longer than its opening bracket only after a first link, so no comma leads the
    // array. One link a to /x gives [{"path":"a","target":"/x"}], and no links give [].
    if (out.size() > 1) out += ',';
    out += "{\"path\":";
    vorlith_core::json::append_string(out, link.path);
    out += ",\"target\":";
    vorlith_core::json::append_string(out, link.target);
    out += '}';
  }
  out += ']';
  return out;
}

// Writes the object by hand with its keys in alphabetical order. The link list goes in as a JSON
// array, not as a quoted string, so it must already be valid JSON.
std::string patch_review_json(const PatchReview& review) {
  std::string out = "{\"artifact_sha256\":";
  vorlith_core::json::append_string(out, review.artifact_sha256);
  out += ",\"display_lossy\":";
  out += review.display_lossy ? "true" : "false";
  out += ",\"outside_symlinks\":";
  out += outside_symlinks_json(review.outside_symlinks);
  out += ",\"patch\":";
  vorlith_core::json::append_string(out, review.patch);
  out += '}';
  return out;
}

std::expected<PatchReview, std::string> load_patch_review(const SessionDb& db, std::string_view run_id,
                                                          std::string_view fork_id, const fs::path& profile_dir) {
  vorlith_supervisor::PatchReviewTarget target;
  // The stored patch, which the target's proof found to have the target's
  // digest: an artifact with the same bytes has that digest too.
  std::optional<std::string> verified;
  {
    // The connection stays locked for this block only, so reading and hashing the file does not
    // hold up other users of the database.
    auto locked = db.lock_connection();
    using Memo = vorlith_supervisor::ValidationSnapshotMemo;
    Memo memo(Memo::Reuse::WhilePublishedUnchanged, Memo::Patch::Keep);
    auto loaded = vorlith_supervisor::load_patch_review_target(locked.db(), run_id, fork_id, &memo);
    if (!loaded) return std::unexpected(loaded.error().display());
    target = std::move(*loaded);
    // May come back empty; the file is then hashed below instead of compared.
    verified = memo.take_verified_patch(target.artifact_sha256);
  }
  auto path = resolve_validation_artifact(profile_dir, target.artifact_path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto file = open_read(*path);
  if (!file) return std::unexpected(file.error().message());
  struct stat st{};
  // Asks the open descriptor rather than the path, so the size belongs to the very file that is
  // read next.
  if (::fstat(file->get(), &st) != 0) return std::unexpected(os_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kPatchDisplayBound)
    return std::unexpected(std::string("patch review artifact exceeds the display bound"));
  HeldRead read;
  if (verified) {
    // The limit is one byte over the bound, so a file that grew after the fstat is still caught by
    // the size check below.
    auto held = read_held_against(file->get(), kPatchDisplayBound + 1, std::move(*verified));
    if (!held) return std::unexpected(held.error().message());
    read = std::move(*held);
  } else {
    auto bytes = vorlith_git::read_artifact_bytes(file->get(), kPatchDisplayBound + 1);
    if (!bytes) return std::unexpected(bytes.error().message());
    read.bytes = std::move(*bytes);
  }
  file->reset();
  std::string& bytes = read.bytes;
  // `same` means the bytes equal a patch already proved to have the target's digest, so only other
  // bytes are hashed.
  if (bytes.size() > kPatchDisplayBound ||
      !(read.same || vorlith_core::sha256_hex(bytes) == target.artifact_sha256))
    return std::unexpected(std::string("patch review artifact failed integrity check"));
  PatchReview review;
  review.artifact_sha256 = std::move(target.artifact_sha256);
  // Validity and links are taken from the raw bytes before the next step may move them away. A
  // stray 0xFF byte makes the shown text lossy, while the digest still describes the raw patch.
  review.display_lossy = !vorlith_core::utf8::is_valid(bytes);
  review.outside_symlinks = vorlith_git::outside_links(bytes);
  review.patch = review.display_lossy ? vorlith_core::utf8::decode_lossy(bytes) : std::move(bytes);
  return review;
}

std::expected<vorlith_git::ApplyOutcome, std::string> apply_winner_patch(
    const SessionDb& db, std::string_view run_id, const fs::path& profile_dir,
    std::shared_ptr<const std::atomic<bool>> cancel) {
  auto stored_common_dir = vorlith_supervisor::load_winner_git_common_dir(db, run_id);
  if (!stored_common_dir)
    return std::unexpected(fmt::format("winner is not applyable: {}", stored_common_dir.error().display()));
  auto common_dir = vorlith_platform::canonical_path(*stored_common_dir);
  if (!common_dir) return std::unexpected(fmt::format("invalid git common directory: {}", common_dir.error().message()));
  // Held by this variable until the function returns, so the reservation, the apply and the final
  // mark all happen under it.
  auto lock = take_apply_lock(profile_dir, *common_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  VORLITH_WINNER_SEAM(g_inside_lock, run_id);

  auto reserved = vorlith_supervisor::reserve_winner_patch_application(db, run_id);
  if (!reserved) return std::unexpected(fmt::format("winner is not applyable: {}", reserved.error().display()));
  // A call that waited for the lock while another applied the same winner ends here, with nothing
  // to release.
  if (reserved->source.winner_patch_applied) return vorlith_git::ApplyOutcome::AlreadyApplied;
  VORLITH_WINNER_SEAM(g_after_reservation, run_id);

  // Every refusal before the checkout changes gives the reservation back.
  auto refuse = [&](std::string message) -> std::expected<vorlith_git::ApplyOutcome, std::string> {
    // If the release fails too, both messages are reported, since the reservation then remains
    // although nothing was applied.
    if (auto released = release(db, run_id); !released)
      return std::unexpected(fmt::format("{}; reservation release failed: {}", message, released.error()));
    return std::unexpected(std::move(message));
  };
  auto prepared = prepare(reserved->source, reserved->verified_patch, profile_dir);
  // Frees this copy of the patch before git runs; `prepared` has its own bytes.
  reserved->verified_patch.reset();
  if (!prepared) return refuse(std::move(prepared.error()));
  // The check holds its own share of the flag, so the flag lives as long as the supervision.
  // Without a flag nothing cancels the apply.
  auto supervision = vorlith_git::GitSupervision::start(
      [cancel] { return cancel && cancel->load(std::memory_order_relaxed); }, kNoDeadline);
  if (!supervision) return refuse(std::move(supervision.error()));
  auto outcome = decide(*prepared, *supervision);
  if (!outcome) return refuse(std::move(outcome.error()));

  // Empty and AlreadyApplied go to apply_patch as they stand. Only Applied is replaced by real
  // work, and the patch bytes are moved into it.
  vorlith_git::ApplyPlan plan = *outcome;
  if (*outcome == vorlith_git::ApplyOutcome::Applied)
    plan = vorlith_git::PatchApplication{prepared->repo_root, std::move(prepared->bytes)};
  auto applied = vorlith_git::apply_patch(plan, &*supervision);
  // No release from here on, because files may have been written. A later try that finds every
  // file in its final state gets AlreadyApplied from decide.
  if (!applied) return std::unexpected(std::move(applied.error()));
  VORLITH_WINNER_SEAM(g_after_apply, run_id);
  // The bytes applied (or found applied) were proved to have the source's
  // digest, which is the frozen snapshot's: the mark's proof of the stored
  // patch compares them rather than hashing it again.
  const auto* application = std::get_if<vorlith_git::PatchApplication>(&plan);
  // After the move above the bytes live in the plan; for the other outcomes they are still in
  // `prepared`. Picking the wrong one would offer a moved-from string as proof.
  const vorlith_supervisor::ProvedBytes proved{application ? application->patch : prepared->bytes,
                                               reserved->source.artifact_sha256};
  // Comes last, so that the database does not call a patch applied before the checkout has it.
  auto marked = vorlith_supervisor::mark_winner_patch_applied(db, run_id, std::nullopt, &proved);
  if (!marked) return std::unexpected(marked.error().display());
  return *applied;
}

#if defined(VORLITH_TEST_SEAMS)
void set_winner_apply_seams_for_tests(const WinnerApplySeams& seams) {
  g_inside_lock = seams.inside_lock;
  g_after_reservation = seams.after_reservation;
  g_after_apply = seams.after_apply;
  g_fail_release = seams.fail_release;
}
#endif

}  // namespace vorlith_supervised_runs
