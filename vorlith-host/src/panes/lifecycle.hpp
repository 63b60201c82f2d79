#pragma once
// The pane runs as the router's stop paths see them.
#include <memory>

#include "host/subsystem.hpp"
#include "vorlith_pane/registry.hpp"

namespace vorlith_host::router {

// "panes": "drain" ends every pane start reservation, every pane run and
// its poller.
Subsystem panes_subsystem(const std::shared_ptr<vorlith_pane::PaneRegistry>& registry);

}  // namespace vorlith_host::router
