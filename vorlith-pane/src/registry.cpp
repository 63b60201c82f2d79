#include "vorlith_pane/registry.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace vorlith_pane {
namespace {

bool has_control_char(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

PaneRegistry::~PaneRegistry() { drain_pane_runs(*this); }

bool is_valid_pane_tile_id(std::string_view tile_id) {
  return !tile_id.empty() && tile_id.size() <= kMaxPaneTileIdBytes && !has_control_char(tile_id);
}

bool is_valid_pane_id(std::string_view pane_id) {
  if (pane_id.size() < 2 || pane_id.size() > 21 || pane_id.front() != '%') return false;
  return std::ranges::all_of(pane_id.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_valid_pane_input(std::string_view data) {
  return !data.empty() && data.size() <= kMaxPaneInputBytes && data.find('\0') == std::string_view::npos;
}

std::expected<PaneStartReservation, std::string> reserve_pane_start(PaneRegistry& registry,
                                                                    std::string_view tile_id) {
  if (!is_valid_pane_tile_id(tile_id)) return std::unexpected(std::string("pane tile id is invalid"));
  auto tables = registry.tables().lock();
  if (tables.poisoned()) return std::unexpected(std::string("pane authority lock failed"));
  if (tables->reservation_counter == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string("pane start reservation exhausted"));
  const std::uint64_t token = ++tables->reservation_counter;
  tables->reservations.insert_or_assign(std::string(tile_id), token);
  return PaneStartReservation{std::string(tile_id), token};
}

void release_pane_start(PaneRegistry& registry, const PaneStartReservation& reservation) {
  auto tables = registry.tables().lock();
  if (tables.poisoned()) return;
  if (auto it = tables->reservations.find(reservation.tile_id);
      it != tables->reservations.end() && it->second == reservation.token)
    tables->reservations.erase(it);
}

void drain_pane_runs(PaneRegistry& registry) {
  std::vector<PaneRun> taken;
  {
    auto tables = registry.tables().lock();
    if (tables.poisoned()) return;
    tables->reservations.clear();
    taken.reserve(tables->runs.size());
    for (auto& [tile, run] : tables->runs) taken.push_back(std::move(run));
    tables->runs.clear();
  }
  // Every poller is told first, so they wind down together rather than one
  // after another.
  for (auto& run : taken) run.stop->store(true, std::memory_order_release);
  for (auto& run : taken)
    if (run.poller.joinable()) run.poller.join();
}

}  // namespace vorlith_pane
