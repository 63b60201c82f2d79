// The team discovery family. The protocol thread reads the params, checks
// the session name, the family's limit and the team authority, and copies
// the routed terminal ids; the worker runs tmux or team discovery through
// the shared authority and writes the one response. What failed is logged;
// the front end sees only the family's failure answer.
#include "vorlith_build/seams.hpp"
#include "team/team_discovery_methods.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "team/params.hpp"
#include "host/router_state.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/writer.hpp"
#include "vorlith_host/families.hpp"
#include "vorlith_pty/tmux.hpp"
#include "vorlith_team/team_authority.hpp"
#include "vorlith_team/teams.hpp"

namespace vorlith_host::router {
namespace {

using vorlith_team::TeamAuthority;
using vorlith_team::TeamConfig;

constexpr std::string_view kTarget = "vorlith_host::router";
constexpr std::string_view kTilePrefix = "tile-";
constexpr std::size_t kMaxCwdBytes = 4096;

enum class Kind { ListSessions, SessionCwd, ClaudeTeams };

// What a worker is handed: never the router.
struct Job {
  Job(Kind k, std::string_view l) : kind(k), label(l) {}

  Kind kind;
  std::string_view label;
  std::string session;          // SessionCwd
  std::set<std::string> routed;  // ListSessions: the copy taken on acceptance
  std::shared_ptr<const TeamAuthority> authority;
#ifdef VORLITH_TEST_SEAMS
  std::shared_ptr<TestLatch> hold;  // the worker waits here first when set
#endif
};


// Lines split at line feeds, a carriage return before one dropped; a last
// line without a line feed counts, an empty remainder does not.
template <class Fn>
bool for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!fn(line)) return false;
  }
  return true;
}

std::expected<std::vector<std::string>, std::string> list_tile_sessions(
    const Job& job, std::chrono::steady_clock::time_point deadline) {
  if (!job.authority->tmux) return std::vector<std::string>{};
  auto run = vorlith_team::discovery::run_fixed_tmux(*job.authority->tmux, job.authority->home_path,
                                                     {"list-sessions", "-F", "#{session_name}"}, deadline, nullptr);
  if (!run) return std::unexpected(std::move(run.error()));
  // No server running, among other reasons: nothing to list.
  if (run->status != 0) return std::vector<std::string>{};
  return select_tile_sessions(run->stdout_bytes, job.routed);
}

std::expected<std::string, std::string> session_cwd(const Job& job, std::chrono::steady_clock::time_point deadline) {
  if (!vorlith_pty::is_safe_tmux_session_name(job.session)) return std::unexpected("tmux session name is invalid");
  if (!job.authority->tmux) return std::unexpected("tmux is unavailable");
  // "=" asks for the session of exactly this name: a bare name would also
  // find a session whose name only begins with it.
  auto run = vorlith_team::discovery::run_fixed_tmux(*job.authority->tmux, job.authority->home_path,
                                                     {"display-message", "-p", "-t", "=" + job.session + ":",
                                                      "#{pane_current_path}"},
                                                     deadline, nullptr);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != 0) return std::unexpected("tmux display-message failed");
  return parse_session_cwd(run->stdout_bytes);
}

// Keys in ascending byte order, as the generic objects of the wire hold them.
void write_teams(std::string& out, const std::vector<TeamConfig>& teams) {
  vorlith_core::json::Writer w(out);
  w.begin_array();
  for (const auto& team : teams) {
    w.begin_object();
    w.key("description");
    w.string(team.description);
    w.key("leadAgentId");
    w.string(team.leadAgentId);
    w.key("members");
    w.begin_array();
    for (const auto& m : team.members) {
      w.begin_object();
      w.key("agentId");
      w.string(m.agentId);
      w.key("backendType");
      w.string(m.backendType);
      w.key("color");
      w.string(m.color);
      w.key("cwd");
      w.string(m.cwd);
      w.key("isActive");
      w.boolean(m.isActive);
      w.key("name");
      w.string(m.name);
      w.key("tmuxPaneId");
      w.string(m.tmuxPaneId);
      w.end_object();
    }
    w.end_array();
    w.key("name");
    w.string(team.name);
    w.end_object();
  }
  w.end_array();
}

HostResponse failed(const WorkerContext& worker, std::string_view label, std::string_view cause) {
  vorlith_core::log::warn(kTarget, "Bounded Team discovery failed for {}: {}", label, cause);
  auto error = catalogue_error(Catalogue::TeamDiscovery, label);
  error.retryable = true;
  return HostResponse::from_error(worker.request_id, std::move(error));
}

HostResponse run_team_discovery_worker(const Job& job, const WorkerContext& worker) {
#ifdef VORLITH_TEST_SEAMS
  if (job.hold) job.hold->enter_and_wait_for(std::chrono::seconds(30));
#endif
  // The family always hands its workers a deadline.
  const auto deadline = worker.deadline.value_or(std::chrono::steady_clock::now());
  switch (job.kind) {
    case Kind::ListSessions: {
      auto names = list_tile_sessions(job, deadline);
      if (!names) return failed(worker, job.label, names.error());
      return HostResponse::make_success(worker.request_id, nlohmann::json(std::move(*names)));
    }
    case Kind::SessionCwd: {
      auto cwd = session_cwd(job, deadline);
      if (!cwd) return failed(worker, job.label, cwd.error());
      return HostResponse::make_success(worker.request_id, nlohmann::json(std::move(*cwd)));
    }
    case Kind::ClaudeTeams: {
      auto teams = vorlith_team::discovery::detect_claude_teams(*job.authority, deadline);
      if (!teams) return failed(worker, job.label, teams.error());
      HostResponse response = HostResponse::make_empty_success(worker.request_id);
      response.write_result = [teams = std::make_shared<const std::vector<TeamConfig>>(std::move(*teams))](
                                  std::string& out) { write_teams(out, *teams); };
      return response;
    }
  }
  return failed(worker, job.label, "unknown team discovery operation");
}

// Admission on the protocol thread, in the family's order: the limit, then
// the authority; the worker gets the authority by shared reference.
std::optional<HostResponse> start(MethodContext& ctx, Job job) {
  auto& state = ctx.router();
  const auto& info = family_info(Family::TeamDiscovery);
  if (state.workers.of(Family::TeamDiscovery).size() >= info.limit) return ctx.fail(busy_error(ctx.row()));
  const auto& authority = state.checks().team_authority;
  if (!authority) {
    vorlith_core::log::warn(kTarget, "Team discovery authority is unavailable: {}", authority.error());
    return ctx.fail(catalogue_error(Catalogue::TeamDiscovery, job.label));
  }
  job.authority = *authority;
#ifdef VORLITH_TEST_SEAMS
  // Tests that need workers to stay running hold them at the router's latch.
  if (const char* hold = std::getenv("VORLITH_TEST_HOLD_TEAM_DISCOVERY"); hold && std::string_view(hold) == "1")
    job.hold = ctx.test_latch();
#endif
  return ctx.start_worker(
      [job = std::make_shared<const Job>(std::move(job))](const WorkerContext& worker) {
        return run_team_discovery_worker(*job, worker);
      });
}

std::optional<HostResponse> handle_detect_tmux_sessions(MethodContext& ctx, EmptyParams) {
  Job job(Kind::ListSessions, ctx.operation());
  job.routed = ctx.router().pty.routed_ids();
  return start(ctx, std::move(job));
}

std::optional<HostResponse> handle_get_tmux_session_cwd(MethodContext& ctx, Deferred<TeamTmuxSessionParams> raw) {
  auto params = raw.decode_parsed();
  if (!params) return ctx.fail(std::move(params.error()));
  if (!vorlith_pty::is_safe_tmux_session_name(params->session))
    return ctx.fail(ResponseError::make("invalid_params", "tmux session name is invalid", false));
  Job job(Kind::SessionCwd, ctx.operation());
  job.session = std::move(params->session);
  return start(ctx, std::move(job));
}

std::optional<HostResponse> handle_detect_claude_teams(MethodContext& ctx, EmptyParams) {
  return start(ctx, Job(Kind::ClaudeTeams, ctx.operation()));
}

}  // namespace

std::expected<std::vector<std::string>, std::string> select_tile_sessions(std::string_view output,
                                                                          const std::set<std::string>& routed) {
  if (!vorlith_core::utf8::is_valid(output)) return std::unexpected("tmux session output is not UTF-8");
  std::vector<std::string> accepted;
  std::set<std::string_view> seen;
  bool within_limit = for_each_line(output, [&](std::string_view line) {
    if (accepted.size() >= kMaxTileSessions) return false;
    if (!line.starts_with(kTilePrefix) || !vorlith_pty::is_safe_tmux_session_name(line)) return true;
    if (routed.contains(std::string(line)) || !seen.insert(line).second) return true;
    accepted.emplace_back(line);
    return true;
  });
  if (!within_limit) return std::unexpected("tmux session result exceeds the item limit");
  return accepted;
}

std::expected<std::string, std::string> parse_session_cwd(std::string_view output) {
  if (!vorlith_core::utf8::is_valid(output)) return std::unexpected("tmux cwd output is not UTF-8");
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  bool clean = std::ranges::none_of(output, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
  if (output.empty() || output.size() > kMaxCwdBytes || output.front() != '/' || !clean)
    return std::unexpected("tmux cwd output is invalid");
  return std::string(output);
}

std::span<const MethodRow> team_discovery_rows() {
  // The team discovery methods copy the routed terminal ids and read the
  // team authority made with the router; test builds may hold their workers.
  constexpr std::uint16_t kServices = kRouter | kWorkers | kTestSeams;
  static const MethodRow rows[] = {
      family_row("team_detect_tmux_sessions", Family::TeamDiscovery, "detect_tmux_sessions",
                 bind<&handle_detect_tmux_sessions>(), kServices),
      family_row("team_get_tmux_session_cwd", Family::TeamDiscovery, "get_tmux_session_cwd",
                 bind<&handle_get_tmux_session_cwd>(), kServices),
      family_row("team_detect_claude_teams", Family::TeamDiscovery, "detect_claude_teams",
                 bind<&handle_detect_claude_teams>(), kServices),
  };
  return rows;
}

}  // namespace vorlith_host::router
