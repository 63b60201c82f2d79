// One cloud burst of a flow branch against the loopback TLS fake cloud, on a
// real session database and branch worktree (about 1 MiB of HEAD and a
// small working-tree change), beside its floor: the same steps run bare in
// sequence: the snapshot's git commands and the archive's encoding, the
// same requests (create, message, three polls, revoke) through one HTTP
// client with each reply read and parsed, and git apply of the returned
// patch. The burst adds the branch checks before every poll, the plan, the
// envelope, the progress events, the observations and the summary. Rounds
// alternate, medians kept; one JSON line; exits 1 above 1.2 times the floor.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_cloud_sandbox/agent_session.hpp"
#include "vorlith_cloud_sandbox/e2b_burst.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_http/client.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/fixtures/run_states.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_testkit/fake_cloud.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/supervised_run.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace e2b = vorlith_cloud_sandbox::e2b_burst;
namespace sdb = vorlith_persistence::session_db;
namespace sup = vorlith_supervisor;
using vorlith_testkit::http::FakeCloud;

constexpr int kRounds = 15;
constexpr double kTarget = 1.2;
const std::string kSid = "s-bench";
const std::string kRun = "m-bench";

using bench_support::fail;

// Each line is 39 bytes and the loop stops at the first length of at least n, so the result can
// run slightly over: for n = 16384 it is 421 lines, 16419 bytes, and 64 such files make 1,050,816
// bytes. The random hex keeps gzip from collapsing the archive as it would repeated text.
std::string text_lines(std::mt19937_64& rng, std::size_t n) {
  std::string out;
  while (out.size() < n) out += fmt::format("line {:016x} {:016x}\n", rng(), rng());
  return out;
}

// Runs git in repo and waits for it. The program name is already in argv, so args starts at the
// subcommand. Only a failure to start ends the benchmark here; the exit status goes back to the
// caller.
vorlith_platform::RunResult git(const std::string& repo, std::vector<std::string> args,
                                std::optional<std::vector<std::string>> env = std::nullopt) {
  vorlith_platform::ProcessSpec spec;
  spec.program = "git";
  spec.search_path = true;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = repo;
  spec.env = std::move(env);
  vorlith_platform::RunLimits limits;
  // Both limits sit at their maximum so that neither a slow command nor a large binary diff is cut
  // short.
  limits.timeout = std::chrono::milliseconds::max();
  limits.max_stdout = std::numeric_limits<std::size_t>::max();
  auto run = vorlith_platform::run_process(spec, limits);
  if (!run) fail("git did not start");
  return std::move(*run);
}

// The snapshot's commands and the encoding, nothing else: the archive's
// base64 and the patch.
std::pair<std::string, std::string> bare_snapshot(const std::string& repo, const fs::path& scratch) {
  const std::string archive = (scratch / "bare.tar.gz").string();
  const std::string index = (scratch / "bare-index").string();
  // The archive of HEAD holds committed content only. Working-tree changes travel separately, in
  // the diff taken below.
  if (git(repo, {"archive", "--format=tar.gz", "-o", archive, "HEAD"}).status != 0) fail("bare archive");
  std::ifstream in(archive, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(archive);
  std::string encoded = vorlith_core::base64::encode(bytes);
  // The printed path ends in a newline, which is cut off. It may be relative, such as .git, or
  // absolute, as in a linked worktree; joining an absolute path to repo yields the absolute path,
  // so the copy below works for both.
  auto dir = git(repo, {"rev-parse", "--git-dir"});
  std::string git_dir = dir.out.substr(0, dir.out.find('\n'));
  // Staging happens in a copy, so the worktree's real index keeps its state. Starting from the
  // existing index rather than an empty one also spares git from hashing unchanged files again.
  fs::copy_file(fs::path(repo) / git_dir / "index", index, fs::copy_options::overwrite_existing);
  std::vector<std::string> env;
  // The index override is added to a copy of this process's environment, so git still sees
  // variables such as PATH and HOME.
  for (char** e = ::environ; *e; ++e) env.emplace_back(*e);
  env.push_back("GIT_INDEX_FILE=" + index);
  git(repo, {"add", "-A"}, env);
  // Compares the temporary index with HEAD, so it needs the same environment as the add before it,
  // and new files would show up too. External diff and textconv are off because their output could
  // not be applied as a patch.
  auto diff = git(repo, {"diff", "--cached", "--binary", "--no-ext-diff", "--no-textconv", "HEAD"}, env);
  fs::remove(index);
  if (encoded.empty() || diff.out.empty()) fail("bare snapshot is empty");
  return {std::move(encoded), std::move(diff.out)};
}

// The connection lock lasts until this function returns, so it is released before main uses the
// database again.
void seed_parent(const sdb::SessionDb& db) {
  auto locked = db.lock_connection();
  if (auto ok = vorlith_testkit::seed_supervised_parent(locked.db()); !ok) fail(ok.error().display());
}

// Tallies events for the whole run instead of per round, so a caller has to compare the count
// before and after a burst.
class CountingSink final : public vorlith_core::EventSink {
 public:
  void emit(std::string_view, const std::optional<std::string>& payload) override {
    // The counters publish no other data between threads, so relaxed ordering is enough.
    count.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(payload ? payload->size() : 0, std::memory_order_relaxed);
  }
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> bytes{0};
};

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-e2b-burst");
  fs::create_directories(dir.base / "ca");
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy;
  vorlith_testkit::http::TestCertificateAuthority ca(dir.base / "ca");
  FakeCloud fake(ca, {"127.0.0.1", "api.cloud.test"});
  vorlith_http::test_seams::set_ca_file(ca.ca_file());
  vorlith_cloud_session::test_seams::set_deployment({"https://api.cloud.test", "https://cn.cloud.test", "sb.cloud.test"});
  vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake.port());
  const std::string base = "https://api.cloud.test";

  // The branch worktree: 64 files of 16 KiB of text, one of them changed.
  const std::string repo = (dir.base / "worktree").string();
  // A fixed seed gives each run of the benchmark the same generator sequence.
  std::mt19937_64 rng(121);
  vorlith_testkit::init_git_repo(repo);
  for (int i = 0; i < 64; ++i) vorlith_testkit::write_file(fmt::format("{}/src/f{}.txt", repo, i), text_lines(rng, 16384));
  vorlith_testkit::write_file(repo + "/a.txt", "one\n");
  vorlith_testkit::commit_all(repo);
  // Written after the commit and left alone by reset, which restores only a.txt, so the snapshot
  // has a change to carry in every round.
  vorlith_testkit::write_file(repo + "/src/f0.txt", "changed locally\n");
  // The hunk applies only while a.txt still reads "one", which is why reset must come before each
  // side.
  const std::string patch = "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n";

  // A supervised run whose one fork is running with its launch dispatched.
  auto opened = sdb::SessionDb::open(dir.base / "data" / "sessions.db");
  if (!opened) fail(opened.error().display());
  sdb::SessionDb db = std::move(*opened);
  seed_parent(db);
  auto run = vorlith_testkit::one_fork_run();
  run.prompt = "task";
  // The fork, tile and dispatch ids here must match those in the launch payload built further
  // down.
  auto& fork = run.forks[0];
  fork.id = "f";
  fork.tile_id = "t";
  fork.dispatch_id = "d";
  fork.label = "Alpha";
  fork.agent_type = "e2b-sandbox";
  if (auto created = sup::create_supervised_run(db, run, 1000); !created) fail(created.error().display());
  // Its launch marked dispatched without a lease, as the burst expects to
  // find it, through the store's own statement.
  bench_support::run(db.lock_connection().db(), sup::statements::kMarkJobDispatched, "job-d", std::int64_t{2});

  // Three polls: progress, then the patch and the reply.
  auto ev = [](const std::string& type, nlohmann::json payload) {
    payload["messageId"] = kRun;
    return nlohmann::json{{"type", type}, {"payload", std::move(payload)}};
  };
  // The cursors advance 1, 2, 3, so the bare loop can use its index as the cursor: poll 0 asks
  // from 0 and is told 1, poll 1 asks from 1 and is told 2. The patch arrives only in the last
  // reply.
  const std::vector<std::string> polls{
      nlohmann::json{{"nextCursor", 1},
                     {"events", {ev("agent.action", {{"action", {{"summary", "Reading the task"}}}}),
                                 ev("assistant.delta", {{"text", "Working"}})}}}
          .dump(),
      nlohmann::json{{"nextCursor", 2}, {"events", {ev("assistant.delta", {{"text", " on it"}})}}}.dump(),
      nlohmann::json{{"nextCursor", 3},
                     {"events", {ev("workspace.patch", {{"diff", patch}}), ev("assistant.message", {{"content", "Done."}})}}}
          .dump()};

  // Puts back what a round consumes, and is called by both sides outside their timed part. Without
  // the checkout a second round would find "two" in a.txt and the patch would no longer apply.
  auto reset = [&] {
    git(repo, {"checkout", "--", "a.txt"});
    // The fork running again before its burst: no store operation takes an
    // ended branch back.
    {
      // The inner scope drops the connection lock before the burst needs the database.
      auto locked = db.lock_connection();
      if (auto running = sup::fixtures::return_forks_to_running(locked.db(), "r"); !running)
        fail(running.error().display());
    }
    fake.agent_session(kSid, kRun, polls);
  };
  auto sink = std::make_shared<CountingSink>();
  vorlith_core::types::LaunchBranchPayload payload{1, "r", "f", "d", 1, 0, "t", "e2b-sandbox", repo, "make it two"};
  const e2b::CloudEndpoint endpoint{base, "bench-key"};

  auto burst = [&] {
    reset();
    // The sink is shared by all rounds, so only the difference counts: a burst that starts at 6
    // must end at 9.
    const std::size_t before = sink->count.load();
    const double ms = bench_support::timed_ms([&] {
      // The coroutine runs on this thread, so run() has to come before get(); the other way round,
      // get() would wait for work that nobody drives. Once run() returns, get() also rethrows an
      // exception that escaped the burst.
      asio::io_context context(1);
      auto done = asio::co_spawn(context, e2b::run_e2b_burst_branch(payload, endpoint, db, sink), asio::use_future);
      context.run();
      done.get();
    });
    // A burst that gave up early would look fast, so a round without exactly three events ends the
    // benchmark.
    if (sink->count.load() != before + 3) fail("the burst did not complete");
    return ms;
  };

  vorlith_http::ClientOptions options;
  // Built once, outside the timing. The total timeout has to stay above the 10 seconds a poll may
  // ask the server to wait.
  options.connect_timeout = std::chrono::seconds(15);
  options.total_timeout = std::chrono::seconds(35);
  auto client = vorlith_http::Client::build(options);
  if (!client) fail(client.error());
  const std::vector<vorlith_http::Header> headers{{"Authorization", "Bearer bench-key"},
                                                  {"Content-Type", "application/json"}};
  // A body makes this a POST, and a null pointer makes it a GET. The reply is parsed even where
  // the caller drops the result, because parsing belongs to the floor.
  auto exchange = [&](const std::string& url, const std::string* body) {
    vorlith_http::Request request{url, headers, body ? std::string_view(*body) : std::string_view()};
    auto response = body ? client->post(request, nullptr) : client->get(request, nullptr);
    if (!response) fail(response.error().message);
    auto text = response->read_text(e2b::kAgentSessionReplyLimit);
    if (!text) fail(text.error().message);
    return nlohmann::json::parse(*text);
  };
  const std::string create = e2b::create_session_body("Ensemble Alpha · f");
  const std::string empty = "{}";
  const fs::path patch_file = dir.base / "bare.patch";
  auto bare = [&] {
    reset();
    return bench_support::timed_ms([&] {
      auto [archive, changes] = bare_snapshot(repo, dir.base);
      // The reply's session id is not needed, since the fake was set up with the fixed kSid.
      exchange(base + "/v1/agent-sessions", &create);
      // The same message: the archive and the changes in one JSON text.
      const std::string message = e2b::submit_message_body(
          nlohmann::json{{"base_archive_tgz_b64", std::move(archive)}, {"base_patch", std::move(changes)}}.dump());
      exchange(base + "/v1/agent-sessions/" + kSid + "/messages", &message);
      std::string diff;
      for (int p = 0; p < 3; ++p) {
        auto reply = exchange(base + "/v1/agent-sessions/" + kSid + "/events?cursor=" + std::to_string(p) +
                                  "&waitMs=10000",
                              nullptr);
        for (const auto& e : reply.at("events"))
          if (e.at("type") == "workspace.patch") diff = e.at("payload").at("diff").get<std::string>();
      }
      exchange(base + "/v1/agent-sessions/" + kSid + "/revoke", &empty);
      // The temporary stream closes at the end of this statement, so the patch is fully on disk
      // before git reads it.
      std::ofstream(patch_file, std::ios::binary) << diff;
      // Without --index, git apply changes only the working tree, so the index keeps "one" for the
      // next reset to restore.
      if (git(repo, {"apply", "--binary", "--whitespace=nowarn", patch_file.string()}).status != 0)
        fail("bare apply");
      fs::remove(patch_file);
    });
  };

  // Each side resets its own state first, so neither depends on which one ran before it.
  const auto sides = bench_support::alternate(kRounds, burst, bare);
  const bool ok = bench_support::report_us("e2b_burst_branch", "bare_git_requests_and_apply", sides, kTarget);
  vorlith_http::test_seams::clear_connect_to();
  vorlith_cloud_session::test_seams::reset_deployment();
  vorlith_http::test_seams::set_ca_file("");
  return ok ? 0 : 1;
}
