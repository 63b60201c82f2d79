#include "vorlith_build/seams.hpp"
#include "vorlith_cloud_sandbox/cloud_chat.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "platform/path.hpp"
#include "platform/process.hpp"
#include "delivery_steps.hpp"
#include "private_temp_dir.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/patch_presence.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_cloud_sandbox::cloud_chat {
namespace {

namespace fs = std::filesystem;
using vorlith_core::utf8::trim_white_space;

// The check before an apply ends only when the command is cancelled; a
// deadline this far away is never reached.
constexpr auto kNoDeadline = std::chrono::hours(24 * 365 * 100);

constexpr std::string_view kProtectedBranches[] = {"main", "master", "release", "production"};

#ifdef VORLITH_TEST_SEAMS
std::mutex seam_mutex;
std::optional<std::int64_t> seam_unix_seconds;
std::function<void(const fs::path&)> seam_after_worktree_added;
std::function<void(const fs::path&)> seam_after_apply_checked;
#endif

std::int64_t unix_seconds_now() {
#ifdef VORLITH_TEST_SEAMS
  {
    std::lock_guard lock(seam_mutex);
    if (seam_unix_seconds) return *seam_unix_seconds;
  }
#endif
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void after_worktree_added([[maybe_unused]] const fs::path& worktree) {
#ifdef VORLITH_TEST_SEAMS
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(seam_mutex);
    hook = seam_after_worktree_added;
  }
  if (hook) hook(worktree);
  vorlith_persistence::session_db::test_seams::crash_point("cloud_delivery.after_worktree_added");
#endif
}

void after_apply_checked([[maybe_unused]] const fs::path& directory) {
#ifdef VORLITH_TEST_SEAMS
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(seam_mutex);
    hook = seam_after_apply_checked;
  }
  if (hook) hook(directory);
#endif
}

std::optional<std::string> given(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto trimmed = trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string path_text(const fs::path& path) { return vorlith_core::utf8::decode_lossy(path.native()); }

// The user's environment as it is, so their configuration, hooks, credential
// helpers and SSH settings apply; only git's terminal prompt is turned off,
// because nobody could answer it and it would hold the delivery for ever.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = ::environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("GIT_TERMINAL_PROMPT=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  return env;
}

// Input from the null device, both outputs read whole, no time limit: only
// the command's cancel flag ends a run early.
vorlith_platform::RunLimits tool_limits(const CancelFlag& cancel) {
  vorlith_platform::RunLimits limits;
  limits.timeout = std::chrono::milliseconds::max();
  limits.max_stdout = std::numeric_limits<std::size_t>::max();
  limits.max_stderr = std::numeric_limits<std::size_t>::max();
  limits.cancel = cancel.get();
  return limits;
}

// gh by bare name from PATH.
ToolRun run_tool(std::string_view program, std::vector<std::string> args, const fs::path& directory,
                 const CancelFlag& cancel) {
  vorlith_platform::ProcessSpec spec;
  spec.program = std::string(program);
  spec.search_path = true;
  spec.argv.reserve(args.size() + 1);
  spec.argv.emplace_back(program);
  spec.argv.insert(spec.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  spec.cwd = directory.string();
  spec.env = child_environment();
  return vorlith_platform::run_process(spec, tool_limits(cancel));
}

// Git as the user runs it, in the same environment.
ToolRun git(std::vector<std::string> args, const fs::path& directory, const CancelFlag& cancel) {
  auto command = vorlith_git::plain_command(directory.string());
  command.args = std::move(args);
  command.set_env("GIT_TERMINAL_PROMPT", "0");
  return vorlith_git::run_git_with_limits(command, tool_limits(cancel));
}

bool exited_zero(const ToolRun& run) { return run && !run->cancelled && run->status == 0; }

// Why a child that ran failed: its standard error, or for a child ended by
// the cancel flag, that it was cancelled.
std::string failure_text(const vorlith_platform::RunResult& run) {
  if (run.cancelled) return std::make_error_code(std::errc::operation_canceled).message();
  return std::string(trim_white_space(vorlith_core::utf8::decode_lossy(run.err)));
}

// "<what> failed: " with the start error or, when the child ran and failed,
// its failure text; none when it exited 0.
std::optional<std::string> step_failure(std::string_view what, const ToolRun& run) {
  if (!run) return fmt::format("{} failed: {}", what, run.error().message());
  if (run->cancelled || run->status != 0) return fmt::format("{} failed: {}", what, failure_text(*run));
  return std::nullopt;
}

std::expected<std::string, std::error_code> fresh_name(std::string_view pattern) {
  auto id = vorlith_core::uuid::new_v4();
  if (!id) return std::unexpected(id.error());
  return fmt::format(fmt::runtime(pattern), vorlith_core::uuid::format_hyphenated(*id));
}

std::expected<void, std::string> write_patch_file(const fs::path& path, std::string_view patch) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    return std::unexpected(fmt::format("write temp patch failed: {}",
                                       std::error_code(errno, std::generic_category()).message()));
  }
  out.write(patch.data(), static_cast<std::streamsize>(patch.size()));
  out.close();
  if (!out) return std::unexpected(std::string("write temp patch failed: write error"));
  return {};
}

std::string default_branch_name() {
  const std::int64_t seconds = unix_seconds_now();
  return fmt::format("vorlith/cloud-{}", seconds < 0 ? 0 : seconds % 1'000'000);
}

// Removes the worktree on every way out of the delivery once it was added.
class WorktreeGuard {
 public:
  explicit WorktreeGuard(DeliveryWorktree worktree) : worktree_(std::move(worktree)) {}
  WorktreeGuard(const WorktreeGuard&) = delete;
  WorktreeGuard& operator=(const WorktreeGuard&) = delete;
  ~WorktreeGuard() { release(); }
  void release() {
    if (!active_) return;
    active_ = false;
    remove_delivery_worktree(worktree_);
  }
  const fs::path& path() const { return worktree_.path; }

 private:
  DeliveryWorktree worktree_;
  bool active_ = true;
};

// The names of a patch's file headers, once each in order of first
// appearance, for one statistics pass. The names are copied back to back into
// one buffer and tested against an open-addressed table of their indices;
// the list of strings is made once, at its final size, at the end.
//
// The buffers are the thread's and keep their capacity between passes. Made
// afresh, a patch of thousands of files grows a table, a list and its copies
// each time, and the allocator hands those back to the system when they are
// freed: the first touches of the fresh pages then cost more than the rest
// of the pass. A pass that left them larger than kKeptBytes releases them,
// so one huge patch does not hold memory for the thread's lifetime.
class HeaderNames {
 public:
  HeaderNames() : scratch_(thread_scratch()) {
    scratch_.text.clear();
    scratch_.ends.clear();
    if (scratch_.slots.empty()) scratch_.slots.resize(64);
    std::fill(scratch_.slots.begin(), scratch_.slots.end(), Slot{});
  }
  ~HeaderNames() {
    const std::size_t bytes = scratch_.text.capacity() + scratch_.ends.capacity() * sizeof(std::size_t) +
                              scratch_.slots.capacity() * sizeof(Slot);
    if (bytes > kKeptBytes) scratch_ = Scratch{};
  }
  HeaderNames(const HeaderNames&) = delete;
  HeaderNames& operator=(const HeaderNames&) = delete;

  void add(std::string_view name) {
    auto& slots = scratch_.slots;
    auto& ends = scratch_.ends;
    if ((ends.size() + 1) * 4 > slots.size() * 3) grow();
    const std::uint32_t h = hash(name);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = slots[i];
      if (slot.index == 0) {
        slot = {h, static_cast<std::uint32_t>(ends.size() + 1)};
        scratch_.text.append(name);
        ends.push_back(scratch_.text.size());
        return;
      }
      if (slot.hash == h && this->name(slot.index - 1) == name) return;
    }
  }

  std::vector<std::string> strings() const {
    std::vector<std::string> out;
    out.reserve(scratch_.ends.size());
    for (std::size_t i = 0; i < scratch_.ends.size(); ++i) out.emplace_back(name(i));
    return out;
  }

 private:
  static constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

  // Small, so the table of a patch of thousands of files stays in the cache.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t index = 0;  // into the names, plus one; 0 is empty
  };

  struct Scratch {
    std::string text;               // the names, back to back
    std::vector<std::size_t> ends;  // where each name ends in `text`
    std::vector<Slot> slots;        // a power of two long
  };

  static Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
  }

  std::string_view name(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : scratch_.ends[i - 1];
    return std::string_view(scratch_.text).substr(begin, scratch_.ends[i] - begin);
  }

  // Eight bytes a step: a byte-wise hash was most of a header's cost. Each
  // step and the final mix are bijections of the state, so names of one
  // length that differ differ in all 64 bits before the table takes its part.
  static std::uint32_t hash(std::string_view text) {
    std::uint64_t h = text.size() * 0x9e3779b97f4a7c15ull;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      h = (h ^ word) * 0x9e3779b97f4a7c15ull;
      h ^= h >> 29;
    }
    std::uint64_t tail = 0;
    for (; i < text.size(); ++i) tail = (tail << 8) | static_cast<unsigned char>(text[i]);
    h ^= tail;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return static_cast<std::uint32_t>(h);
  }

  void grow() {
    std::vector<Slot> bigger(scratch_.slots.size() * 2);
    const std::size_t mask = bigger.size() - 1;
    for (const Slot& slot : scratch_.slots) {
      if (slot.index == 0) continue;
      std::size_t i = slot.hash & mask;
      while (bigger[i].index != 0) i = (i + 1) & mask;
      bigger[i] = slot;
    }
    scratch_.slots = std::move(bigger);
  }

  Scratch& scratch_;
};

}  // namespace

bool succeeded_with_output(const ToolRun& run) { return exited_zero(run) && !trimmed_stdout(*run).empty(); }

std::optional<std::string> successful_output(const ToolRun& run) {
  if (!exited_zero(run)) return std::nullopt;
  return trimmed_stdout(*run);
}

std::string trimmed_stdout(const vorlith_platform::RunResult& run) {
  return std::string(trim_white_space(vorlith_core::utf8::decode_lossy(run.out)));
}

std::optional<std::string> last_http_line(std::string_view text) {
  std::optional<std::string> last;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto trimmed = trim_white_space(line);
    if (trimmed.starts_with("http")) last = std::string(trimmed);
  }
  return last;
}

void remove_delivery_worktree(const DeliveryWorktree& worktree) {
  // Not bound to the cancel flag: it is the clean-up a cancelled delivery
  // still needs, and it never leaves the machine.
  (void)git({"worktree", "remove", "--force", path_text(worktree.path)}, worktree.repository, nullptr);
  std::error_code ignored;
  fs::remove_all(worktree.path, ignored);
}

namespace {

// Whether the tree holds the patch's post-image already, judged by the
// same git the apply runs as, building it with the apply's own options. A
// check that cannot finish (cancelled, git missing) proves nothing.
bool already_present(const fs::path& directory, std::string_view patch, const CancelFlag& cancel) {
  auto command = vorlith_git::plain_command(directory.string());
  command.set_env("GIT_TERMINAL_PROMPT", "0");
  auto supervision = vorlith_git::GitSupervision::start(
      [cancel] { return cancel && cancel->load(std::memory_order_acquire); }, kNoDeadline);
  if (!supervision) return false;
  const std::string_view options[] = {"--binary", "--whitespace=nowarn"};
  auto present = vorlith_git::patch_already_present(command, patch, options, &*supervision);
  return present && *present;
}

std::expected<LocalApply, std::string> apply_patch(const fs::path& directory, std::string_view patch,
                                                   const CancelFlag& cancel, const SharedCommitPoint& commit,
                                                   bool find_applied) {
  if (trim_white_space(patch).empty()) return LocalApply::Applied;
  auto private_dir = detail::PrivateTempDir::make("vorlith-apply-");
  if (!private_dir) return std::unexpected(fmt::format("write temp patch failed: {}", private_dir.error().message()));
  auto name = fresh_name("vorlith-apply-{}.patch");
  if (!name) return std::unexpected(fmt::format("write temp patch failed: {}", name.error().message()));
  const fs::path patch_path = private_dir->path() / *name;
  if (auto written = write_patch_file(patch_path, patch); !written) return std::unexpected(written.error());
  auto remove_patch = [&] {
    std::error_code ignored;
    fs::remove(patch_path, ignored);
    auto gone = std::move(*private_dir);
  };

  // git writes the files of a patch one after another, so an apply ended
  // part way through leaves some of them patched and the rest not. The
  // command's cancel may only end the check, which writes nothing; an apply
  // that has started runs to its end.
  const std::vector<std::string> apply_args = {"apply", "--binary", "--whitespace=nowarn", path_text(patch_path)};
  std::vector<std::string> check_args = apply_args;
  check_args.insert(check_args.begin() + 1, "--check");
  auto check = git(std::move(check_args), directory, cancel);
  if (!check) {
    remove_patch();
    return std::unexpected(fmt::format("git apply spawn failed: {}", check.error().message()));
  }
  if (!check->cancelled && check->status != 0 && find_applied && already_present(directory, patch, cancel)) {
    // Every file the patch changes holds what the patch makes of it:
    // delivered before, not a failure to deliver.
    remove_patch();
    return LocalApply::AlreadyApplied;
  }
  if (check->cancelled || check->status != 0) {
    remove_patch();
    return std::unexpected(fmt::format("git apply failed: {}", failure_text(*check)));
  }
  after_apply_checked(directory);
  if ((commit && !commit->enter()) || (cancel && cancel->load(std::memory_order_acquire))) {
    remove_patch();
    return std::unexpected(
        fmt::format("git apply failed: {}", std::make_error_code(std::errc::operation_canceled).message()));
  }
  auto run = git(apply_args, directory, nullptr);
  remove_patch();
  if (!run) return std::unexpected(fmt::format("git apply spawn failed: {}", run.error().message()));
  if (run->status != 0) return std::unexpected(fmt::format("git apply failed: {}", failure_text(*run)));
  return LocalApply::Applied;
}

}  // namespace

std::expected<void, std::string> apply_patch_locally(const fs::path& directory, std::string_view patch,
                                                     const CancelFlag& cancel) {
  auto applied = apply_patch(directory, patch, cancel, nullptr, false);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return {};
}

std::expected<LocalApply, std::string> apply_patch_locally_once(const fs::path& directory, std::string_view patch,
                                                                const CancelFlag& cancel,
                                                                const SharedCommitPoint& commit) {
  return apply_patch(directory, patch, cancel, commit, true);
}

PatchStats patch_changed_files(std::string_view patch) {
  PatchStats stats;
  HeaderNames seen;
  while (!patch.empty()) {
    const auto end = patch.find('\n');
    const std::string_view line = patch.substr(0, end);
    patch = end == std::string_view::npos ? std::string_view{} : patch.substr(end + 1);
    // Only the first characters decide, so a "\r" before the line end
    // matters only to a header's name, where trimming drops it.
    if (line.empty()) continue;
    switch (line[0]) {
      case '+':
        stats.added_lines += !(line.size() >= 3 && line[1] == '+' && line[2] == '+');
        break;
      case '-':
        stats.removed_lines += !(line.size() >= 3 && line[1] == '-' && line[2] == '-');
        break;
      case 'd': {
        if (!line.starts_with("diff --git ")) break;
        const std::string_view rest = line.substr(11);
        const auto at = rest.rfind(" b/");
        if (at == std::string_view::npos) break;
        std::string_view name = trim_white_space(rest.substr(at + 3));
        while (name.starts_with('"')) name.remove_prefix(1);
        while (name.ends_with('"')) name.remove_suffix(1);
        if (!name.empty()) seen.add(name);
        break;
      }
      default:
        break;
    }
  }
  stats.changed_files = seen.strings();
  return stats;
}

std::optional<std::string> head_commit(const fs::path& directory, const CancelFlag& cancel) {
  auto run = git({"rev-parse", "--verify", "HEAD"}, directory, cancel);
  if (!exited_zero(run)) return std::nullopt;
  auto oid = trimmed_stdout(*run);
  if (oid.empty()) return std::nullopt;
  return oid;
}

std::optional<std::string> review_url(std::string_view remote, std::string_view branch) {
  std::string_view address = trim_white_space(remote);
  while (address.ends_with('/')) address.remove_suffix(1);
  while (address.ends_with(".git")) address.remove_suffix(4);
  if (address.size() < 4) return std::nullopt;

  std::string_view host;
  std::string_view path;
  if (address.starts_with("git@")) {
    std::string_view rest = address.substr(4);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    path = rest.substr(colon + 1);
  } else {
    std::string_view rest;
    for (std::string_view prefix : {"https://", "http://", "ssh://git@"}) {
      if (address.starts_with(prefix)) {
        rest = address.substr(prefix.size());
        break;
      }
    }
    if (rest.data() == nullptr) return std::nullopt;
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    const auto at = authority.rfind('@');
    host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    path = rest.substr(slash + 1);
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  if (host.empty() || path.find('/') == std::string_view::npos) return std::nullopt;

  std::string escaped;
  escaped.reserve(branch.size());
  for (char c : branch) {
    if (c == '%') escaped += "%25";
    else if (c == '#') escaped += "%23";
    else escaped += c;
  }
  if (host.find("gitlab") != std::string_view::npos) {
    return fmt::format("https://{}/{}/-/merge_requests/new?merge_request[source_branch]={}", host, path, escaped);
  }
  return fmt::format("https://{}/{}/pull/new/{}", host, path, escaped);
}

std::expected<nlohmann::json, std::string> deliver_to_branch(const fs::path& repository,
                                                             const CloudSandboxDeliverPatchArgs& args,
                                                             const CancelFlag& cancel) {
  const std::string branch = given(args.branch_name).value_or(default_branch_name());
  if (std::find(std::begin(kProtectedBranches), std::end(kProtectedBranches), branch) != std::end(kProtectedBranches)) {
    return std::unexpected(fmt::format(
        "refusing to overwrite protected primary branch `{}`; choose a feature branch such as `vorlith/cloud-...`",
        branch));
  }

  auto check = git({"check-ref-format", "--branch", branch}, repository, cancel);
  if (!check) return std::unexpected(fmt::format("git check-ref-format failed: {}", check.error().message()));
  if (!exited_zero(check)) return std::unexpected(fmt::format("invalid git branch name `{}`", branch));

  std::optional<std::string> base;
  if (auto base_oid = given(args.base_oid)) {
    auto verify = git({"rev-parse", "--verify", fmt::format("{}^{{commit}}", *base_oid)}, repository, cancel);
    if (exited_zero(verify)) base = trimmed_stdout(*verify);
  }
  if (!base || base->empty()) base = head_commit(repository, cancel);
  if (!base) return std::unexpected(std::string("cwd is not a git repository with an initial commit"));

  auto worktree_name = fresh_name("vorlith-cloud-deliver-{}");
  std::error_code temp_error;
  const fs::path temp = fs::temp_directory_path(temp_error);
  if (!worktree_name) return std::unexpected(fmt::format("git worktree add failed: {}", worktree_name.error().message()));
  if (temp_error) return std::unexpected(fmt::format("git worktree add failed: {}", temp_error.message()));
  const fs::path worktree_path = temp / *worktree_name;
  auto add = git({"worktree", "add", "--detach", path_text(worktree_path), *base}, repository, cancel);
  if (auto failed = step_failure("git worktree add", add)) {
    // git may have made the directory, or even registered it, before it failed.
    if (add) remove_delivery_worktree({worktree_path, repository});
    return std::unexpected(*failed);
  }
  WorktreeGuard worktree({worktree_path, repository});
  after_worktree_added(worktree_path);

  if (auto applied = apply_patch_locally(worktree_path, args.patch, cancel); !applied) {
    return std::unexpected(applied.error());
  }
  if (auto failed = step_failure("git add", git({"add", "-A"}, worktree_path, cancel))) {
    return std::unexpected(*failed);
  }
  auto status = git({"status", "--porcelain"}, worktree_path, cancel);
  if (!status) return std::unexpected(fmt::format("git status failed: {}", status.error().message()));
  if (status->cancelled) return std::unexpected(fmt::format("git status failed: {}", failure_text(*status)));
  if (trimmed_stdout(*status).empty()) {
    return std::unexpected(std::string("patch produced no file changes relative to base commit"));
  }

  const std::string message = given(args.commit_message).value_or(std::string(kDefaultCommitMessage));
  std::vector<std::string> commit_args;
  if (!succeeded_with_output(git({"config", "--get", "user.email"}, worktree_path, cancel))) {
    commit_args = {"-c", fmt::format("user.name={}", kFallbackCommitName), "-c",
                   fmt::format("user.email={}", kFallbackCommitEmail)};
  }
  commit_args.insert(commit_args.end(), {"commit", "-m", message});
  if (auto failed = step_failure("git commit", git(std::move(commit_args), worktree_path, cancel))) {
    return std::unexpected(*failed);
  }
  auto commit_id = git({"rev-parse", "HEAD"}, worktree_path, cancel);
  if (!commit_id) return std::unexpected(fmt::format("git rev-parse HEAD failed: {}", commit_id.error().message()));
  if (commit_id->cancelled) return std::unexpected(fmt::format("git rev-parse HEAD failed: {}", failure_text(*commit_id)));
  const std::string commit_oid = trimmed_stdout(*commit_id);

  // No expected old value: a branch of this name is moved to the delivery.
  if (auto failed = step_failure("git update-ref",
                                 git({"update-ref", fmt::format("refs/heads/{}", branch), commit_oid}, repository, cancel))) {
    return std::unexpected(*failed);
  }
  worktree.release();

  auto push = git({"push", "-u", "origin", fmt::format("refs/heads/{0}:refs/heads/{0}", branch)}, repository, cancel);
  if (!push) return std::unexpected(fmt::format("git push failed: {}", push.error().message()));
  if (push->cancelled || push->status != 0) {
    return std::unexpected(fmt::format("git push origin `{}` failed: {}", branch, failure_text(*push)));
  }

  std::optional<std::string> review;
  if (auto remote = successful_output(git({"remote", "get-url", "origin"}, repository, cancel))) {
    review = review_url(*remote, branch);
  }

  bool used_gh = false;
  std::optional<std::string> pr_url = review;
  if (args.mode == "create_pr") {
    const std::string title = given(args.pr_title).value_or(message);
    const std::string body = given(args.pr_body).value_or(std::string(kDefaultPullRequestBody));
    auto gh = run_tool("gh", {"pr", "create", "--head", branch, "--title", title, "--body", body}, repository, cancel);
    if (exited_zero(gh)) {
      used_gh = true;
      if (auto line = last_http_line(vorlith_core::utf8::decode_lossy(gh->out))) pr_url = std::move(line);
    }
  }

  nlohmann::json result = nlohmann::json::object();
  result["branchName"] = branch;
  result["commitOid"] = commit_oid;
  result["mode"] = args.mode;
  result["prUrl"] = pr_url ? nlohmann::json(*pr_url) : nlohmann::json(nullptr);
  result["pushed"] = true;
  result["usedGhCli"] = used_gh;
  return result;
}

std::expected<nlohmann::json, std::string> deliver_patch_task(const CloudSandboxDeliverPatchArgs& args,
                                                              const CancelFlag& cancel,
                                                              const SharedCommitPoint& commit) {
  if (trim_white_space(args.patch).empty()) return std::unexpected(std::string("patch is empty; nothing to deliver"));
  const std::string_view cwd = trim_white_space(args.cwd);
  if (cwd.empty() || !cwd.starts_with('/')) {
    return std::unexpected(std::string("cwd must be an absolute workspace path"));
  }
  auto canonical = vorlith_platform::canonical_path(cwd);
  if (!canonical) return std::unexpected(fmt::format("workspace directory unavailable: {}", canonical.error().message()));
  const fs::path repository(*canonical);

  if (args.mode == "apply_local") {
    auto applied = apply_patch_locally_once(repository, args.patch, cancel, commit);
    if (!applied) return std::unexpected(std::move(applied.error()));
    nlohmann::json result = nlohmann::json::object();
    if (*applied == LocalApply::AlreadyApplied) result["alreadyApplied"] = true;
    result["applied"] = true;
    result["changedFiles"] = patch_changed_files(args.patch).changed_files;
    result["mode"] = "apply_local";
    return result;
  }
  if (args.mode == "push_branch" || args.mode == "create_pr") return deliver_to_branch(repository, args, cancel);
  return std::unexpected(fmt::format("unsupported delivery mode: {}", args.mode));
}

void emit_cloud_chat_event(const vorlith_core::SharedEventSink& sink, const nlohmann::json& value) {
  if (!sink) return;
  sink->emit("cloud-chat-event", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

#ifdef VORLITH_TEST_SEAMS
void test_seams::set_delivery_unix_seconds(std::optional<std::int64_t> seconds) {
  std::lock_guard lock(seam_mutex);
  seam_unix_seconds = seconds;
}
void test_seams::set_after_worktree_added(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(seam_mutex);
  seam_after_worktree_added = std::move(hook);
}
void test_seams::set_after_apply_checked(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(seam_mutex);
  seam_after_apply_checked = std::move(hook);
}
#endif

}  // namespace vorlith_cloud_sandbox::cloud_chat
