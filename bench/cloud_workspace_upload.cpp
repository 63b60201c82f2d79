// The cloud terminal's workspace upload and lease reuse, beside their floors.
// The upload archive of a repository of 2,000 files (60 MiB, half tracked,
// half untracked) beside the same two programs run bare: git's file list,
// the manifest written, tar packing it with gzip and the archive read back.
// Target 1.1x. The reuse path (a lease younger than 120 s on a synced
// record, no request), taken 10,000 times with the record's lock, beside a
// bare mutex lock and copy of the lease as many times. Target 2x. One JSON
// line per measurement; exits 1 when a target is missed.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "platform/process.hpp"
#include "vorlith_cloud_sandbox/endpoint.hpp"
#include "vorlith_cloud_sandbox/sandbox_registry.hpp"
#include "vorlith_cloud_sandbox/terminal_lease.hpp"
#include "vorlith_cloud_sandbox/workspace_archive.hpp"
#include "vorlith_http/client.hpp"
#include "vorlith_testkit/git_repo.hpp"

namespace {

namespace asio = boost::asio;
namespace pty = vorlith_cloud_sandbox::cloud_pty;

constexpr int kFiles = 2000;
constexpr std::size_t kFileBytes = 30 * 1024;
constexpr int kArchiveRounds = 7;
constexpr int kReuseRounds = 21;
constexpr int kReuses = 10'000;
constexpr double kArchiveTarget = 1.1;
constexpr double kReuseTarget = 2.0;

using bench_support::fail;

std::string run_or_fail(std::vector<std::string> argv) {
  vorlith_platform::ProcessSpec spec;
  spec.program = argv.front();
  spec.search_path = true;
  spec.argv = std::move(argv);
  auto result = vorlith_platform::run_process(spec);
  if (!result || result->status != 0) fail(spec.program + " failed");
  return std::move(result->out);
}

// The bare floor: the list, the manifest, tar, the archive read back.
std::size_t bare_archive(const std::string& project, const std::filesystem::path& scratch) {
  std::string list = run_or_fail({"git", "-C", project, "ls-files", "-z", "--cached", "--others", "--exclude-standard"});
  const auto manifest = scratch / "manifest";
  const auto archive = scratch / "archive.tar.gz";
  std::ofstream(manifest, std::ios::binary) << list;
  run_or_fail({"tar", "-C", project, "--null", "-T", manifest.string(), "-czf", archive.string()});
  std::ifstream in(archive, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(manifest);
  std::filesystem::remove(archive);
  return bytes.size();
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-cloud-upload");
  const std::string project = (dir.base / "project").string();
  std::filesystem::create_directories(project);
  vorlith_testkit::init_git_repo(project);
  // Text that gzip has work to do on: words drawn at random.
  std::mt19937 random(7);
  const std::array<std::string_view, 8> words{"alpha ", "beta ", "gamma\n", "delta ", "epsilon ", "zeta ", "eta\n", "theta "};
  for (int i = 0; i < kFiles; ++i) {
    std::string text;
    text.reserve(kFileBytes + 16);
    while (text.size() < kFileBytes) text += words[random() % words.size()];
    text.resize(kFileBytes);
    const auto path = std::filesystem::path(project) / fmt::format("d{}", i % 20) / fmt::format("f{}.txt", i);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (i == kFiles / 2 - 1) vorlith_testkit::commit_all(project, "half");
  }
  std::filesystem::create_directories(dir.base / "bare");

  auto archive = [&] {
    return bench_support::timed_ms([&] {
      auto built = pty::build_workspace_upload_archive(project);
      if (!built || !*built || (*built)->empty()) fail("no archive: " + (built ? std::string() : built.error()));
    });
  };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
      if (bare_archive(project, dir.base / "bare") == 0) fail("bare archive is empty");
    });
  };
  const auto archives = bench_support::alternate(kArchiveRounds, archive, bare);

  // The reuse path: the record's coroutine lock, then the lease handed back
  // without a request.
  auto client = vorlith_http::Client::build({});
  if (!client) fail(client.error());
  const auto t0 = std::chrono::steady_clock::now();
  pty::PtyLease lease;
  lease.agent_session_id = "sid-bench";
  lease.sandbox_id = "sbx-bench-0123456789";
  lease.domain = "sandbox.test";
  lease.envd_access_token = "envd-token-0123456789abcdef";
  lease.obtained_at = t0;
  pty::ProjectCloudSandbox record(project, std::string(40, 'a'));
  auto reuse = [&] {
    return bench_support::timed_ms([&] {
      asio::io_context context(1);
      asio::co_spawn(
          context,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kReuses; ++i) {
              auto locked = co_await record.lock();
              locked->synced = true;
              locked->lease = lease;
              // The deployment's own origin: a build without test seams
              // trusts no other.
              auto got = co_await pty::ensure_cloud_terminal_lease(*locked, std::nullopt, std::string("cloud-key"),
                                                                   *client, false, {},
                                                                   t0 + std::chrono::seconds(60));
              if (!got) fail(got.error());
              if (got->obtained_at != t0) fail("the lease was not reused");
            }
          },
          asio::detached);
      context.run();
    });
  };
  std::mutex mutex;
  std::optional<pty::PtyLease> held = lease;
  auto bare_reuse = [&] {
    return bench_support::timed_ms([&] {
      for (int i = 0; i < kReuses; ++i) {
        std::lock_guard guard(mutex);
        held = lease;
        pty::PtyLease copy = *held;
        if (copy.obtained_at != t0) fail("bare copy differs");
      }
    });
  };
  // The reuse path resolves the endpoint first (its failure is the
  // answer even when a lease is cached): the floor with that resolution
  // made bare as well shows what of the gap is that step.
  auto bare_reuse_resolved = [&] {
    return bench_support::timed_ms([&] {
      for (int i = 0; i < kReuses; ++i) {
        std::lock_guard guard(mutex);
        auto endpoint = vorlith_cloud_sandbox::e2b_burst::resolve_cloud_endpoint(std::nullopt, "cloud-key");
        if (!endpoint) fail(endpoint.error());
        held = lease;
        pty::PtyLease copy = *held;
        if (copy.obtained_at != t0) fail("bare copy differs");
      }
    });
  };
  const auto medians = bench_support::rotate(kReuseRounds, {reuse, bare_reuse, bare_reuse_resolved});

  const bool archive_ok =
      bench_support::report_us("workspace_upload_archive_2000_files_60mib", "bare_git_ls_files_and_tar", archives,
                               kArchiveTarget);
  const bool reuse_ok = bench_support::report_us("cloud_terminal_lease_reuse_10000", "bare_lock_and_copy",
                                                 {medians[0], medians[1]}, kReuseTarget);
  bench_support::report_us("cloud_terminal_lease_reuse_10000", "bare_lock_copy_and_endpoint_resolution",
                           {medians[0], medians[2]}, kReuseTarget);
  return archive_ok && reuse_ok ? 0 : 1;
}
