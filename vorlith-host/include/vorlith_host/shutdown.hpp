#pragma once
namespace vorlith_host::router {
class HostRouter;
}

namespace vorlith_host {

// Runs when the transport closed or failed: stops the worker families with
// short bounded waits. Does nothing before a handshake has succeeded.
void shutdown_after_transport_closed(router::HostRouter& router);

}  // namespace vorlith_host
