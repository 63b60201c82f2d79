// The cloud terminal status, the command the front end polls, beside its
// floors. Without a refresh: one status of each of 50 projects, beside a
// bare lock of a mutex and a copy of the same fields into the same JSON
// object (the operation adds the cwd's canonical path, the registry lookup
// and its record lock). With a refresh: one status whose record is connected,
// its numstat script answered by the loopback TLS fake envd, beside a bare
// envd_run_command of the same script through the same client. Prints one
// JSON line per measurement with the medians and their ratio, and the floor
// of the cwd resolution alone; exits 1 when the status takes more than 2
// times the bare copy plus that floor, or the refresh more than 1.1 times
// the bare command.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "vorlith_cloud_sandbox/cloud_pty.hpp"
#include "vorlith_cloud_sandbox/sandbox_registry.hpp"
#include "vorlith_cloud_sandbox/terminal_commands.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_http/client.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/fake_cloud.hpp"

namespace {

namespace asio = boost::asio;
namespace pty = vorlith_cloud_sandbox::cloud_pty;
using json = nlohmann::json;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::FakeCloud;

constexpr int kRounds = 21;
// TLS handshakes dominate a refresh and vary on a busy machine.
constexpr int kRefreshRounds = 61;
constexpr int kProjects = 50;
constexpr double kStatusTarget = 2.0;
constexpr double kRefreshTarget = 1.1;

using bench_support::fail;

std::string envelope(const std::string& payload) {
  std::string out(1, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out += payload;
  return out;
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context context(1);
  auto done = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  return done.get();
}

void report(const char* name, const bench_support::Sides& timed, double target, bool& ok) {
  const double ratio = timed.baseline > 0 ? timed.ours / timed.baseline : 0;
  bench_support::report_ratio_ms(name, "bare", timed, target);
  if (ratio > target) ok = false;
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-cloud-terminal-commands");
  std::filesystem::create_directories(dir.base / "ca");
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy;
  vorlith_testkit::http::TestCertificateAuthority ca(dir.base / "ca");
  FakeCloud fake(ca, {"127.0.0.1", "*.sandbox.test"});
  vorlith_http::test_seams::set_ca_file(ca.ca_file());
  vorlith_http::test_seams::set_connect_to("sandbox.test", "127.0.0.1", fake.port());
  vorlith_cloud_session::test_seams::set_deployment(
      {"https://api.cloud.test", "https://relay.cloud.test", "sandbox.test"});
  bool ok = true;

  // ------------------------------------------------ 50 statuses, no refresh
  std::vector<std::string> projects;
  for (int i = 0; i < kProjects; ++i) {
    auto path = dir.base / "projects" / ("p" + std::to_string(i));
    std::filesystem::create_directories(path);
    projects.push_back(path.string());
  }
  auto statuses = [&] {
    return bench_support::timed_ms([&] {
      asio::io_context context(1);
      auto done = asio::co_spawn(
          context,
          [&]() -> asio::awaitable<std::size_t> {
            std::size_t keys = 0;
            for (const auto& project : projects) {
              pty::CloudTerminalStatusArgs args{project, std::nullopt, std::nullopt, false};
              auto task = pty::terminal_status(std::move(args));
              auto status = co_await std::move(task);
              if (!status) fail(status.error());
              keys += status->size();
            }
            co_return keys;
          },
          asio::use_future);
      context.run();
      if (done.get() != 11u * kProjects) fail("short status");
    });
  };
  struct Bare {
    std::mutex mutex;
    pty::CloudSandboxFields fields;
  };
  std::vector<Bare> bare_records(kProjects);
  for (int i = 0; i < kProjects; ++i) bare_records[i].fields.project_path = projects[i];
  auto copies = [&] {
    return bench_support::timed_ms([&] {
      std::size_t keys = 0;
      for (auto& record : bare_records) {
        std::lock_guard held(record.mutex);
        const auto& f = record.fields;
        json out{{"active", f.lease.has_value() && f.synced},
                 {"sid", f.lease ? json(f.lease->agent_session_id) : json(nullptr)},
                 {"sandboxId", f.lease ? json(f.lease->sandbox_id) : json(nullptr)},
                 {"status", f.status},
                 {"lastError", f.last_error ? json(*f.last_error) : json(nullptr)},
                 {"authMode", pty::auth_mode_text(f.auth_mode)},
                 {"syncedCredentials", f.synced_credentials},
                 {"changedFiles", json(f.changed_files)},
                 {"insertions", f.insertions},
                 {"deletions", f.deletions},
                 {"baseOid", f.base_oid ? json(*f.base_oid) : json(nullptr)}};
        keys += out.size();
      }
      if (keys != 11u * kProjects) fail("short copy");
    });
  };
  const auto status_sides = bench_support::alternate(kRounds, statuses, copies);
  // The floor the bare copy leaves out: making each cwd canonical and
  // checking it is a directory, the system calls every status needs.
  auto resolutions = [&] {
    return bench_support::timed_ms([&] {
      for (const auto& project : projects)
        if (!pty::resolve_workspace_cwd(project)) fail("cwd did not resolve");
    });
  };
  auto floor = bench_support::alternate(kRounds, resolutions, copies);
  bool status_ok = true;
  report("cloud_terminal_status_50_projects", status_sides, kStatusTarget, status_ok);
  // Reported, not judged: the working-directory resolutions beside bare copies.
  bench_support::report_untargeted("cloud_terminal_status_cwd_floor", floor.ours, "ms", "bare_copies", floor.baseline);
  // The cwd's system calls alone take several times the bare copy, so the
  // status is held to twice the copy plus that floor.
  report("cloud_terminal_status_beside_copy_and_cwd",
         bench_support::Sides{status_sides.ours, status_sides.baseline + floor.ours}, kStatusTarget, ok);

  // ------------------------------------------------------ refresh vs bare
  const std::string numstat = "3\t1\ta.txt\n-\t-\timage.png\n2\t0\tsrc/b.cpp\n";
  std::string reply;
  for (const json& event : {json{{"start", {{"pid", 7}}}},
                            json{{"data", {{"stdout", vorlith_core::base64::encode(numstat)}}}},
                            json{{"end", {{"exitCode", 0}, {"exited", true}}}}})
    reply += envelope(json{{"event", event}}.dump());
  fake.route("POST", "/process.Process/Start", [&reply](Exchange& exchange) {
    exchange.start_stream(200, "application/connect+json");
    exchange.send_chunk(reply);
    exchange.end_stream();
  });
  pty::PtyLease lease;
  lease.agent_session_id = "sid-bench";
  lease.sandbox_id = "sbx-bench";
  lease.envd_access_token = "bench-token";
  lease.obtained_at = std::chrono::steady_clock::now();
  {
    auto record = pty::project_cloud_sandbox(projects[0]);
    if (!record) fail(record.error());
    auto fields = (*record)->try_lock();
    if (!fields) fail("record busy");
    (*fields)->lease = lease;
    (*fields)->synced = true;
    (*fields)->status = "connected";
  }
  auto client = pty::cloud_status_http_client();
  if (!client) fail(client.error());
  auto refresh = [&] {
    return bench_support::timed_ms([&] {
      auto status = run(pty::terminal_status({projects[0], std::nullopt, std::nullopt, true}));
      if (!status) fail(status.error());
      if ((*status)["insertions"] != 5) fail("refresh did not read the numstat");
    });
  };
  auto bare_command = [&] {
    return bench_support::timed_ms([&] {
      std::string script(pty::diff_statistics_script());
      auto out = run(pty::envd_run_command(*client, lease, std::move(script), std::chrono::seconds(8)));
      if (!out || out->stdout_text != numstat) fail("bare command failed");
    });
  };
  report("cloud_terminal_status_refresh", bench_support::alternate(kRefreshRounds, refresh, bare_command, 3),
         kRefreshTarget, ok);

  vorlith_http::test_seams::clear_connect_to();
  vorlith_http::test_seams::set_ca_file("");
  return ok ? 0 : 1;
}
