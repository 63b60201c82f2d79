/*
 * Declares five handlers of one shape: each takes the router by mutable reference and the request
 * read-only, and returns its HostResponse by value, so a forward declaration of HostRouter is
 * enough.
 */
#pragma once
// The methods answered on the protocol thread.
#include "vorlith_host/frame.hpp"

namespace vorlith_host::router {

class HostRouter;

HostResponse handle_host_status(HostRouter& router, const RequestFrame& request);
HostResponse handle_prepare_shutdown(HostRouter& router, const RequestFrame& request);
HostResponse handle_handshake(HostRouter& router, const RequestFrame& request);
HostResponse handle_git_watch_stop(HostRouter& router, const RequestFrame& request);
HostResponse handle_cli_discovery_enabled(HostRouter& router, const RequestFrame& request);

}  // namespace vorlith_host::router
