/*
 * Runs git as the user has it, found through PATH and with this process's environment, and turns
 * the results into a repository summary or a short outcome text. run_user_git starts the
 * processes; run_read_only_git adds settings to the arguments and passes them on to it. A git that
 * ran but exited non-zero still comes back as a result, so callers test the status; the error side
 * means that the run failed or was cancelled. Both action functions let git's own words reach the
 * caller through failure_text.
 */
#include "vorlith_git/agent_git.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/io.hpp"
#include "vorlith_core/utf8.hpp"

extern char** environ;

namespace vorlith_git {
namespace {

constexpr std::string_view kNoPrompt = "GIT_TERMINAL_PROMPT=0";

// This process's environment with terminal prompts turned off.
std::vector<std::string> user_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // An inherited setting is left out, since the one appended below would otherwise stand beside
    // it as a second entry of the same name. The 20 is the length of the name with its "=".
    if (std::strncmp(*entry, "GIT_TERMINAL_PROMPT=", 20) == 0) continue;
    env.emplace_back(*entry);
  }
  env.emplace_back(kNoPrompt);
  return env;
}

std::string decoded_trimmed(std::string_view bytes) {
  return std::string(vorlith_core::utf8::trim_white_space(vorlith_core::utf8::decode_lossy(bytes)));
}

// The first word of a shortstat piece ("10 insertions(+)"), an optional "+"
// allowed; anything else, or a value past 32 bits, is 0.
std::uint32_t leading_count(std::string_view piece) {
  // "10 insertions(+)" gives the word "10" and so 10; "+7" gives 7 once the sign is removed, which
  // from_chars would not accept. "12x" stops before the end of the word and gives 0, as does
  // 4294967296, which overflows.
  auto end = piece.find_first_of(" \t");
  std::string_view word = piece.substr(0, end);
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || ptr != word.data() + word.size() || word.empty()) return 0;
  return value;
}

// Counts porcelain status entries as the output streams past, so a status
// of any length is counted without being kept: a line (its carriage return
// before the line feed dropped) of at least two characters is an entry,
// staged when its first character is neither a space nor "?".
class StatusCounter {
 public:
  // Output may be cut at any byte, so all state of an unfinished line is kept in the members
  // between calls. A carriage return is held back until the next byte shows whether it ended the
  // line: "M\r\n" has one character and is no entry, while "M\rx" has three.
  void feed(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        end_line();
        continue;
      }
      auto b = static_cast<unsigned char>(c);
      // Recorded before the character is counted. With a carriage return pending the line's first
      // character is already known, even though chars_ is still 0.
      if (chars_ == 0 && !pending_cr_) first_ = c;
      if (pending_cr_) {
        pending_cr_ = false;
        count_char();
      }
      if (c == '\r') {
        pending_cr_ = true;
        continue;
      }
      // A continuation byte belongs to the character before it.
      if (b < 0x80 || b >= 0xC0) count_char();
    }
  }
  // A carriage return at the very end is no line ending and counts.
  void finish() {
    if (pending_cr_) count_char();
    if (chars_ > 0) end_line();
  }
  std::uint32_t entries() const { return entries_; }
  bool staged() const { return staged_; }

 private:
  void count_char() {
    // Stops at 2, the only threshold end_line asks about, so a line of any length cannot overflow
    // it.
    if (chars_ < 2) ++chars_;
  }
  void end_line() {
    if (chars_ >= 2) {
      if (entries_ < std::numeric_limits<std::uint32_t>::max()) ++entries_;
      if (first_ != ' ' && first_ != '?') staged_ = true;
    }
    chars_ = 0;
    pending_cr_ = false;
  }
  int chars_ = 0;
  bool pending_cr_ = false;
  char first_ = 0;
  std::uint32_t entries_ = 0;
  bool staged_ = false;
};

}  // namespace

std::expected<vorlith_platform::RunResult, std::string> run_user_git(
    std::string_view directory, const std::vector<std::string>& args, const std::atomic<bool>* cancel,
    std::function<void(vorlith_platform::OutputStream, std::string_view)> on_output) {
  // A flag that is already set starts no process at all; one set later is handed to the runner
  // through the limits and seen again in the result.
  if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return std::unexpected(std::string("cancelled"));
  vorlith_platform::ProcessSpec launch;
  launch.program = "git";
  launch.search_path = true;
  launch.argv.reserve(args.size() + 1);
  launch.argv.emplace_back("git");
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env = user_environment();
  launch.cwd = std::string(directory);
  vorlith_platform::RunLimits limits;
  // There is no practical deadline: a git that hangs or runs a slow hook is ended through
  // `cancel`, so a caller that passes none waits for it.
  limits.timeout = std::chrono::milliseconds::max();
  limits.max_stdout = kUserGitOutputCap;
  limits.max_stderr = kUserGitOutputCap;
  limits.cancel = cancel;
  limits.on_output = std::move(on_output);
  auto run = vorlith_platform::run_process(launch, limits);
  if (!run) return std::unexpected(vorlith_platform::describe_os_error(run.error()));
  if (run->cancelled) return std::unexpected(std::string("cancelled"));
  return std::move(*run);
}

std::expected<vorlith_platform::RunResult, std::string> run_read_only_git(
    std::string_view directory, const std::vector<std::string>& args, const std::atomic<bool>* cancel,
    std::function<void(vorlith_platform::OutputStream, std::string_view)> on_output) {
  // The settings stand before the subcommand, where git expects its global options, and the diff
  // options directly after "diff". {"diff", "--shortstat", "HEAD"} thus becomes settings, "diff",
  // diff options, "--shortstat", "HEAD". Only a "diff" in first place is extended, so callers must
  // put the subcommand first.
  std::vector<std::string> hardened(kReadOnlyGitSettings.begin(), kReadOnlyGitSettings.end());
  hardened.reserve(hardened.size() + kReadOnlyDiffOptions.size() + args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    hardened.push_back(args[i]);
    if (i == 0 && args[i] == "diff")
      hardened.insert(hardened.end(), kReadOnlyDiffOptions.begin(), kReadOnlyDiffOptions.end());
  }
  return run_user_git(directory, hardened, cancel, std::move(on_output));
}

// Both streams are kept because git explains some failures on standard output, such as a commit
// with nothing to commit. The line feed is added only when both have text.
std::string failure_text(std::string_view out, std::string_view err) {
  std::string o = decoded_trimmed(out);
  std::string e = decoded_trimmed(err);
  if (!o.empty() && !e.empty()) return o + "\n" + e;
  return o.empty() ? e : o;
}

// Only the first query decides whether this is a repository. Each later one that fails leaves its
// fields at their defaults: before the first commit HEAD names nothing, so the branch and line
// counts stay unset, yet is_repo becomes true.
RepositorySummary summarize_repository(std::string_view directory) {
  RepositorySummary summary;
  auto git_dir = run_read_only_git(directory, {"rev-parse", "--git-dir"});
  if (!git_dir || git_dir->status != 0) return summary;

  if (auto branch = run_read_only_git(directory, {"rev-parse", "--abbrev-ref", "HEAD"}); branch && branch->status == 0)
    summary.branch = decoded_trimmed(branch->out);

  StatusCounter counter;
  auto status = run_read_only_git(directory, {"status", "--porcelain"}, nullptr,
                             [&](vorlith_platform::OutputStream stream, std::string_view bytes) {
                               if (stream == vorlith_platform::OutputStream::Stdout) counter.feed(bytes);
                             });
  // The counter's values are taken over only after git succeeded, so a status that broke off
  // halfway does not show up as a smaller count.
  if (status && status->status == 0) {
    counter.finish();
    summary.changed_count = counter.entries();
    summary.has_staged = counter.staged();
  }

  if (auto stat = run_read_only_git(directory, {"diff", "--shortstat", "HEAD"}); stat && stat->status == 0) {
    // rest and piece are views into this string, which therefore has to outlive the loop.
    std::string text = vorlith_core::utf8::decode_lossy(stat->out);
    std::string_view rest = text;
    while (true) {
      auto comma = rest.find(',');
      std::string_view piece = vorlith_core::utf8::trim_white_space(rest.substr(0, comma));
      // " 3 files changed, 10 insertions(+), 2 deletions(-)" splits into three pieces: the first
      // matches neither word, the others set 10 and 2. Git leaves out a side that is zero, and its
      // field then keeps the default.
      if (piece.find("insertion") != std::string_view::npos) summary.insertions = leading_count(piece);
      if (piece.find("deletion") != std::string_view::npos) summary.deletions = leading_count(piece);
      // Has to come before the prefix is removed: npos + 1 is 0, so the last piece would be read
      // again without end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  summary.is_repo = true;
  return summary;
}

std::expected<GitOutcome, std::string> commit_tracked_changes(std::string_view directory, std::string_view message,
                                                              const std::atomic<bool>* cancel) {
  (void)run_user_git(directory, {"add", "-u"}, cancel);
  // "add -u" stages changes and deletions of tracked files only, so untracked files stay out,
  // while whatever was staged before goes into the commit too.
  auto commit = run_user_git(directory, {"commit", "-m", std::string(message)}, cancel);
  if (!commit) return std::unexpected(fmt::format("Failed to run git commit: {}", commit.error()));
  bool success = commit->status == 0;
  std::string text = failure_text(commit->out, commit->err);
  // Only the first line is reported, such as the "[branch id] subject" line of a successful
  // commit; the fixed texts stand in when git printed nothing.
  std::string first = text.substr(0, text.find('\n'));
  if (first.empty()) first = success ? "Committed." : "Commit failed.";
  return GitOutcome{std::move(first), success};
}

std::expected<GitOutcome, std::string> create_branch(std::string_view directory, std::string_view branch_name,
                                                     const std::atomic<bool>* cancel) {
  auto run = run_user_git(directory, {"checkout", "-b", std::string(branch_name)}, cancel);
  if (!run) return std::unexpected(fmt::format("Failed to create branch: {}", run.error()));
  // On success the text is made here rather than taken from git; a refusal, such as an existing
  // branch name, returns git's full text with success false.
  if (run->status == 0) return GitOutcome{fmt::format("Switched to new branch '{}'", branch_name), true};
  return GitOutcome{failure_text(run->out, run->err), false};
}

}  // namespace vorlith_git
