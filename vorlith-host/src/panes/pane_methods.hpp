#pragma once
// The pane methods, which watch and drive the tmux pane of a Claude team
// member: checked on the protocol thread, worked on the pane family's
// workers against the router's pane registry.
#include <cstdint>
#include <memory>
#include <string_view>

#include "vorlith_host/frame.hpp"
#include "vorlith_host/registry.hpp"
#include "vorlith_pane/worker.hpp"

namespace vorlith_host::router {

// The registry rows of these methods, in digest order.
std::span<const MethodRow> pane_rows();

// Writes a run's "pane.output" and "pane.exit" frames on "pane:{runId}".
std::shared_ptr<vorlith_pane::PaneEvents> pane_event_writer(SharedOutput output);

}  // namespace vorlith_host::router
