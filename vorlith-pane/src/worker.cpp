#include "vorlith_build/seams.hpp"
#include "vorlith_pane/worker.hpp"

#include <limits>
#include <thread>
#include <vector>

#include "vorlith_pane/test_seams.hpp"

namespace vorlith_pane {
namespace {

using namespace std::chrono_literals;

// Each capture and each renewal by the poller gets this long.
constexpr auto kPollerCommandBound = 1s;
constexpr auto kPollPeriod = 300ms;
constexpr auto kStopCheckStep = 10ms;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

Clock::duration poller_command_bound() {
#ifdef VORLITH_TEST_SEAMS
  return test_seams::poll_step_bound(kPollerCommandBound);
#else
  return kPollerCommandBound;
#endif
}

using Answer = std::expected<std::optional<std::uint64_t>, std::string>;

Answer register_run(PaneJob& job, PaneStartJob& start, vorlith_team::PaneLease lease) {
  auto& registry = *job.registry;
  auto tables = registry.tables().lock();
  if (tables.poisoned()) return fail("pane authority lock failed");
  const auto& reservation = start.reservation.reservation();
  if (auto it = tables->reservations.find(start.tile_id);
      it == tables->reservations.end() || it->second != reservation.token)
    return fail("pane start was superseded");

  auto existing = tables->runs.find(start.tile_id);
  if (existing == tables->runs.end() && tables->runs.size() >= registry.capacity())
    return fail("pane polling capacity is busy");
  // The replaced run ends quietly: its stream gets no exit, since the tile
  // lives on in the new run.
  if (existing != tables->runs.end()) {
    PaneRun old = std::move(existing->second);
    tables->runs.erase(existing);
    old.stop->store(true, std::memory_order_release);
    if (old.poller.joinable()) old.poller.join();
  }

  if (auto in_time = check_tmux_deadline(job.deadline); !in_time) return std::unexpected(std::move(in_time.error()));
  if (tables->run_generation == std::numeric_limits<std::uint64_t>::max()) return fail("pane run generation exhausted");
  const std::uint64_t run_id = ++tables->run_generation;

  PaneRun run;
  run.pane_id = start.pane_id;
  run.authority = job.authority;
  run.lease = std::make_shared<vorlith_core::PoisonMutex<vorlith_team::PaneLease>>(std::in_place, std::move(lease));
  run.stop = std::make_shared<std::atomic<bool>>(false);
  run.run_id = run_id;
  auto poller = vorlith_platform::spawn_named_thread(
      "vorlith-pane-" + std::to_string(run_id),
      [tile = start.tile_id, pane = start.pane_id, lease = run.lease, authority = run.authority, stop = run.stop,
       events = job.events, run_id] {
        run_pane_output_capture(tile, pane, lease, authority, stop, events, run_id);
      });
  if (!poller) return fail("pane poller could not start");
  run.poller = std::move(*poller);
  tables->runs.insert_or_assign(start.tile_id, std::move(run));
  start.reservation.keep();
  return run_id;
}

Answer start_run(PaneJob& job, PaneStartJob& start) {
  if (!job.authority) return fail("Team discovery authority is unavailable");
  if (!is_valid_pane_tile_id(start.tile_id)) return fail("pane tile id is invalid");
  if (start.reservation.reservation().tile_id != start.tile_id)
    return fail("pane start reservation tile does not match");
  auto lease = vorlith_team::discovery::authorize_team_pane(*job.authority, start.tile_id, start.pane_id,
                                                            job.deadline);
  if (!lease) return std::unexpected(std::move(lease.error()));
  if (auto in_time = check_tmux_deadline(job.deadline); !in_time) return std::unexpected(std::move(in_time.error()));
  return register_run(job, start, std::move(*lease));
}

Answer send_keys(PaneJob& job, const PaneSendKeysJob& keys) {
  if (!is_valid_pane_tile_id(keys.tile_id)) return fail("pane tile id is invalid");
  if (keys.run_id == 0) return fail("pane run id is invalid");
  if (!is_valid_pane_input(keys.data)) return fail("pane input is invalid");
  auto tables = job.registry->tables().lock();
  if (tables.poisoned()) return fail("pane authority lock failed");
  auto it = tables->runs.find(keys.tile_id);
  if (it == tables->runs.end() || it->second.run_id != keys.run_id) return fail("pane run is stale or unavailable");
  const PaneRun& run = it->second;
  auto lease = run.lease->lock();
  if (lease.poisoned()) return fail("pane lease lock failed");
  if (auto renewed = renew_pane_lease(*lease, *run.authority, keys.tile_id, run.pane_id, job.deadline); !renewed)
    return std::unexpected(std::move(renewed.error()));
  if (auto sent = vorlith_team::discovery::send_keys_authorized(*lease, keys.data, job.deadline); !sent)
    return std::unexpected(std::move(sent.error()));
  if (auto in_time = check_tmux_deadline(job.deadline); !in_time) return std::unexpected(std::move(in_time.error()));
  return std::nullopt;
}

Answer stop_run(PaneJob& job, const PaneStopJob& stop) {
  if (!is_valid_pane_tile_id(stop.tile_id)) return fail("pane tile id is invalid");
  if (stop.run_id == 0) return fail("pane run id is invalid");
  auto tables = job.registry->tables().lock();
  if (tables.poisoned()) return fail("pane authority lock failed");
  auto it = tables->runs.find(stop.tile_id);
  if (it == tables->runs.end() || it->second.run_id != stop.run_id) return fail("pane run is stale or unavailable");
  PaneRun run = std::move(it->second);
  tables->runs.erase(it);
  tables->reservations.erase(stop.tile_id);
  // A stopped run ends quietly: the front end asked for it.
  run.stop->store(true, std::memory_order_release);
  if (run.poller.joinable()) run.poller.join();
  return std::nullopt;
}

// One capture under the lease, renewing it first when it has expired.
std::expected<std::string, std::string> capture_screen(const LeaseCell& cell,
                                                       const vorlith_team::TeamAuthority* authority,
                                                       const std::string& tile_id, const std::string& pane_id) {
  auto lease = cell->lock();
  if (lease.poisoned()) return fail("pane lease lock failed");
  if (Clock::now() >= lease->expiry) {
    if (!authority) return fail("Team discovery authority is unavailable");
    if (auto renewed = renew_pane_lease(*lease, *authority, tile_id, pane_id, Clock::now() + poller_command_bound());
        !renewed)
      return std::unexpected(std::move(renewed.error()));
  }
  const auto deadline = Clock::now() + poller_command_bound();
  if (Clock::now() >= lease->expiry) return fail("Claude team pane authorization lease expired");
  // The visible screen only, with its colours and attributes (-e).
  const std::vector<std::string> args{"capture-pane", "-t", lease->pane_id, "-e", "-p"};
  auto run = vorlith_team::discovery::run_fixed_tmux(lease->tmux, lease->home_path, args, deadline, nullptr);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != 0) return fail("authorized tmux capture-pane failed");
  return std::move(run->stdout_bytes);
}

// Sleeps until `period` after `began`, in short steps so a stop is noticed
// at once; true when the stop flag was set.
bool wait_or_stop(const StopFlag& stop, Clock::time_point began, std::chrono::milliseconds period) {
  const auto until = began + period;
  while (!stop->load(std::memory_order_acquire)) {
    const auto now = Clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(kStopCheckStep, until - now));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> check_tmux_deadline(Clock::time_point deadline) {
  if (Clock::now() >= deadline) return fail("tmux command deadline exceeded");
  return {};
}

std::expected<void, std::string> renew_pane_lease(vorlith_team::PaneLease& lease,
                                                  const vorlith_team::TeamAuthority& authority,
                                                  std::string_view tile_id, std::string_view pane_id,
                                                  Clock::time_point deadline) {
  if (Clock::now() < lease.expiry) return {};
  auto fresh = vorlith_team::discovery::authorize_team_pane(authority, tile_id, pane_id, deadline);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  lease = std::move(*fresh);
  return {};
}

std::expected<std::optional<std::uint64_t>, std::string> run_pane_worker(PaneJob& job) {
  return std::visit(
      [&](auto& kind) -> Answer {
        using Kind = std::remove_cvref_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, PaneStartJob>) {
          auto answer = start_run(job, kind);
          // Given back here, once the registry is unlocked, rather than
          // whenever the job is dropped.
          if (!answer) kind.reservation.give_back();
          return answer;
        } else if constexpr (std::is_same_v<Kind, PaneSendKeysJob>) {
          return send_keys(job, kind);
        } else {
          return stop_run(job, kind);
        }
      },
      job.kind);
}

void run_pane_output_capture(const std::string& tile_id, const std::string& pane_id, const LeaseCell& lease,
                             const SharedTeamAuthority& authority, const StopFlag& stop,
                             const SharedPaneEvents& events, std::uint64_t run_id) {
  std::optional<std::string> last_sent;
  bool failed = false;
  while (!stop->load(std::memory_order_acquire)) {
    auto screen = capture_screen(lease, authority.get(), tile_id, pane_id);
    if (!screen) {
      failed = true;
      break;
    }
    // An idle pane costs no traffic: only a changed screen is sent.
    if (!last_sent || *last_sent != *screen) {
      events->output(tile_id, run_id, *screen);
      last_sent = std::move(*screen);
    }
#ifdef VORLITH_TEST_SEAMS
    test_seams::count_capture(run_id);
#endif
    if (wait_or_stop(stop, Clock::now(), kPollPeriod)) break;
  }
  if (failed && !stop->load(std::memory_order_acquire)) events->exit(tile_id, run_id);
}

}  // namespace vorlith_pane
