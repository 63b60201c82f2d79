// The terminal read family. The protocol thread checks the request, looks
// its tiles up in the terminal authority and answers what needs no reading;
// a worker then reads tmux scrollback or probes listening ports and writes
// the answer. The causes of failures go to the warning log only: the front
// end sees the family's error with the operation.
#include "vorlith_host/terminal_read.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "params/terminal.hpp"
#include "router_state.hpp"
#include "vorlith_core/writer.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_host/families.hpp"
#include "vorlith_host/terminals.hpp"
#include "vorlith_pty/port_probes.hpp"
#include "vorlith_team/host_tmux.hpp"

namespace vorlith_host {

// ---------------------------------------------------------------- lower case

struct LowerCaser::Map {
  UCaseMap* map = nullptr;
};

LowerCaser::LowerCaser() : map_(new Map) {
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language's own rules, the same mapping everywhere.
  map_->map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) map_->map = nullptr;
}

LowerCaser::~LowerCaser() {
  if (map_->map) ucasemap_close(map_->map);
  delete map_;
}

const std::string& LowerCaser::operator()(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    out_.assign(text);
    for (char& c : out_)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out_;
  }
  out_.clear();
  if (!map_->map || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) return out_;
  out_.resize(text.size() + text.size() / 2 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map_->map, out_.data(), static_cast<int32_t>(out_.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out_.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) break;
    out_.resize(static_cast<std::size_t>(n));
    return out_;
  }
  out_.clear();
  return out_;
}

// ---------------------------------------------------------------- port roots

std::optional<TerminalPortRoot> terminal_port_root(const TerminalAuthority& authority, const std::string& id) {
  auto* manager = authority.existing_manager();
  if (authority.cloud_sessions().contains(id) || !manager) return std::nullopt;
  auto recorded = manager->process_identity(id);
  if (!recorded) return std::nullopt;
  auto tmux_name = manager->tmux_session_name_of(id);
  auto tmux = manager->tmux_identity(id);
  std::optional<vorlith_pty::ProcessStartIdentity> verified;
  if (auto pid = manager->child_pid(id)) {
    auto live = vorlith_pty::inspect_process_identity(*pid);
    if (live && *live && (*live)->process_start == recorded->process_start)
      verified = vorlith_pty::ProcessStartIdentity{(*live)->process_start, (*live)->pid, (*live)->session_id};
  }
  if (tmux) return TerminalPortRoot{id, std::move(*tmux)};
  if (tmux_name || !verified) return std::nullopt;
  return TerminalPortRoot{id, std::move(*verified)};
}

}  // namespace vorlith_host

namespace vorlith_host::router {
namespace {

using Clock = std::chrono::steady_clock;
using vorlith_team::TeamAuthority;

constexpr std::string_view kTarget = "vorlith_host::router";
constexpr std::size_t kMaxTiles = 128;
constexpr std::size_t kMaxTileIdBytes = 768;
constexpr std::size_t kMaxQueryBytes = 4096;
constexpr std::size_t kMaxLineBytes = 16'384;
constexpr std::uint64_t kMaxScrollbackBytes = 4'194'304;
constexpr std::size_t kMaxMatchesPerTile = 5;
constexpr std::size_t kMaxMatchChars = 200;
constexpr std::uint64_t kMatchOverhead = 64;
constexpr std::uint64_t kMaxResultBytes = 524'288;
constexpr std::size_t kMaxTilePorts = 256;

using SharedAuthority = std::shared_ptr<const TeamAuthority>;
using SharedProbes = std::shared_ptr<const vorlith_pty::FixedProbes>;

struct ScrollbackTarget {
  std::string tile_id;
  vorlith_pty::TmuxIdentity tmux;
};

// A result, or the cause of a failed read (logged, never sent).
using ReadOutcome = std::expected<HostResponse, std::string>;

ResponseError terminal_read_error_response(std::string_view code, std::string_view operation, bool retryable) {
  return ResponseError::make(std::string(code), std::string(catalogue_texts(Catalogue::TerminalRead).error_message),
                             retryable)
      .with_operation(operation);
}

// No character below U+0020 and no U+007F, as UTF-8.
bool printable_text(std::string_view text) {
  if (!vorlith_core::utf8::is_valid(text)) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

bool tile_ids_valid(const std::vector<std::string>& ids) {
  if (ids.size() > kMaxTiles) return false;
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    if (id.empty() || id.size() > kMaxTileIdBytes || !printable_text(id)) return false;
    if (!seen.insert(id).second) return false;
  }
  return true;
}

nlohmann::json unavailable(std::string_view reason) {
  return nlohmann::json{{"reason", reason}, {"status", "unavailable"}};
}

// The team authority the router built, or none when it could not be.
SharedAuthority team_authority(const ConstructionChecks& checks) {
  if (!checks.team_authority) return nullptr;
  return *checks.team_authority;
}

SharedProbes fixed_probes(const ConstructionChecks& checks) {
  if (!checks.port_probes) return nullptr;
  return *checks.port_probes;
}

vorlith_team::DiscoverySupervision supervision(const WorkerContext& worker) {
  return {worker.stop, worker.deadline.value_or(Clock::now())};
}

// ---------------------------------------------------------------- search

// The first `kMaxMatchChars` scalar values of the trimmed line, with "…"
// when more followed.
std::string match_text(std::string_view line) {
  auto text = vorlith_core::utf8::trim_white_space(line);
  std::size_t chars = 0, bytes = 0;
  while (bytes < text.size() && chars < kMaxMatchChars) {
    auto cp = vorlith_core::utf8::decode(text.substr(bytes));
    bytes += cp ? cp->length : 1;
    ++chars;
  }
  if (bytes >= text.size()) return std::string(text);
  return fmt::format("{}…", text.substr(0, bytes));
}

struct Match {
  const std::string* tile_id;
  std::size_t line;
  std::string text;
};

ReadOutcome search_scrollback(const WorkerContext& worker, const SharedAuthority& authority,
                              const std::string& query, const std::vector<ScrollbackTarget>& targets) {
  if (!authority) return std::unexpected("terminal tmux authority is unavailable");
  LowerCaser lower;
  const std::string needle = lower(query);
  std::uint64_t scrollback_bytes = 0, result_bytes = 0;
  std::vector<Match> matches;
  for (const auto& target : targets) {
    auto captured = vorlith_team::discovery::capture_host_scrollback(*authority, target.tmux.session_name,
                                                                     target.tmux.incarnation, supervision(worker));
    if (!captured) return std::unexpected(std::move(captured.error()));
    // The session is no longer the host's own: nothing of it is read.
    if (!*captured) continue;
    std::size_t found = 0;
    const auto& lines = **captured;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.size() > kMaxLineBytes) return std::unexpected("terminal scrollback line exceeds the safety limit");
      scrollback_bytes += line.size();
      if (scrollback_bytes > kMaxScrollbackBytes)
        return std::unexpected("terminal scrollback aggregate exceeds the safety limit");
      if (found == kMaxMatchesPerTile) continue;
      if (lower(line).find(needle) == std::string::npos) continue;
      std::string text = match_text(line);
      result_bytes += kMatchOverhead + target.tile_id.size() + text.size();
      if (result_bytes > kMaxResultBytes) return std::unexpected("terminal search result exceeds the safety limit");
      matches.push_back(Match{&target.tile_id, i, std::move(text)});
      ++found;
    }
  }
  HostResponse response = HostResponse::make_empty_success(worker.request_id);
  response.write_result = [matches = std::move(matches)](std::string& out) {
    vorlith_core::json::Writer w(out);
    w.begin_object();
    w.key("matches");
    w.begin_array();
    for (const auto& m : matches) {
      w.begin_object();
      w.key("line");
      w.unsigned_integer(m.line);
      w.key("text");
      w.string(m.text);
      w.key("tileId");
      w.string(*m.tile_id);
      w.end_object();
    }
    w.end_array();
    w.key("status");
    w.string("available");
    w.end_object();
  };
  return response;
}

// ---------------------------------------------------------------- ports

ReadOutcome detect_ports(const WorkerContext& worker, const SharedAuthority& authority, const SharedProbes& probes,
                         const std::vector<TerminalPortRoot>& tiles) {
  if (!probes) return HostResponse::make_success(worker.request_id, unavailable("terminal-read-unavailable"));
  const auto deadline = worker.deadline.value_or(Clock::now());
  std::vector<vorlith_pty::ProcessStartIdentity> roots;
  std::vector<std::vector<std::uint32_t>> tile_pids;
  for (const auto& tile : tiles) {
    auto& pids = tile_pids.emplace_back();
    if (const auto* process = std::get_if<vorlith_pty::ProcessStartIdentity>(&tile.root)) {
      roots.push_back(*process);
      pids.push_back(process->pid);
      continue;
    }
    const auto& tmux = std::get<vorlith_pty::TmuxIdentity>(tile.root);
    if (!authority) return std::unexpected("terminal tmux authority is unavailable");
    auto first = vorlith_team::discovery::host_port_roots(*authority, tmux.session_name, tmux.incarnation,
                                                          supervision(worker));
    if (!first) return std::unexpected(std::move(first.error()));
    std::vector<vorlith_pty::ProcessStartIdentity> frozen;
    for (auto pid : *first) {
      auto identity = vorlith_pty::inspect_process_identity(pid);
      if (!identity) return std::unexpected(std::move(identity.error()));
      if (!*identity) return std::unexpected("tmux pane process disappeared during identity freeze");
      frozen.push_back({(*identity)->process_start, pid, (*identity)->session_id});
    }
    auto second = vorlith_team::discovery::host_port_roots(*authority, tmux.session_name, tmux.incarnation,
                                                           supervision(worker));
    if (!second) return std::unexpected(std::move(second.error()));
    if (*second != *first) return std::unexpected("tmux pane membership changed during port detection");
    for (auto& root : frozen) {
      pids.push_back(root.pid);
      roots.push_back(std::move(root));
    }
  }
  if (roots.empty()) return HostResponse::make_success(worker.request_id, unavailable("no-live-terminals"));

  auto ports = vorlith_pty::detect_listening_ports(*probes, roots, deadline, worker.stop);
  if (!ports) {
    const auto& cause = ports.error();
    // Cut short by the deadline or a stop: the terminals are unavailable.
    if (cause.find("deadline exceeded") != std::string::npos ||
        cause.find("cancelled or expired") != std::string::npos ||
        cause.find("process probe cancelled") != std::string::npos) {
      vorlith_core::log::warn(kTarget, "terminal read detect_ports stopped: {}", cause);
      return HostResponse::make_success(worker.request_id, unavailable("terminal-read-unavailable"));
    }
    return std::unexpected(cause);
  }

  std::string text;
  try {
    vorlith_core::json::Writer w(text);
    w.begin_object();
    w.key("portsByTile");
    w.begin_object();
    // Tiles were checked unique; the object's keys ascend by byte.
    std::vector<std::size_t> order(tiles.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return tiles[a].tile_id < tiles[b].tile_id; });
    for (auto i : order) {
      std::set<std::uint16_t> merged;
      for (auto pid : tile_pids[i])
        if (auto found = ports->find(pid); found != ports->end())
          merged.insert(found->second.begin(), found->second.end());
      if (merged.size() > kMaxTilePorts)
        return std::unexpected("terminal tile listening ports exceed the safety limit");
      w.key(tiles[i].tile_id);
      w.begin_array();
      for (auto port : merged) w.unsigned_integer(port);
      w.end_array();
    }
    w.end_object();
    w.key("status");
    w.string("available");
    w.end_object();
  } catch (const std::exception&) {
    return std::unexpected("serialize terminal port result");
  }
  if (text.size() > kMaxResultBytes) return std::unexpected("terminal port result exceeds the safety limit");
  HostResponse response = HostResponse::make_empty_success(worker.request_id);
  response.write_result = [text = std::move(text)](std::string& out) { out += text; };
  return response;
}

// ---------------------------------------------------------------- handlers

#ifdef VORLITH_TEST_SEAMS
// With VORLITH_TEST_TERMINAL_READ_LATCH=1 every worker first waits at the
// router's test latch, so a test can hold the family full.
void wait_at_test_latch(const std::shared_ptr<TestLatch>& latch, const WorkerContext& worker) {
  if (!latch) return;
  std::unique_lock lock(latch->mutex);
  ++latch->entered;
  latch->cv.notify_all();
  while (!latch->open && !worker.stop_requested()) latch->cv.wait_for(lock, std::chrono::milliseconds(5));
}

std::shared_ptr<TestLatch> test_latch_of(MethodContext& ctx) {
  static const bool armed = [] {
    const char* v = std::getenv("VORLITH_TEST_TERMINAL_READ_LATCH");
    return v && std::string_view(v) == "1";
  }();
  return armed ? ctx.test_latch() : nullptr;
}
#endif

// Starts the worker that runs `read`; the family's busy answer when full.
template <class Read>
std::optional<HostResponse> start_read(MethodContext& ctx, Read read) {
  const std::string operation(ctx.operation());
#ifdef VORLITH_TEST_SEAMS
  auto latch = test_latch_of(ctx);
#endif
  auto started = ctx.start_worker([=, read = std::move(read)](const WorkerContext& worker) {
#ifdef VORLITH_TEST_SEAMS
    wait_at_test_latch(latch, worker);
#endif
    ReadOutcome outcome = read(worker);
    if (outcome) return std::move(*outcome);
    vorlith_core::log::warn(kTarget, "terminal read {} failed: {}", operation, outcome.error());
    return HostResponse::from_error(worker.request_id,
                                    terminal_read_error_response("terminal_read_error", operation, true));
  });
  // A worker that could not start leaves the request retryable.
  if (started && started->error && started->error->code == "terminal_read_error") started->error->retryable = true;
  return started;
}

std::optional<HostResponse> handle_search_scrollback(MethodContext& ctx, TerminalScrollbackSearchParams params) {
  const auto operation = ctx.operation();
  if (!tile_ids_valid(params.tileIds) || params.query.size() > kMaxQueryBytes || !printable_text(params.query))
    return ctx.fail(terminal_read_error_response("invalid_params", operation, false));
  auto query = vorlith_core::utf8::trim_white_space(params.query);
  if (query.empty()) return ctx.succeed(nlohmann::json{{"matches", nlohmann::json::array()}, {"status", "available"}});
  auto authority = team_authority(ctx.checks());
  if (!authority) return ctx.succeed(unavailable("terminal-read-unavailable"));
  auto& state = ctx.router();
  std::vector<ScrollbackTarget> targets;
  for (const auto& id : params.tileIds)
    if (auto tmux = terminal_tmux_identity(state.pty, id)) targets.push_back({id, std::move(*tmux)});
  if (targets.empty()) return ctx.succeed(unavailable("no-host-owned-tmux"));
  return start_read(ctx, [authority, query = std::string(query), targets = std::move(targets)](
                             const WorkerContext& worker) {
    return search_scrollback(worker, authority, query, targets);
  });
}

std::optional<HostResponse> handle_detect_ports(MethodContext& ctx, TerminalTileIdsParams params) {
  if (!tile_ids_valid(params.tileIds))
    return ctx.fail(terminal_read_error_response("invalid_params", ctx.operation(), false));
  auto& state = ctx.router();
  std::vector<TerminalPortRoot> tiles;
  for (const auto& id : params.tileIds)
    if (auto root = terminal_port_root(state.pty, id)) tiles.push_back(std::move(*root));
  if (tiles.empty()) return ctx.succeed(unavailable("no-live-terminals"));
  const auto& checks = ctx.checks();
  return start_read(ctx, [authority = team_authority(checks), probes = fixed_probes(checks),
                          tiles = std::move(tiles)](const WorkerContext& worker) {
    return detect_ports(worker, authority, probes, tiles);
  });
}

}  // namespace

const Binding bindings::terminal_search_scrollback = bind<&handle_search_scrollback>();
const Binding bindings::terminal_detect_ports = bind<&handle_detect_ports>();

}  // namespace vorlith_host::router
