#pragma once
// The router: the path every request takes (reap finished workers, check
// the envelope, find the method's row, answer on the protocol thread or
// admit the request into its worker family) and the host's three stop
// paths. Subsystem state lives in the subsystem objects it holds.
#include "vorlith_build/seams.hpp"
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_host/frame.hpp"

namespace vorlith_host::router {

struct RouterState;

class HostRouter {
 public:
  explicit HostRouter(SharedOutput output);
  // Runs the router-drop stop table.
  ~HostRouter();
  HostRouter(const HostRouter&) = delete;
  HostRouter& operator=(const HostRouter&) = delete;

  // The response to write now, or none when a worker writes it later. A
  // handler may take the request's id for its answer (host_status does);
  // nothing else of the request is changed.
  std::optional<HostResponse> dispatch(RequestFrame& request);
  std::optional<HostResponse> dispatch(RequestFrame&& request) { return dispatch(request); }

  // None when the request's envelope is acceptable, else the refusal.
  std::optional<HostResponse> check_envelope(const RequestFrame& request) const;

  // Stops the work of a closed transport within short bounds. Does nothing
  // before a handshake has succeeded.
  void shutdown_after_transport_closed();

  // Set by a prepare_shutdown that found nothing pending.
  bool shutting_down() const;
  const SharedOutput& output() const;

#ifdef VORLITH_TEST_SEAMS
  // Treats the handshake as done without a profile.
  void presume_handshake_for_tests();
  // Records the label of every stop step run from now on, the router's
  // teardown included, into `trace`.
  void trace_stop_steps(std::shared_ptr<std::vector<std::string>> trace);
#endif

 private:
  std::unique_ptr<RouterState> state_;
};

bool is_valid_method_name(std::string_view method);

}  // namespace vorlith_host::router
