/*
 * Runs one pinned git executable for a registered workspace, either to read its status or to
 * commit, push, pull or create a branch. Both routes recheck the repository first and end in
 * run_safe_git, which rechecks the executable, starts it in its own process group and collects its
 * output within a cap, a deadline and a cancel flag. The status route screens the repository's
 * configuration before the first git process starts, then parses the porcelain output into a
 * hashed snapshot. Mutations validate their text first and turn git's exit into a completed or
 * did-not-complete answer.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_git/host_git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "platform/pipe_write.hpp"
#include "platform/process.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/unicode_text.hpp"

namespace vorlith_git::host_git {
namespace {

namespace profile = vorlith_persistence::profile;
using namespace std::chrono_literals;

// Used three times over in run_safe_git: for outputs to end after git is reaped, for git to die
// after a deadline kill, and for the last wait before it is let go.
constexpr auto kGrace = 100ms;
// The longest sleep between two looks at the cancel flag and the deadline, which no descriptor
// announces; a cancel is therefore noticed within about 5 ms.
constexpr auto kSlice = 5ms;
constexpr std::size_t kChunk = 4'096;
// Counted in bytes, not characters: 2,048 two-byte UTF-8 characters fill it.
constexpr std::size_t kMessageMaxBytes = 4'096;

// True for NUL, tab, newline and the other bytes below 0x20, and for DEL. Bytes of 0x80 and above
// pass, so UTF-8 text is accepted.
bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the UTF-8 byte 0xC3 would compare as -61 and count as a control byte
    // without this cast.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// The pinned file, looked at again without following links.
std::optional<SafeGitError> recheck_executable(const SafeGit& git) {
  struct stat st {};
  // lstat reports a symbolic link itself, so a link put in place of the file fails the
  // regular-file test below instead of being followed.
  if (::lstat(git.executable.c_str(), &st) != 0) return SafeGitError::ExecutableChanged;
  // One execute bit for owner, group or others is enough: 0755 passes, while 0644 & 0111 is 0 and
  // fails.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return SafeGitError::ExecutableUnusable;
  // Both tests are needed: the identity catches another file at the same path, the stamp a change
  // to the same file.
  if (!vorlith_platform::FileIdentity::of(st).same_object(git.identity) || SafeGitStamp::of(st) != git.stamp)
    return SafeGitError::ExecutableChanged;
  return std::nullopt;
}

// Builds the child's environment from the pinned entries in git.environment plus fixed ones; this
// process's own variables are not consulted.
std::vector<std::string> git_environment(const SafeGit& git, bool isolate_config) {
  std::vector<std::string> env;
  for (const auto& [name, value] : git.environment) env.push_back(name + "=" + value);
  // Nothing may stop to ask: no terminal prompt, credential dialog,
  // password helper or interactive ssh.
  env.insert(env.end(), {"GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never", "GIT_ASKPASS=/usr/bin/false",
                         "SSH_ASKPASS_REQUIRE=never", "GIT_SSH_COMMAND=/usr/bin/ssh -oBatchMode=yes"});
  // Readings ask for this, mutations don't. It shuts out system and user configuration, leaving
  // the repository's own, and keeps status from taking the index lock just to refresh the index.
  if (isolate_config)
    env.insert(env.end(), {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "XDG_CONFIG_HOME=/var/empty",
                           "GIT_OPTIONAL_LOCKS=0"});
  return env;
}

// One output stream of git, collected up to the cap.
struct Stream {
  // Borrowed from the ChildProcess, which has to outlive the stream.
  vorlith_platform::UniqueFd* fd;
  std::string bytes;
  // Set only by a read of zero bytes. A read error leaves it false, so such a stream ends through
  // the grace period in run_safe_git.
  bool eof = false;

  // Reads until the pipe would block or ends. A chunk past the cap is
  // dropped and marks the run; once past it, one chunk a turn is enough,
  // since the group is about to be killed.
  void drain(std::optional<SafeGitError>& marked) {
    std::array<char, kChunk> chunk;
    while (!eof) {
      ssize_t got = ::read(fd->get(), chunk.data(), chunk.size());
      if (got > 0) {
        auto n = static_cast<std::size_t>(got);
        // Tested before appending, so bytes never grows beyond kOutputCap; output of exactly that
        // size is still accepted.
        if (bytes.size() + n > kOutputCap) {
          marked = SafeGitError::OutputLimit;
          return;
        }
        bytes.append(chunk.data(), n);
        continue;
      }
      if (got == 0) {
        eof = true;
        return;
      }
      if (errno == EINTR) continue;
      // An empty pipe is the normal way out of this loop and leaves the mark alone. It depends on
      // the descriptor being non-blocking; otherwise the read would hang and the deadline would go
      // unchecked.
      if (errno != EAGAIN && errno != EWOULDBLOCK) marked = SafeGitError::Failed;
      return;
    }
  }
};

}  // namespace

// The switch has no default, so compilers can warn when an enumerator is added without a name. The
// last return serves values outside the enumeration.
std::string_view error_name(SafeGitError error) {
  switch (error) {
    case SafeGitError::ExecutableUnusable: return "ExecutableUnusable";
    case SafeGitError::ExecutableChanged: return "ExecutableChanged";
    case SafeGitError::RepositoryRejected: return "RepositoryRejected";
    case SafeGitError::InvalidInput: return "InvalidInput";
    case SafeGitError::DeadlineReached: return "DeadlineReached";
    case SafeGitError::OutputLimit: return "OutputLimit";
    case SafeGitError::Failed: return "Failed";
  }
  return "Failed";
}

// Returns output only for a run that ended with no error marked; a non-zero exit still counts as
// output, and judging it is left to the caller. One loop drains both pipes, looks for the exit,
// enforces cancel and deadline, then sleeps in poll. The first mark leads to a kill of the group,
// and the loop goes on until git is reaped and its pipes end or the grace runs out.
std::expected<SafeGitOutput, SafeGitError> run_safe_git(const SafeGit& git, int cwd_fd,
                                                        std::span<const std::string> args, Clock::time_point deadline,
                                                        const std::atomic<bool>& cancel, bool isolate_config) {
  if (auto changed = recheck_executable(git)) return std::unexpected(*changed);
  // A cancel and a passed deadline give the same error, here and in the loop.
  if (cancel.load(std::memory_order_acquire) || Clock::now() >= deadline)
    return std::unexpected(SafeGitError::DeadlineReached);

  vorlith_platform::ProcessSpec spec;
  spec.program = git.executable;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(git.executable);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = git_environment(git, isolate_config);
  // The directory is passed as an open descriptor, so renaming its path meanwhile cannot send git
  // elsewhere.
  spec.cwd_fd = cwd_fd;
  // Gives git a group of its own, so that killing the group reaches its helpers but not this
  // process.
  spec.new_process_group = true;
  auto started = vorlith_platform::spawn_process(spec, {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Pipe,
                                                        vorlith_platform::Stdio::Pipe});
  if (!started || started->pid() <= 0) return std::unexpected(SafeGitError::ExecutableUnusable);
  vorlith_platform::ChildProcess child = std::move(*started);
  if (!child.stdout_fd() || !child.stderr_fd() || vorlith_platform::set_nonblocking(child.stdout_fd().get()) ||
      vorlith_platform::set_nonblocking(child.stderr_fd().get()))
    return std::unexpected(SafeGitError::ExecutableUnusable);  // the child's owner kills and reaps it

  // Readable once git exits, so an exit is seen at once instead of at the
  // next slice.
  vorlith_platform::UniqueFd exited_fd = child.exit_descriptor();
  Stream out{&child.stdout_fd(), {}};
  Stream err{&child.stderr_fd(), {}};
  std::optional<SafeGitError> marked;
  std::optional<Clock::time_point> grace;
  bool reaped = false;
  bool killed = false;
  int status = 0;
  auto kill_group = [&] {
    (void)child.kill(SIGKILL);
    killed = true;
  };

  for (;;) {
    // Drained before the exit is looked at and again on the next turn, so what git wrote just
    // before exiting is still collected. Reading both pipes each turn also keeps git from blocking
    // on a full one while the other is awaited.
    out.drain(marked);
    err.drain(marked);
    // An exit alone is not enough: the pipes may still hold data, or a helper may still have them
    // open.
    if (reaped && out.eof && err.eof) break;
    if (!reaped) {
      auto has_exited = child.check_exited();
      if (!has_exited) {
        marked = SafeGitError::Failed;
        break;
      }
      if (*has_exited) {
        // Whatever git left behind in its group goes with it.
        kill_group();
        auto raw = child.reap_raw();
        if (!raw) {
          marked = SafeGitError::Failed;
          break;
        }
        // The raw wait status, not an exit code. It is 0 only for a normal exit with code 0, which
        // is what the callers test for.
        status = *raw;
        reaped = true;
        exited_fd.reset();
        // Replaces a grace already started by a deadline kill, so the pipes get the full 100 ms
        // counted from the reap.
        grace = Clock::now() + kGrace;
      } else if (!marked) {
        // Looked at only while git runs and nothing is marked, so a finished git is not turned
        // into a timeout and an earlier error is kept.
        if (cancel.load(std::memory_order_acquire) || Clock::now() >= deadline) {
          kill_group();
          marked = SafeGitError::DeadlineReached;
          grace = Clock::now() + kGrace;
        }
      } else if (!killed) {
        // Reached when a drain marked the run, for example at the output limit. No grace starts
        // here; it starts once the exit is seen.
        kill_group();
      }
    }
    auto now = Clock::now();
    if (grace && now >= *grace) break;

    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    // Streams at their end are left out, since a closed pipe reports a hang-up at once and would
    // make poll return without waiting.
    if (!out.eof) fds[count++] = {out.fd->get(), POLLIN, 0};
    if (!err.eof) fds[count++] = {err.fd->get(), POLLIN, 0};
    if (exited_fd) fds[count++] = {exited_fd.get(), POLLIN, 0};
    std::chrono::milliseconds wait = kSlice;
    // Rounded up so that a remainder below a millisecond does not become a zero wait that spins:
    // 2.3 ms left waits 3 ms, 40 ms left waits one slice of 5 ms.
    if (grace) wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*grace - now), 0ms, kSlice);
    if (count == 0) {
      // Reaped with both streams at their end: done, without waiting a slice.
      if (reaped) continue;
      std::this_thread::sleep_for(wait);
    } else {
      (void)::poll(fds.data(), count, static_cast<int>(wait.count()));
    }
  }

  // Gets here when the grace after a deadline kill ran out before git's exit was seen. It has one
  // more bounded wait to be reaped; after a failed wait there is no point in asking again.
  if (!reaped && !(marked == SafeGitError::Failed)) {
    auto until = Clock::now() + kGrace;
    for (;;) {
      auto has_exited = child.check_exited();
      if (!has_exited) {
        marked = SafeGitError::Failed;
        break;
      }
      if (*has_exited) {
        auto raw = child.reap_raw();
        if (!raw) {
          marked = SafeGitError::Failed;
          break;
        }
        status = *raw;
        reaped = true;
        break;
      }
      if (Clock::now() >= until) {
        marked = SafeGitError::DeadlineReached;
        break;
      }
      std::this_thread::sleep_for(kSlice);
    }
  }
  if (!reaped) {
    // Not waited for without bound: killed once more and let go.
    (void)child.kill(SIGKILL);
    child.disown();
  }
  // A mark outweighs everything collected: even a run that exited with 0 gives no partial output.
  if (marked) return std::unexpected(*marked);
  return SafeGitOutput{std::move(out.bytes), std::move(err.bytes), status};
}

// ------------------------------------------------------------ status

GitStatusSnapshot GitStatusSnapshot::not_a_repository() {
  // The hash is computed here as well, so folders without a repository all share one comparable
  // state.
  GitStatusSnapshot s;
  s.state_hash = snapshot_state_hash(s);
  return s;
}

nlohmann::json GitStatusSnapshot::to_json() const {
  return nlohmann::json{{"branch", branch},       {"changedCount", changed_count}, {"deletions", deletions},
                        {"hasStaged", has_staged}, {"insertions", insertions},      {"isRepo", is_repo},
                        {"stateHash", state_hash}};
}

// Hashes the fields in a fixed byte layout, 28 bytes plus the branch name; state_hash itself is
// left out. Reordering or resizing a field changes every hash.
std::string snapshot_state_hash(const GitStatusSnapshot& s) {
  std::string input;
  auto u64 = [&](std::uint64_t v) {
    // Always eight bytes, lowest first, whatever the machine's byte order: 258 becomes 02 01
    // followed by six zeros.
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  input.push_back(s.is_repo ? '1' : '0');
  input.push_back('\0');
  input += s.branch;
  // Ends the variable-length name, so its last bytes cannot be mistaken for the count. A parsed
  // branch contains no NUL because parse_branch_header refuses control bytes.
  input.push_back('\0');
  u64(s.changed_count);
  input.push_back(s.has_staged ? '\1' : '\0');
  u64(s.insertions);
  u64(s.deletions);
  return vorlith_core::sha256_hex(input);
}

// Screens line by line for settings that could start a program or pull in another file, and
// rejects the whole configuration at the first hit. Empty input passes.
std::expected<void, SafeGitError> check_repository_config(std::string_view bytes) {
  if (bytes.size() > kConfigFileLimit) return std::unexpected(SafeGitError::OutputLimit);
  if (!vorlith_core::utf8::is_valid(bytes)) return std::unexpected(SafeGitError::RepositoryRejected);
  vorlith_persistence::unicode_text::LowerCaser lower;
  std::string squeezed;
  for (std::size_t pos = 0;;) {
    auto end = bytes.find('\n', pos);
    std::string_view line = bytes.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Spacing cannot hide a setting: git reads "[ Filter "x" ]" as a
    // filter section and "fsMonitor = x" as its key.
    squeezed.clear();
    for (char c : line)
      if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') squeezed.push_back(c);
    const std::string& norm = lower(squeezed);
    // Blank lines and whole-line comments are skipped, so a commented-out setting does not reject
    // the repository.
    if (!norm.empty() && norm[0] != '#' && norm[0] != ';') {
      std::string_view n(norm);
      auto quoted_or_dotted = [&](std::string_view head) {
        // The character after the name must be a quote or a dot: [filter"x"] and [filter.x] match,
        // while [filters] does not. The size test keeps the index in range.
        return n.starts_with(head) && n.size() > head.size() && (n[head.size()] == '"' || n[head.size()] == '.');
      };
      bool forbidden_section = quoted_or_dotted("[filter") || quoted_or_dotted("[diff") || n.starts_with("[include]") ||
                               (n.starts_with("[includeif") && n.size() > 10 && n[10] == '"');
      // Without an equals sign the key is the whole line, which covers settings written as a bare
      // name. A header on the same line stays in the key, so [core]fsmonitor=x is still found by
      // the substring search.
      std::string_view key = n.substr(0, n.find('='));
      if (forbidden_section || key.find("fsmonitor") != std::string_view::npos ||
          key.find("hookspath") != std::string_view::npos || key.ends_with(".textconv") ||
          key.ends_with(".external") || key.ends_with(".command"))
        return std::unexpected(SafeGitError::RepositoryRejected);
    }
    // Tested after the line was screened, so a last line without a newline is checked too.
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return {};
}

// Takes the local branch out of the first status line: "## main...origin/main [ahead 1]" gives
// "main", and "## No commits yet on main" gives the same.
std::expected<std::string, SafeGitError> parse_branch_header(std::string_view line) {
  if (!line.starts_with("## ")) return std::unexpected(SafeGitError::Failed);
  std::string_view rest = line.substr(3);
  for (std::string_view prefix : {std::string_view("No commits yet on "), std::string_view("Initial commit on ")}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  // Git forbids two dots in a row within a branch name, so the first "..." can only begin the
  // upstream part.
  rest = rest.substr(0, rest.find("..."));
  // A detached checkout has no branch and is reported as HEAD.
  if (rest == "HEAD (no branch)") rest = "HEAD";
  if (rest.empty() || rest.size() > kBranchMaxBytes || has_control_byte(rest))
    return std::unexpected(SafeGitError::InvalidInput);
  return std::string(rest);
}

namespace {

// Reads one configuration file of the repository and screens it; a missing
// file passes.
std::expected<void, SafeGitError> screen_config(int directory_fd, std::string_view name) {
  // Three results are told apart: an error, no such file, and the file's contents. Only an
  // oversized file is reported as OutputLimit, the same answer check_repository_config gives for
  // too many bytes.
  auto file = profile::read_git_metadata_file(directory_fd, name);
  if (!file) {
    if (file.error().kind == profile::WorkspaceAuthorityError::Kind::FileTooLarge)
      return std::unexpected(SafeGitError::OutputLimit);
    return std::unexpected(SafeGitError::RepositoryRejected);
  }
  if (!*file) return {};
  return check_repository_config((*file)->bytes);
}

// The settings that keep the repository's own programs out of a reading.
// Only the top repository's configuration is screened, so git must never
// step into a submodule: a git run there would obey the submodule's own
// configuration (its filters, monitor, includes), which nothing screened.
const std::vector<std::string>& read_settings() {
  static const std::vector<std::string> settings{"-c", "core.fsmonitor=false",
                                                 "-c", "core.hooksPath=/dev/null",
                                                 "-c", "diff.external=",
                                                 "-c", "core.pager=cat",
                                                 "-c", "color.ui=false",
                                                 "-c", "submodule.recurse=false",
                                                 "-c", "status.submoduleSummary=false"};
  return settings;
}

// Joins the arguments in the order git requires: the -c settings and --no-pager are global options
// and must stand before the subcommand, which is the first item of tail.
std::vector<std::string> read_command(std::initializer_list<std::string> extra, std::initializer_list<std::string> tail) {
  std::vector<std::string> args = read_settings();
  args.insert(args.end(), extra);
  args.emplace_back("--no-pager");
  args.insert(args.end(), tail);
  return args;
}

}  // namespace

// Screening must finish before the first git run, because git reads the repository's configuration
// as it starts. Both runs share one deadline, so a slow probe leaves less time for the status.
std::expected<GitStatusSnapshot, SafeGitError> inspect_status(const SafeGit& git,
                                                              const profile::RegisteredGitWorkspace& workspace,
                                                              Clock::time_point deadline,
                                                              const std::atomic<bool>& cancel) {
  auto repository = profile::recheck_git_repository(workspace);
  if (!repository) return std::unexpected(SafeGitError::RepositoryRejected);
  if (!repository->git_dir) return GitStatusSnapshot::not_a_repository();
  if (repository->common_dir)
    if (auto screened = screen_config(repository->common_dir.get(), "config"); !screened)
      return std::unexpected(screened.error());
  if (auto screened = screen_config(repository->git_dir.get(), "config.worktree"); !screened)
    return std::unexpected(screened.error());

  // Borrowed from repository, which has to stay alive until the last run.
  const int cwd = repository->granted_folder.get();
  static const auto inside = read_command({}, {"rev-parse", "--is-inside-work-tree"});
  auto probe = run_safe_git(git, cwd, inside, deadline, cancel, true);
  if (!probe) return std::unexpected(probe.error());
  // Git refusing or answering "false", as it does inside a bare repository, means there is no work
  // tree to report and is not an error.
  if (probe->status != 0 || probe->out != "true\n") return GitStatusSnapshot::not_a_repository();

  // "dirty" still reports a submodule whose checked-out commit moved (read
  // from its HEAD, no process started there) but never asks the
  // submodule's own status, which is a git run inside it.
  static const auto status_args =
      read_command({"-c", "core.quotepath=true"}, {"status", "--porcelain=v1", "--branch", "--untracked-files=all",
                                                   "--ignore-submodules=dirty"});
  auto status = run_safe_git(git, cwd, status_args, deadline, cancel, true);
  if (!status) return std::unexpected(status.error());
  if (status->status != 0 || !vorlith_core::utf8::is_valid(status->out))
    return std::unexpected(SafeGitError::Failed);

  GitStatusSnapshot snapshot;
  snapshot.is_repo = true;
  std::string_view rest = status->out;
  bool first = true;
  // Splitting at newlines is sound because this porcelain format quotes a path that contains one,
  // so each entry keeps to one line.
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // With --branch the header comes before the entries; it is consumed here and not counted as a
    // change.
    if (first) {
      auto branch = parse_branch_header(line);
      if (!branch) return std::unexpected(branch.error());
      snapshot.branch = std::move(*branch);
      first = false;
      continue;
    }
    if (line.size() < 2) return std::unexpected(SafeGitError::Failed);
    // Tested before counting, so exactly kStatusEntryLimit entries are accepted and the next one
    // fails the whole reading.
    if (snapshot.changed_count == kStatusEntryLimit) return std::unexpected(SafeGitError::OutputLimit);
    ++snapshot.changed_count;
    if (line[0] != ' ' && line[0] != '?') snapshot.has_staged = true;
  }
  // Output without a header is a failure, not a repository free of changes.
  if (first) return std::unexpected(SafeGitError::Failed);
  snapshot.state_hash = snapshot_state_hash(snapshot);
  return snapshot;
}

// ------------------------------------------------------------ mutations

bool valid_commit_message(std::string_view message) {
  // Refusing control bytes also refuses newlines, so a message is a single line.
  return !message.empty() && message.size() <= kMessageMaxBytes && !has_control_byte(message);
}

bool valid_branch_request(std::string_view branch) {
  // A leading dash is refused because git could read the name as an option. The emptiness test
  // must come first, as branch[0] relies on it.
  return !branch.empty() && branch.size() <= kBranchMaxBytes && branch[0] != '-' && !has_control_byte(branch);
}

namespace {

// The views point at string literals, so they stay valid in an outcome that outlives the call.
struct Texts {
  std::string_view done, not_done;
};

// One overload for each kind of mutation; a new alternative without its own overload does not
// compile.
Texts texts_of(const GitMutation& mutation) {
  struct {
    Texts operator()(const GitCommit&) const { return {"Commit completed.", "Commit did not complete."}; }
    Texts operator()(const GitPush&) const { return {"Push completed.", "Push did not complete."}; }
    Texts operator()(const GitPull&) const { return {"Pull completed.", "Pull did not complete."}; }
    Texts operator()(const GitCreateBranch&) const { return {"Branch created.", "Branch creation did not complete."}; }
  } visitor;
  return std::visit(visitor, mutation);
}

}  // namespace

// Invalid text is refused before the repository is touched. All git runs of a mutation share the
// one deadline.
std::expected<GitMutationOutcome, SafeGitError> run_git_mutation(const SafeGit& git,
                                                                 const profile::RegisteredGitWorkspace& workspace,
                                                                 const GitMutation& mutation,
                                                                 Clock::time_point deadline,
                                                                 const std::atomic<bool>& cancel) {
  const Texts texts = texts_of(mutation);
  if (const auto* commit = std::get_if<GitCommit>(&mutation); commit && !valid_commit_message(commit->message))
    return std::unexpected(SafeGitError::InvalidInput);
  if (const auto* branch = std::get_if<GitCreateBranch>(&mutation); branch && !valid_branch_request(branch->branch))
    return std::unexpected(SafeGitError::InvalidInput);

  auto repository = profile::recheck_git_repository(workspace);
  if (!repository) return std::unexpected(SafeGitError::RepositoryRejected);
  const GitMutationOutcome failed{false, texts.not_done};
  if (!repository->git_dir) return failed;
  const int cwd = repository->granted_folder.get();
  // Passes false for isolate_config, so the user's own settings, such as the commit identity,
  // apply.
  auto run = [&](std::vector<std::string> args) { return run_safe_git(git, cwd, args, deadline, cancel, false); };

  // A run that failed, or git refusing, is the method's did-not-complete
  // answer; every other kind of failure is an error.
  auto outcome_of = [&](const std::expected<SafeGitOutput, SafeGitError>& ran)
      -> std::expected<GitMutationOutcome, SafeGitError> {
    if (!ran && ran.error() != SafeGitError::Failed) return std::unexpected(ran.error());
    if (!ran || ran->status != 0) return failed;
    return GitMutationOutcome{true, texts.done};
  };
  if (const auto* commit = std::get_if<GitCommit>(&mutation)) {
    // Stages changes and deletions of tracked files only; a new file that nobody staged stays out
    // of the commit.
    auto added = run({"add", "-u", "--"});
    if (!added || added->status != 0) {
      auto outcome = outcome_of(added);
      if (!outcome) return outcome;
      return failed;
    }
#ifdef VORLITH_TEST_SEAMS
    // A host killed between the two steps, as a crash would leave it.
    if (const char* stop = std::getenv("VORLITH_TEST_GIT_KILL_AFTER_ADD"); stop && *stop == '1') ::raise(SIGKILL);
#endif
    // The message travels as one argument with no shell between, so quotes in it need no escaping.
    // With nothing to commit git exits non-zero, which becomes the did-not-complete answer.
    return outcome_of(run({"commit", "-m", commit->message, "--"}));
  }
  if (std::holds_alternative<GitPush>(mutation)) return outcome_of(run({"push"}));
  // Accepts the generated merge message, since no one is there to close an editor.
  if (std::holds_alternative<GitPull>(mutation)) return outcome_of(run({"pull", "--no-edit"}));
  const auto& branch = std::get<GitCreateBranch>(mutation).branch;
  // Lets git apply its own naming rules before the checkout. A name it refuses is invalid input
  // from the caller, not a creation that did not complete.
  auto checked = run({"check-ref-format", "--branch", branch});
  if (!checked) return std::unexpected(checked.error());
  if (checked->status != 0) return std::unexpected(SafeGitError::InvalidInput);
  // Creates the branch at the current commit and switches to it. If the name already exists git
  // refuses, and the answer is did-not-complete.
  return outcome_of(run({"checkout", "-b", branch, "--"}));
}

}  // namespace vorlith_git::host_git
