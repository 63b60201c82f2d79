#include "vorlith_build/seams.hpp"
#include "vorlith_git/flow_checkout.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/io.hpp"
#include "platform/path.hpp"
#include "platform/pipe_write.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/frozen_tree.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif

namespace vorlith_git {
namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

constexpr std::size_t kIdCap = 128;
constexpr std::size_t kUntrackedCap = 33'554'432;
constexpr int kZero[] = {0};

// The "/"-separated components, empty ones (repeated or trailing "/")
// dropped; "." and ".." are kept so the walk can refuse them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    if (auto part = path.substr(0, slash); !part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string join(std::string_view base, std::string_view relative) {
  if (base.empty() || base.back() == '/') return fmt::format("{}{}", base, relative);
  return fmt::format("{}/{}", base, relative);
}

std::expected<std::string, std::string> object_id_of(std::string_view directory,
                                                     std::span<const std::string_view> args,
                                                     const GitSupervision& supervision) {
  auto run = run_checked(directory, std::nullopt, args, kZero, kIdCap, &supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  return parse_object_id(run->out);
}

// Checks an existing link against its entry: same target bytes, hashed as
// a blob exactly as git stored it.
std::expected<void, std::string> compare_link(std::string_view object_repository, const std::string& destination,
                                              const FrozenTreeEntry& entry, const GitSupervision& supervision) {
  std::string target(4096, '\0');
  for (;;) {
    const ssize_t got = ::readlink(destination.c_str(), target.data(), target.size());
    if (got < 0) return std::unexpected(os_text(errno));
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      break;
    }
    target.resize(target.size() * 2);
  }
  GitCommand command = hardened_command(object_repository);
  command.arg("hash-object").arg("--stdin").arg("--no-filters");
  auto run = run_supervised(command, kIdCap, GitInput(std::move(target)), &supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != 0) return fail("cannot inspect Flow symlink input");
  auto id = parse_object_id(run->out);
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id != entry.object_id) return fail("existing Flow input content changed");
  return {};
}

// What can be judged from the file's status alone: type, size and the
// owner-execute bit, then the path's encoding.
// `utf8_path` tells whether the file's path is valid UTF-8.
std::expected<void, std::string> check_file_status(bool utf8_path, const struct stat& info,
                                                   const FrozenTreeEntry& entry) {
  if (!S_ISREG(info.st_mode) || !entry.size || static_cast<std::uint64_t>(info.st_size) != *entry.size)
    return fail("existing Flow input has a different type or size");
  const bool executable = (info.st_mode & S_IXUSR) != 0;
  if (executable != (entry.mode == kModeExecutable))
    return fail("existing Flow input has different executable permissions");
  if (!utf8_path) return fail("non-UTF-8 Flow path");
  return {};
}

// One file's content hashed by its own git.
std::expected<void, std::string> compare_file_content(std::string_view object_repository,
                                                      const std::string& destination, const FrozenTreeEntry& entry,
                                                      const GitSupervision& supervision) {
  const std::string_view args[] = {"hash-object", "--no-filters", "--", destination};
  auto id = object_id_of(object_repository, args, supervision);
  if (!id) return std::unexpected(std::move(id.error()));
  if (*id != entry.object_id) return fail("existing Flow input content changed");
  return {};
}

// A path as one line of "--stdin-paths": git reads a line that opens with a
// double quote as a C-quoted string and strips a carriage return before the
// newline, so a path that would be misread is quoted.
void append_path_line(std::string& lines, std::string_view path) {
  const bool plain = path.find('\n') == std::string_view::npos && !path.starts_with('"') && !path.ends_with('\r');
  if (plain) {
    lines.append(path);
  } else {
    lines += '"';
    for (const char c : path) {
      switch (c) {
        case '"': lines += "\\\""; break;
        case '\\': lines += "\\\\"; break;
        case '\n': lines += "\\n"; break;
        case '\r': lines += "\\r"; break;
        default: lines += c;
      }
    }
    lines += '"';
  }
  lines += '\n';
}

// The contents of the files whose status matched, hashed by one
// "hash-object --no-filters --stdin-paths" running beside the walk: each
// path goes to git as the walk passes it and each id git prints is compared
// with its entry as it arrives, so git reads and hashes while the walk goes
// on instead of after it. Ids come in the order the paths went, so the
// first id that differs belongs to the first differing entry in tree order:
// everything before it has passed by then.
//
// Should git fail or answer unexpectedly, the files it left unanswered are
// hashed each by its own git, in order, so a failure reads exactly as the
// per-file comparison reports it.
class ContentHashes {
 public:
  ContentHashes(std::string_view object_repository, std::string_view checkout_directory,
                const GitSupervision& supervision)
      : object_repository_(object_repository), checkout_directory_(checkout_directory), supervision_(supervision) {}

  ContentHashes(const ContentHashes&) = delete;
  ContentHashes& operator=(const ContentHashes&) = delete;

  // Hands `entry`'s file, at `destination`, to git. An error is the answer
  // of a file handed over before.
  std::expected<void, std::string> add(const FrozenTreeEntry& entry, std::string_view destination) {
    if (!child_ && !broken_) start();
    queued_.push_back(&entry);
    if (!broken_) append_path_line(outgoing_, destination);
    const std::size_t unsent = outgoing_.size() - sent_;
    if (!broken_ && unsent >= kExchangeAt) {
      // Never waits while git keeps up; waits only for git to take paths
      // back down to a bound once it has fallen far behind.
      (void)exchange(false, false);
      while (!broken_ && !mismatch_ && outgoing_.size() - sent_ > kMostUnsent)
        if (auto waited = exchange(true, false); !waited) return waited;
    }
    if (mismatch_) return fail("existing Flow input content changed");
    return {};
  }

  // Every file handed over compared: the first differing one's answer, in
  // tree order.
  std::expected<void, std::string> settle() {
    if (answered_ == queued_.size() && !child_) return reset({});
    if (!broken_) {
      while (!broken_ && !mismatch_ && out_.valid())
        if (auto waited = exchange(true, true); !waited) return reset(std::move(waited));
      if (!broken_ && !mismatch_) {
        if (auto status = wait_for_exit(); !status) return reset(std::unexpected(std::move(status.error())));
      }
    }
    if (mismatch_) return reset(fail("existing Flow input content changed"));
    if (!broken_ && answered_ < queued_.size()) broken_ = true;
    std::expected<void, std::string> result;
    if (broken_) {
      stop();
      std::string destination;
      for (std::size_t i = answered_; i < queued_.size() && result; ++i) {
        destination = join(checkout_directory_, queued_[i]->path);
        result = compare_file_content(object_repository_, destination, *queued_[i], supervision_);
      }
    }
    return reset(std::move(result));
  }

 private:
  // Paths held back before git is offered them; past the most, the walk
  // waits for git.
  static constexpr std::size_t kExchangeAt = 32'768;
  static constexpr std::size_t kMostUnsent = 1'048'576;

  void start() {
    GitCommand command = hardened_command(object_repository_);
    command.arg("hash-object").arg("--no-filters").arg("--stdin-paths");
    // Git would flush each id on its own, waking this process once per
    // file; left to its buffer, the ids come a few thousand bytes at a time.
    command.set_env("GIT_FLUSH", "0");
    vorlith_platform::StdioSpec stdio;
    stdio.in = vorlith_platform::Stdio::Pipe;
    auto spawned = vorlith_platform::spawn_process(git_process(command), stdio);
    if (!spawned) {
      broken_ = true;
      return;
    }
    child_.emplace(std::move(*spawned));
    in_ = std::move(child_->stdin_fd());
    out_ = std::move(child_->stdout_fd());
    err_ = std::move(child_->stderr_fd());
    for (int fd : {in_.get(), out_.get(), err_.get()})
      if (vorlith_platform::set_nonblocking(fd)) broken_ = true;
  }

  // One round with git: paths written and ids read as far as that goes
  // without waiting, or, with `wait`, once something is ready. With
  // `closing` (the walk has nothing more for git), git's input is closed
  // once every path has gone. Only the supervision's end is an error.
  std::expected<void, std::string> exchange(bool wait, bool closing) {
    if (wait) {
      if (auto checked = supervision_.check(); !checked) {
        stop();
        return checked;
      }
    }
    if (closing && sent_ == outgoing_.size()) in_.reset();
    const bool sending = in_.valid() && sent_ < outgoing_.size();
    std::array<pollfd, 3> watched{pollfd{out_.get(), POLLIN, 0}, pollfd{err_.get(), POLLIN, 0},
                                  pollfd{sending ? in_.get() : -1, POLLOUT, 0}};
    const int ready =
        vorlith_platform::retry_eintr([&] { return ::poll(watched.data(), watched.size(), wait ? 1 : 0); });
    if (ready < 0) {
      broken_ = true;
      return {};
    }
    if (watched[2].revents != 0) send();
    if (watched[1].revents != 0) read_err();
    if (watched[0].revents != 0) read_ids();
    if (broken_ || mismatch_) stop();
    return {};
  }

  void send() {
    const ssize_t n = vorlith_platform::write_without_sigpipe(in_.get(), std::string_view(outgoing_).substr(sent_));
    if (n >= 0) {
      sent_ += static_cast<std::size_t>(n);
      // What git has taken need not be kept.
      if (sent_ == outgoing_.size() || sent_ >= kMostUnsent) {
        outgoing_.erase(0, sent_);
        sent_ = 0;
      }
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      broken_ = true;
    }
  }

  void read_err() {
    std::array<char, 4'096> chunk;
    auto got = vorlith_platform::read_some(err_.get(), chunk);
    if (!got) {
      if (got.error() != std::errc::resource_unavailable_try_again) broken_ = true;
    } else if (*got == 0) {
      err_.reset();
    } else if ((err_bytes_ += *got) > kGitStderrCap) {
      broken_ = true;
    }
  }

  void read_ids() {
    std::array<char, 16'384> chunk;
    auto got = vorlith_platform::read_some(out_.get(), chunk);
    if (!got) {
      if (got.error() != std::errc::resource_unavailable_try_again) broken_ = true;
      return;
    }
    if (*got == 0) {
      out_.reset();
      if (!partial_.empty()) broken_ = true;
      return;
    }
    std::string_view fresh(chunk.data(), *got);
    while (!fresh.empty() && !broken_ && !mismatch_) {
      const auto newline = fresh.find('\n');
      if (newline == std::string_view::npos) {
        partial_.append(fresh);
        if (partial_.size() > kIdCap) broken_ = true;
        return;
      }
      std::string_view line = fresh.substr(0, newline);
      if (!partial_.empty()) {
        partial_.append(line);
        line = partial_;
      }
      take_id(line);
      partial_.clear();
      fresh.remove_prefix(newline + 1);
    }
  }

  void take_id(std::string_view line) {
    auto id = parse_object_id(line);
    if (!id || answered_ >= queued_.size()) {
      broken_ = true;
      return;
    }
    if (*id != queued_[answered_]->object_id) {
      mismatch_ = true;
      return;
    }
    ++answered_;
  }

  // Git has closed its output: its exit, within the supervision.
  std::expected<void, std::string> wait_for_exit() {
    vorlith_platform::UniqueFd exited_fd = child_->exit_descriptor();
    for (;;) {
      if (auto checked = supervision_.check(); !checked) {
        stop();
        return checked;
      }
      auto ended = child_->check_exited();
      if (!ended) {
        broken_ = true;
        return {};
      }
      if (*ended) break;
      std::array<pollfd, 2> watched{pollfd{err_.get(), POLLIN, 0}, pollfd{exited_fd.get(), POLLIN, 0}};
      const int ready = vorlith_platform::retry_eintr([&] { return ::poll(watched.data(), watched.size(), 1); });
      if (ready > 0 && watched[0].revents != 0) read_err();
    }
    auto raw = child_->reap_raw();
    if (!raw || !WIFEXITED(*raw) || WEXITSTATUS(*raw) != 0 || err_bytes_ > kGitStderrCap) broken_ = true;
    return {};
  }

  void stop() {
    in_.reset();
    out_.reset();
    err_.reset();
    if (child_) {
      (void)child_->kill(SIGKILL);
      (void)child_->reap_raw();
    }
  }

  // Ready for the next files, which a new git takes.
  std::expected<void, std::string> reset(std::expected<void, std::string> result) {
    stop();
    child_.reset();
    queued_.clear();
    answered_ = 0;
    outgoing_.clear();
    sent_ = 0;
    partial_.clear();
    err_bytes_ = 0;
    broken_ = false;
    mismatch_ = false;
    return result;
  }

  std::string object_repository_;
  std::string checkout_directory_;
  const GitSupervision& supervision_;
  std::optional<vorlith_platform::ChildProcess> child_;
  vorlith_platform::UniqueFd in_, out_, err_;
  // The files handed over, in order; those before `answered_` matched.
  std::vector<const FrozenTreeEntry*> queued_;
  std::size_t answered_ = 0;
  // Path lines, those before `sent_` taken by git already.
  std::string outgoing_;
  std::size_t sent_ = 0;
  // An id whose line has not ended yet.
  std::string partial_;
  std::size_t err_bytes_ = 0;
  // Git failed or said what it should not: the rest goes file by file.
  bool broken_ = false;
  // An id differed: that file's answer is the one.
  bool mismatch_ = false;
};

constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameAttempts = 65'536;

// A fresh "vorlith-flow-input-XXXXXX" in `parent`. Every name is drawn from
// the operating system's random source, so a collision never repeats a
// sequence.
std::expected<std::string, std::string> make_staging_directory(std::string_view staging_parent) {
  std::string parent(staging_parent);
  if (!parent.starts_with('/')) {
    std::string here(4096, '\0');
    if (::getcwd(here.data(), here.size()) == nullptr) return std::unexpected(os_text(errno));
    here.resize(here.find('\0'));
    parent = join(here, parent);
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::array<std::uint8_t, 6> bytes{};
    if (auto drawn = vorlith_platform::fill_random(bytes); !drawn) return std::unexpected(drawn.error().message());
    std::string path = join(parent, kFlowInputStagingPrefix);
    for (auto byte : bytes) path += kNameAlphabet[byte % kNameAlphabet.size()];
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    if (errno != EEXIST) return std::unexpected(os_text(errno));
  }
  return fail("too many temporary files exist");
}

std::expected<void, std::string> publish(const std::string& staged, const std::string& destination,
                                         const FrozenTreeEntry& entry) {
  if (entry.mode == kModeSymlink) {
    std::string target(static_cast<std::size_t>(kFrozenMaxSymlink) + 1, '\0');
    const ssize_t got = ::readlink(staged.c_str(), target.data(), target.size());
    if (got < 0) return std::unexpected(os_text(errno));
    target.resize(static_cast<std::size_t>(got));
    if (::symlink(target.c_str(), destination.c_str()) != 0) return std::unexpected(os_text(errno));
    return {};
  }
  if (::link(staged.c_str(), destination.c_str()) != 0)
    return std::unexpected(fmt::format("publish Flow input file: {}", os_text(errno)));
  return {};
}

}  // namespace

std::expected<void, std::string> flow_checkout_path(std::string_view root, std::string_view path, bool create) {
  const auto root_parts = components(root);
  const auto path_parts = components(path);
  const bool absolute_root = root.starts_with('/');
  if (absolute_root != path.starts_with('/') || path_parts.size() < root_parts.size())
    return fail("Flow checkout path escapes its root");
  for (std::size_t i = 0; i < root_parts.size(); ++i)
    if (root_parts[i] != path_parts[i]) return fail("Flow checkout path escapes its root");

  std::string at(root);
  for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
    const auto part = path_parts[i];
    if (part == "." || part == "..") return fail("invalid Flow checkout path");
    at = join(at, part);
    struct stat info {};
    if (::lstat(at.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      return fail("Flow checkout directory has unexpected ownership or type");
    }
    const int error = errno;
    if (error == ENOENT && create) {
      if (::mkdir(at.c_str(), 0777) != 0) return std::unexpected(os_text(errno));
      continue;
    }
    return std::unexpected(os_text(error));
  }
  return {};
}

std::expected<void, std::string> materialize_flow_inputs(std::string_view object_repository,
                                                         std::string_view checkout_directory,
                                                         std::string_view expected_tree,
                                                         std::string_view staging_parent, bool materialize,
                                                         const GitSupervision& supervision) {
  const std::string_view list_args[] = {"ls-tree", "-r", "-z", "-l", "--full-tree", expected_tree};
  auto listing = run_checked(object_repository, std::nullopt, list_args, kZero, kFrozenListingCap, &supervision);
  if (!listing) return std::unexpected(std::move(listing.error()));
  auto inventory = parse_frozen_tree(listing->out);
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  listing->out = std::string();
  for (const auto& entry : *inventory)
    if (entry.mode == kModeGitlink) return fail("Flow input materialization does not yet support submodules");

  // Regular files whose status matched are hashed by one git running
  // beside the walk. Before anything else is reported or changed, the files
  // handed to it are compared first, so the answer is the one the first
  // differing entry in tree order gives.
  std::vector<const FrozenTreeEntry*> missing;
  ContentHashes hashes(object_repository, checkout_directory, supervision);
  auto after_pending = [&](std::expected<void, std::string> outcome) -> std::expected<void, std::string> {
    if (auto compared = hashes.settle(); !compared) return compared;
    return outcome;
  };
  // A directory shared by many entries is walked once; entries of one
  // directory mostly follow each other, so the last one is asked first.
  // Its entries are looked up in the directory as opened after its walk,
  // one name each instead of the whole path: the lookups of the path's
  // every component are most of the walk's own time.
  std::set<std::string, std::less<>> walked_parents;
  std::string last_parent;
  vorlith_platform::UniqueFd parent_fd;
  // The listing's paths are UTF-8, so a path is exactly when the checkout's is.
  const bool utf8_paths = vorlith_core::utf8::is_valid(checkout_directory);
  std::string destination;
  for (const auto& entry : *inventory) {
    if (auto checked = supervision.check(); !checked) return checked;
    destination.assign(checkout_directory);
    if (!destination.empty() && destination.back() != '/') destination += '/';
    destination += entry.path;
    const auto slash = destination.rfind('/');
    if (slash == std::string::npos || slash == 0) return after_pending(fail("invalid Flow input path"));
    const std::string_view parent = std::string_view(destination).substr(0, slash);
    if (parent != last_parent) {
      if (!walked_parents.contains(parent)) {
        if (auto walked = flow_checkout_path(checkout_directory, parent, false); !walked) {
          // A directory about to be created is a change: the waiting files go first.
          if (auto compared = hashes.settle(); !compared) return compared;
          if (!materialize) return walked;
          if (auto made = flow_checkout_path(checkout_directory, parent, true); !made) return made;
        }
        walked_parents.emplace(parent);
      }
      last_parent.assign(parent);
      // Should it not open, its entries are looked up by their whole paths.
      parent_fd.reset(::open(last_parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    struct stat info {};
    const int looked = parent_fd.valid()
                           ? ::fstatat(parent_fd.get(), destination.c_str() + slash + 1, &info, AT_SYMLINK_NOFOLLOW)
                           : ::lstat(destination.c_str(), &info);
    if (looked != 0) {
      if (errno != ENOENT) return after_pending(std::unexpected(os_text(errno)));
      if (!materialize) return after_pending(fail("a confirmed Flow input file is missing"));
      missing.push_back(&entry);
      continue;
    }
    if (entry.mode == kModeSymlink) {
      if (!S_ISLNK(info.st_mode)) return after_pending(fail("existing Flow input has a different file type"));
      // Its own git; the files before it are still compared first.
      if (auto same = compare_link(object_repository, destination, entry, supervision); !same)
        return after_pending(std::move(same));
    } else if (auto status = check_file_status(utf8_paths, info, entry); !status) {
      return after_pending(std::move(status));
    } else if (auto queued = hashes.add(entry, destination); !queued) {
      return queued;
    }
  }
  if (auto compared = hashes.settle(); !compared) return compared;
  if (missing.empty()) return {};

  auto made = make_staging_directory(staging_parent);
  if (!made) return std::unexpected(std::move(made.error()));
  auto canonical = vorlith_platform::canonical_path(*made);
  if (!canonical) {
    ::rmdir(made->c_str());
    return std::unexpected(canonical.error().message());
  }
  // Owns the staging directory from here on: whatever happens below, it is
  // quarantined and removed, and the published links keep their files.
  ValidationCheckout staging = ValidationCheckout::adopt(std::move(*canonical), std::string(expected_tree));

  std::vector<FrozenTreeEntry> to_write;
  to_write.reserve(missing.size());
  for (const auto* entry : missing) to_write.push_back(*entry);
  if (auto written = write_frozen_checkout_batched(object_repository, staging.root(), to_write, supervision); !written)
    return written;

  for (const auto& entry : to_write) {
    if (auto checked = supervision.check(); !checked) return checked;
    const std::string destination = join(checkout_directory, entry.path);
    const std::string staged = join(staging.root(), entry.path);
    if (auto published = publish(staged, destination, entry); !published) return published;
#ifdef VORLITH_TEST_SEAMS
    vorlith_persistence::session_db::test_seams::crash_point("git.flow_input.after_publish");
#endif
  }
  // The staging directory lies inside the checkout, where a leftover would
  // fail every later confirmation as an untracked file: it is removed now,
  // within the operation's own time rather than the short default, which a
  // busy machine can outlast, and a removal that fails is this call's failure.
  const auto left = supervision.deadline() - std::chrono::steady_clock::now();
  if (auto removed = staging.cleanup(std::max<std::chrono::steady_clock::duration>(left, ValidationCheckout::kCleanupTime));
      !removed)
    return fail(fmt::format("Flow input staging cleanup failed: {}", removed.error()));
  return {};
}

std::expected<void, std::string> confirm_flow_input_checkout(std::string_view object_repository,
                                                             std::string_view checkout_directory,
                                                             std::string_view expected_tree,
                                                             std::string_view expected_head,
                                                             std::string_view staging_parent, bool materialize,
                                                             const GitSupervision& supervision) {
  const std::string_view head_args[] = {"rev-parse", "HEAD"};
  auto head = object_id_of(checkout_directory, head_args, supervision);
  if (!head) return std::unexpected(std::move(head.error()));
  if (*head != expected_head) return fail("Flow worktree HEAD differs from its reserved input");

  auto index_value = read_git_value(checkout_directory, {"rev-parse", "--git-path", "index"}, &supervision);
  if (!index_value) return std::unexpected(std::move(index_value.error()));
  const std::string index = index_value->starts_with('/') ? *index_value : join(checkout_directory, *index_value);
  struct stat info {};
  const bool index_exists = ::lstat(index.c_str(), &info) == 0;
  if (index_exists && !S_ISREG(info.st_mode)) return fail("Flow index has an unexpected type");
  if (!materialize && !index_exists) return fail("confirmed Flow input index is missing");
  if (index_exists) {
    const std::string_view tree_args[] = {"write-tree"};
    auto tree = object_id_of(checkout_directory, tree_args, supervision);
    if (!tree) return std::unexpected(std::move(tree.error()));
    if (*tree != expected_tree) return fail("Flow worktree index differs from its reserved input");
  }

  if (auto files = materialize_flow_inputs(object_repository, checkout_directory, expected_tree, staging_parent,
                                           materialize, supervision);
      !files)
    return files;

  if (::lstat(index.c_str(), &info) != 0) {
    if (!materialize) return fail("confirmed Flow input index disappeared");
    const std::string_view read_args[] = {"read-tree", expected_head};
    auto read = run_checked(checkout_directory, std::nullopt, read_args, kZero, kGitValueCap, &supervision);
    if (!read) return std::unexpected(std::move(read.error()));
  }

  const std::string_view others_args[] = {"ls-files", "--others", "-z"};
  auto others = run_checked(checkout_directory, std::nullopt, others_args, kZero, kUntrackedCap, &supervision);
  if (!others) return std::unexpected(std::move(others.error()));
  if (!others->out.empty()) return fail("Flow input checkout contains unexpected untracked files");
  return {};
}

}  // namespace vorlith_git
