// A first Flow worktree materialisation beside its floor. The joined stage
// of the test kit (three reserved inputs, every one retained, the code
// input's tree of 10,000 files) is materialised by its leased launch from
// the state a first launch finds: inputs reserved, no attempt worktree,
// branch or input anchors yet. Beside it the same git commands (captured
// once with their directory, private index and standard input, then
// started bare), each blob the one "cat-file --batch" answers (or a
// "cat-file blob" of its own) streamed straight into a staged file made
// exclusively and set to its mode, and the staged files hard-linked into
// the worktree where the operation publishes them. Both sides start from
// the same reset state, in alternating rounds, medians kept; the target is
// within 1.3x. Prints one JSON line; a first run that passes the
// operation's own time bound is reported with the bare time of its blob
// reads (the one batched read into staged files, linked) instead, and the
// program fails.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_flow.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "platform/io.hpp"
#include "platform/process.hpp"
#include "vorlith_supervised_runs/launch_worktree.hpp"
#include "vorlith_git/frozen_tree.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/dispatch/machine_dispatch_rows.hpp"
#include "vorlith_supervisor/fixtures/run_states.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_testkit/joined_flow_stage.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vorlith_persistence::session_db::SessionDb;

constexpr int kFiles = 10'000;
constexpr int kRounds = 5;

using bench_support::fail;

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) fail("command failed: " + command);
}

struct GitRun {
  std::string cwd;
  std::string index;  // GIT_INDEX_FILE as the run saw it, empty when unset
  std::vector<std::string> args;
  std::string input;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The git runs of one materialisation, as a logging "git" first in PATH saw
// them, in order: per run its directory, private index, process id and
// arguments, NUL-separated, each record ended by an empty field; the
// standard input of the runs that read one kept beside under the process id.
// The log costs the spy no process of its own, so that the 10,000 blob
// reads stay within the operation's time bound.
std::vector<GitRun> capture_git_runs(const std::string& scratch, const std::function<void()>& work) {
  const std::string bin = scratch + "/spy-bin";
  const std::string log = scratch + "/spy-log";
  fs::create_directories(bin);
  fs::create_directories(log);
  const std::string real = fs::exists("/usr/bin/git") ? "/usr/bin/git" : "git";
  std::ofstream(bin + "/git") << "#!/bin/sh\nprintf '%s\\0' \"$PWD\" \"${GIT_INDEX_FILE-}\" \"$$\" \"$@\" '' >> '"
                              << log << "/runs'\ncase \" $* \" in *' --stdin '*|*' --stdin-paths '*|*' - '*|"
                              << "*' --batch '*)\n  cat > '" << log << "'/$$.in\n  exec " << real << " \"$@\" < '"
                              << log << "'/$$.in;;\nesac\nexec " << real << " \"$@\"\n";
  fs::permissions(bin + "/git", fs::perms::owner_all);
  const std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  work();
  ::setenv("PATH", old_path.c_str(), 1);

  const std::string text = read_all(log + "/runs");
  std::vector<GitRun> runs;
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\0', at)) != std::string::npos; at = end + 1) {
    std::string field = text.substr(at, end - at);
    if (!field.empty() || fields.size() < 3) {
      fields.push_back(std::move(field));
      continue;
    }
    GitRun run;
    run.cwd = fields[0];
    run.index = fields[1];
    run.args.assign(fields.begin() + 3, fields.end());
    const std::string input = log + "/" + fields[2] + ".in";
    if (fs::exists(input)) {
      run.input = read_all(input);
      fs::remove(input);
    }
    runs.push_back(std::move(run));
    fields.clear();
  }
  if (!fields.empty()) fail("unreadable spy log");
  fs::remove_all(log);
  fs::remove_all(bin);
  return runs;
}

bool is_blob_read(const GitRun& run) {
  return std::find(run.args.begin(), run.args.end(), "cat-file") != run.args.end() && run.args.size() >= 2 &&
         run.args[run.args.size() - 2] == "blob";
}

// One "cat-file --batch": the ids it is asked for arrive on its input, one
// a line, and it answers each with "<id> <type> <size>", the bytes and a
// line feed.
bool is_batch_read(const GitRun& run) {
  return std::find(run.args.begin(), run.args.end(), "cat-file") != run.args.end() && !run.args.empty() &&
         run.args.back() == "--batch";
}

// The ids a batched read was asked for, in order.
std::vector<std::string> batch_ids(const GitRun& run) {
  std::vector<std::string> ids;
  for (std::size_t at = 0; at < run.input.size();) {
    const std::size_t end = std::min(run.input.find('\n', at), run.input.size());
    ids.push_back(run.input.substr(at, end - at));
    at = end + 1;
  }
  return ids;
}

// The floor: every captured run started bare in its directory with its
// input, a private index moved to the benchmark's own; each blob read (one
// git per blob, or the answers of one batched read as they stream) straight
// into its staged file, and once the last one is written, every staged file
// linked into the worktree.
class BareReplay {
 public:
  BareReplay(std::vector<GitRun> runs, std::vector<vorlith_git::FrozenTreeEntry> inventory, std::string staging,
             std::string worktree, std::string index_root)
      : runs_(std::move(runs)),
        inventory_(std::move(inventory)),
        staging_(std::move(staging)),
        worktree_(std::move(worktree)),
        index_root_(std::move(index_root)) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env_.emplace_back(*entry);
    std::size_t blobs = 0;
    auto next_blob = [&](std::string_view id) {
      if (blobs >= inventory_.size() || id != inventory_[blobs].object_id)
        fail("the blob reads do not follow the input tree");
      ++blobs;
    };
    for (const auto& run : runs_) {
      if (is_blob_read(run)) next_blob(run.args.back());
      if (is_batch_read(run))
        for (const auto& id : batch_ids(run)) next_blob(id);
      if (!run.index.empty() && !indexes_.contains(run.index))
        indexes_.emplace(run.index, index_root_ + "/" + std::to_string(indexes_.size()) + "/index");
    }
    if (blobs != inventory_.size()) fail("not every input file was read once");
  }

  std::size_t git_runs() const { return runs_.size(); }

  // Untimed: empty staging and index directories.
  void prepare() const {
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    fs::remove_all(index_root_);
    for (const auto& [captured, ours] : indexes_) fs::create_directories(fs::path(ours).parent_path());
  }

  void run() const {
    std::size_t blob = 0;
    for (const auto& run : runs_) {
      vorlith_platform::ProcessSpec spec;
      spec.program = "git";
      spec.search_path = true;
      spec.argv = {"git"};
      spec.argv.insert(spec.argv.end(), run.args.begin(), run.args.end());
      spec.cwd = run.cwd;
      if (!run.index.empty()) {
        auto env = env_;
        env.push_back("GIT_INDEX_FILE=" + indexes_.at(run.index));
        spec.env = std::move(env);
      }
      if (is_blob_read(run)) {
        write_staged(spec, inventory_[blob]);
        if (++blob == inventory_.size()) link_staged();
        continue;
      }
      vorlith_platform::RunLimits limits;
      limits.timeout = std::chrono::minutes(1);
      limits.max_stdout = 64u << 20;
      if (!run.input.empty()) limits.stdin_data = run.input;
      std::optional<BatchAnswers> answers;
      if (is_batch_read(run)) {
        answers.emplace(*this, blob);
        limits.max_stdout = 0;
        limits.on_output = [&answers](vorlith_platform::OutputStream stream, std::string_view bytes) {
          if (stream == vorlith_platform::OutputStream::Stdout) answers->take(bytes);
        };
      }
      auto done = vorlith_platform::run_process(spec, limits);
      if (!done) fail("bare git did not run");
      if (answers) {
        if (done->status != 0) fail("bare batched read failed");
        blob = answers->finish();
        if (blob == inventory_.size()) link_staged();
      }
    }
  }

 private:
  // The answers of a batched read, from the entry at `first` on, each
  // written into its staged file made exclusively and set to its mode.
  class BatchAnswers {
   public:
    BatchAnswers(const BareReplay& replay, std::size_t first) : replay_(replay), next_(first) {}
    ~BatchAnswers() { close(); }

    void take(std::string_view bytes) {
      while (!bytes.empty()) {
        if (!body_) {
          const std::size_t newline = bytes.find('\n');
          header_.append(bytes.substr(0, newline));
          if (newline == std::string_view::npos) return;
          bytes.remove_prefix(newline + 1);
          open_next();
          continue;
        }
        const std::size_t n = std::min<std::size_t>(left_, bytes.size());
        // The line feed after an answer's bytes is not the file's.
        const std::size_t content = left_ == 0 ? 0 : std::min(n, left_ - 1);
        if (content > 0 && vorlith_platform::write_all(fd_, bytes.substr(0, content))) fail("write staged file");
        left_ -= n;
        bytes.remove_prefix(n);
        if (left_ == 0) close();
      }
    }

    // The index of the next entry no answer has come for.
    std::size_t finish() {
      if (body_ || !header_.empty()) fail("the batched read ended within an answer");
      return next_;
    }

   private:
    void open_next() {
      if (next_ >= replay_.inventory_.size()) fail("more answers than input files");
      const auto& entry = replay_.inventory_[next_++];
      const std::size_t space = header_.rfind(' ');
      if (!header_.starts_with(entry.object_id + " blob ") || space == std::string::npos)
        fail("unexpected batched answer: " + header_);
      left_ = std::stoull(header_.substr(space + 1)) + 1;
      header_.clear();
      const std::string target = replay_.staging_ + "/" + entry.path;
      fs::create_directories(fs::path(target).parent_path());
      mode_ = entry.mode == vorlith_git::kModeExecutable ? 0755 : 0644;
      fd_ = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_);
      if (fd_ < 0) fail("open " + target);
      body_ = true;
    }

    void close() {
      if (fd_ < 0) return;
      ::fchmod(fd_, mode_);
      ::close(fd_);
      fd_ = -1;
      body_ = false;
    }

    const BareReplay& replay_;
    std::size_t next_;
    std::string header_;
    bool body_ = false;
    std::size_t left_ = 0;
    int fd_ = -1;
    mode_t mode_ = 0644;
  };

  void write_staged(const vorlith_platform::ProcessSpec& spec, const vorlith_git::FrozenTreeEntry& entry) const {
    const std::string target = staging_ + "/" + entry.path;
    fs::create_directories(fs::path(target).parent_path());
    const mode_t mode = entry.mode == vorlith_git::kModeExecutable ? 0755 : 0644;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) fail("open " + target);
    vorlith_platform::StdioSpec stdio;
    stdio.out = vorlith_platform::Stdio::Descriptor;
    stdio.out_fd = fd;
    auto child = vorlith_platform::spawn_process(spec, stdio);
    if (!child || child->wait() != 0) fail("bare cat-file");
    ::fchmod(fd, mode);
    ::close(fd);
  }

  void link_staged() const {
    for (const auto& entry : inventory_) {
      const std::string destination = worktree_ + "/" + entry.path;
      fs::create_directories(fs::path(destination).parent_path());
      if (::link((staging_ + "/" + entry.path).c_str(), destination.c_str()) != 0) fail("link " + destination);
    }
  }

  std::vector<GitRun> runs_;
  std::vector<vorlith_git::FrozenTreeEntry> inventory_;
  std::string staging_, worktree_, index_root_;
  std::vector<std::string> env_;
  std::map<std::string, std::string> indexes_;
};

// The mean time per input file of reading every blob bare as the
// materialisation reads them, through one "cat-file --batch", each answer
// streamed into its staged file made exclusively and the staged files
// linked into a directory of their own; `scratch` is removed after.
double bare_blob_read_ms(const std::string& repo, const std::vector<vorlith_git::FrozenTreeEntry>& inventory,
                         const std::string& scratch) {
  auto command = vorlith_git::hardened_command(repo);
  command.arg("cat-file").arg("--batch");
  GitRun run{repo, {}, command.args, {}};
  for (const auto& entry : inventory) run.input += entry.object_id + "\n";
  const BareReplay bare({run}, inventory, scratch + "/staging", scratch + "/links", scratch + "/index");
  bare.prepare();
  const double ms = bench_support::timed_ms([&] { bare.run(); });
  fs::remove_all(scratch);
  return ms / static_cast<double>(inventory.size());
}

// The joined stage of the test kit's flow ("join" on "a", "b" and "c", its
// code from "a") as its first launch finds it: the upstreams done with
// their validated snapshots, its inputs reserved, its launch leased to "o"
// and bound to the source, nothing of its own attempt made. Built from the
// kit's pieces rather than its prepared stage, whose git calls are bounded
// to seconds that adding 10,000 files can outlast on a busy machine.
struct FirstLaunch {
  std::string repo;
  std::string worktree;
  std::string code_tree;
};

FirstLaunch prepare_first_launch(const SessionDb& db, const std::string& repo, const std::string& root) {
  using namespace vorlith_testkit::joined_flow_detail;
  namespace sup = vorlith_supervisor;
  const auto now = [] { return vorlith_persistence::session_db::unix_time_ms(); };
  const std::string git = "git -c user.name=B -c user.email=b@example.com -C '" + repo + "' ";
  vorlith_testkit::write_file(repo + "/sub/file.txt", "kept\n");
  sh(git + "init -q -b main && " + git + "add -A && " + git + "commit -q -m base");
  FirstLaunch out;
  out.repo = *vorlith_platform::canonical_path(repo);
  const std::string base = git_output(out.repo, {"rev-parse", "HEAD"});
  std::vector<std::string> trees;
  for (const std::string stage : {"a", "b", "c"}) {
    sh(git + "checkout -q -b work-" + stage);
    vorlith_testkit::write_file(out.repo + "/sub/file.txt", "changed by " + stage + "\n");
    vorlith_testkit::write_file(out.repo + "/sub/" + stage + ".txt", stage + "\n");
    sh(git + "add -A && " + git + "commit -q -m " + stage);
    trees.push_back(git_output(out.repo, {"rev-parse", "HEAD^{tree}"}));
    sh(git + "checkout -q main");
  }
  out.code_tree = trees.front();

  {
    auto locked = db.lock_connection();
    if (auto ok = vorlith_testkit::seed_supervised_parent(locked.db()); !ok) fail(ok.error().display());
  }
  take_void(
      sup::create_supervised_run(db, vorlith_testkit::flow_run(vorlith_testkit::joined_flow_contract(), out.repo)),
      "run");
  auto identity = take(vorlith_git::resolve_source_identity(out.repo), "source identity");
  auto supervision =
      take(vorlith_git::GitSupervision::start([] { return false; }, std::chrono::minutes(5)), "supervision");
  take_void(vorlith_git::reserve_flow_run_base(out.repo, "r", base, supervision), "run base");

  // Leases, reserves and binds the launch of fork k.
  auto launch = [&](int k) {
    const std::string job = "job-d" + std::to_string(k);
    run_sql(db, vorlith_supervisor::statements::kLeasePendingJob, job, now() + 3'600'000, "o", now());
    {
      auto locked = db.lock_connection();
      check(take(sup::reserve_flow_inputs(locked.db(), job, now()), "reserve " + job), "reserved " + job);
    }
    take_void(
        sup::bind_launch_source_identity(db, job, "o", identity.source_cwd, identity.head_oid, identity.git_common_dir),
        "bind " + job);
    return take(vorlith_git::deterministic_worktree(identity.relative_cwd, root, "r", "f" + std::to_string(k), 1),
                "name");
  };

  // The upstreams: materialised on the baseline (their checkouts are not
  // looked at again), then done with a published Git-only validation of
  // their snapshot, as the test kit's joined stage has them.
  for (int k = 0; k < 3; ++k) {
    const std::string fork = "f" + std::to_string(k);
    const std::string dispatch = "d" + std::to_string(k);
    const auto named = launch(k);
    take(sup::record_launch_worktree(db, "job-" + dispatch, "o", named.cwd), "record " + dispatch);
    take_void(
        sup::record_flow_materialization(db, "job-" + dispatch, "o", manifest_sha256(db, dispatch), named.cwd, base),
        "materialise " + dispatch);
    const std::string patch = git_output(out.repo, {"diff", "--binary", base, trees[k]}) + "\n";
    const std::string sha = vorlith_core::sha256_hex(patch);
    const std::vector<std::string> files = {"sub/file.txt", "sub/" + std::string(1, char('a' + k)) + ".txt"};
    const sup::StoredGitValidationEvidence e{std::string(sup::kSnapshotDiffCheckCommand), true, 0, "", files};
    const std::string evidence =
        take(sup::json_value_to_text(sup::StoredGitValidationEvidence::to_value(e)), "evidence");
    const std::string changed = take(sup::changed_files_to_json(files), "changed files");
    const std::string path = sup::validation_artifact_path("r", fork, 1, sha);
    // The fork's end state as a passed Git-only validation leaves it: the
    // store writes it only from a validation run over the worktree.
    auto locked = db.lock_connection();
    bench_support::expect_done(vorlith_supervisor::fixtures::mark_fork_git_only_validated(
        locked.db(), {"r", fork, identity.source_cwd, identity.git_common_dir, identity.head_oid, evidence, path, sha,
                      changed}));
    bench_support::seed_completed_validation(locked.db(), "r", fork, dispatch, trees[k], evidence, patch, changed);
  }
  out.worktree = launch(3).cwd;
  return out;
}

}  // namespace

int main() {
  const bench_support::ScratchDir scratch("vorlith-bench-flow-worktree");
  const std::string root = fs::canonical(scratch.base).string();
  const std::string repo = root + "/repo";
  // The baseline's 10,000 files (nested directories, some executables),
  // which every input tree keeps.
  for (int i = 0; i < kFiles; ++i) {
    const std::string dir = repo + "/d" + std::to_string(i % 50) + "/e" + std::to_string(i % 7);
    fs::create_directories(dir);
    const std::string path = dir + "/f" + std::to_string(i);
    std::ofstream(path) << std::string(64 + (i * 37) % 4000, static_cast<char>('a' + i % 26)) << '\n';
    if (i % 10 == 0) fs::permissions(path, fs::perms(0755));
  }

  fs::create_directories(root + "/data");
  auto opened = SessionDb::open(root + "/data/sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb& db = *opened;
  const fs::path profile = root + "/profile";
  const std::string worktrees = (profile / "supervised-worktrees").string();
  fs::create_directories(worktrees);
  FirstLaunch stage;
  try {
    stage = prepare_first_launch(db, repo, worktrees);
  } catch (const std::exception& e) {
    fail(e.what());
  }

  const std::string_view ls_tree[] = {"ls-tree", "-r", "-z", "-l", "--full-tree", stage.code_tree};
  const int zero[] = {0};
  auto listing = vorlith_git::run_checked(stage.repo, std::nullopt, ls_tree, zero, vorlith_git::kFrozenListingCap);
  if (!listing) fail(listing.error());
  auto inventory = vorlith_git::parse_frozen_tree(listing->out);
  if (!inventory) fail(inventory.error());

  // What a first launch of the joined stage finds: its inputs reserved and
  // anchored upstream, nothing of its own attempt.
  const std::string git = "git -C '" + stage.repo + "' ";
  const auto reset = [&] {
    fs::remove_all(stage.worktree);
    sh(git + "worktree prune");
    sh(git + "branch -q -D vorlith/ensemble/r/f3/attempt-1 >/dev/null 2>&1 || true");
    sh(git + "for-each-ref --format='%(refname)' refs/vorlith/flow-inputs/r/f3/ | xargs -r -n1 " + git +
       "update-ref -d");
    // A materialisation of this size can end past the lease its heartbeat
    // last renewed; every round starts with the launch leased afresh, which
    // the store's renewal refuses once a lease has lapsed.
    auto locked = db.lock_connection();
    bench_support::expect_done(vorlith_supervisor::lease_launch_job(
        locked.db(), "job-d3", "o", vorlith_persistence::session_db::unix_time_ms() + 3'600'000));
    bench_support::run(locked.db(), vorlith_supervisor::statements::kRecordMaterializedCommit, "d3", nullptr);
  };

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto materialize = [&] {
    auto done = vorlith_supervised_runs::materialize_launch_worktree(db, "job-d3", "o", profile, cancel);
    if (!done) fail(done.error());
    if (nlohmann::json::parse(*done).at("cwd") != stage.worktree) fail("the worktree is not the stage's");
  };

  // One untimed run first. Where it passes the operation's own time bound,
  // its blob reads alone show why: their bare time, per file and times the
  // input's files.
  reset();
  std::optional<std::string> refused;
  const double first_ms = bench_support::timed_ms([&] {
    auto done = vorlith_supervised_runs::materialize_launch_worktree(db, "job-d3", "o", profile, cancel);
    if (!done) refused = done.error();
  });
  std::fprintf(stderr, "flow_worktree: first materialisation %.0f ms\n", first_ms);
  if (refused) {
    const double each = bare_blob_read_ms(stage.repo, *inventory, root + "/bare-reads");
    bench_support::report_ratio_ms(
        "flow_worktree.first", "bare_blob_reads", {first_ms, each * static_cast<double>(inventory->size())}, 1.3,
        bench_support::fields_of(
            nlohmann::json{{"files", inventory->size()}, {"error", *refused}, {"bare_blob_read_ms", each}}));
    return 1;
  }
  reset();
  const auto runs = capture_git_runs(root, materialize);
  const BareReplay bare(runs, *inventory, root + "/bare-staging", stage.worktree, root + "/bare-index");

  auto sides = bench_support::alternate(
      kRounds,
      [&] {
        reset();
        return bench_support::timed_ms(materialize);
      },
      [&] {
        reset();
        bare.prepare();
        return bench_support::timed_ms([&] { bare.run(); });
      },
      0);

  bench_support::report_ratio_ms(
      "flow_worktree.first", "bare", sides, 1.3,
      bench_support::fields_of(nlohmann::json{{"files", inventory->size()}, {"git_runs", bare.git_runs()}}));
  return 0;
}
