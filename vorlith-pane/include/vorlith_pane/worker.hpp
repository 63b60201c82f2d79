#pragma once
// The work of the pane methods, done on a pane worker thread, and the
// poller thread of each run, which captures the pane's screen every 300 ms
// and reports each changed screen.
//
// Failures are texts for the log; the front end only ever learns that the
// operation failed.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorlith_pane/registry.hpp"

namespace vorlith_pane {

// Where a run reports, on the run's own stream. Callable from any thread;
// a failed write is the implementation's to log.
class PaneEvents {
 public:
  virtual ~PaneEvents() = default;
  // One captured screen, as tmux printed it (escape sequences included).
  virtual void output(std::string_view tile_id, std::uint64_t run_id, std::string_view screen) = 0;
  // The run's poller ended without being told to.
  virtual void exit(std::string_view tile_id, std::uint64_t run_id) = 0;
};

using SharedPaneEvents = std::shared_ptr<PaneEvents>;

// A start's reservation until its job decides. Given back when dropped, so
// a job that never ran (its thread could not start) or failed leaves the
// tile free; a start that registered its run keeps it.
class ReservationHold {
 public:
  ReservationHold(std::shared_ptr<PaneRegistry> registry, PaneStartReservation reservation)
      : registry_(std::move(registry)), reservation_(std::move(reservation)) {}
  ReservationHold(ReservationHold&& other) noexcept
      : registry_(std::move(other.registry_)), reservation_(std::move(other.reservation_)) {}
  ReservationHold& operator=(ReservationHold&&) = delete;
  ~ReservationHold() { give_back(); }

  const PaneStartReservation& reservation() const { return reservation_; }
  void keep() { registry_.reset(); }
  void give_back() {
    if (auto registry = std::move(registry_)) release_pane_start(*registry, reservation_);
  }

 private:
  std::shared_ptr<PaneRegistry> registry_;
  PaneStartReservation reservation_;
};

struct PaneStartJob {
  std::string tile_id;
  std::string pane_id;
  ReservationHold reservation;
};

struct PaneSendKeysJob {
  std::string tile_id;
  std::uint64_t run_id = 0;
  std::string data;
};

struct PaneStopJob {
  std::string tile_id;
  std::uint64_t run_id = 0;
};

struct PaneJob {
  Clock::time_point deadline;  // pane workers have no cancel flag; they end by it
  std::variant<PaneStartJob, PaneSendKeysJob, PaneStopJob> kind;
  std::shared_ptr<PaneRegistry> registry;
  SharedTeamAuthority authority;  // a start's; may be null
  SharedPaneEvents events;
};

// The job's answer: the new run's id for a start, none for the others.
std::expected<std::optional<std::uint64_t>, std::string> run_pane_worker(PaneJob& job);

// Body of the poller thread "vorlith-pane-{runId}": runs until its stop
// flag is set, or until a capture or a lease renewal fails, which reports
// the run's exit.
void run_pane_output_capture(const std::string& tile_id, const std::string& pane_id, const LeaseCell& lease,
                             const SharedTeamAuthority& authority, const StopFlag& stop,
                             const SharedPaneEvents& events, std::uint64_t run_id);

// Nothing before the deadline; "tmux command deadline exceeded" from it on.
std::expected<void, std::string> check_tmux_deadline(Clock::time_point deadline);

// Replaces an expired lease with a fresh authorization; a valid one is
// left as it is.
std::expected<void, std::string> renew_pane_lease(vorlith_team::PaneLease& lease,
                                                  const vorlith_team::TeamAuthority& authority,
                                                  std::string_view tile_id, std::string_view pane_id,
                                                  Clock::time_point deadline);

}  // namespace vorlith_pane
