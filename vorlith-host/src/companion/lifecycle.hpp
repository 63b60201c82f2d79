#pragma once
// The companion server as the router's stop paths see it.
#include "host/subsystem.hpp"
#include "vorlith_companion/manager.hpp"

namespace vorlith_host::router {

// "companion": "stop" stops whatever run of the server is up.
Subsystem companion_subsystem(vorlith_companion::CompanionManager& companion);

}  // namespace vorlith_host::router
