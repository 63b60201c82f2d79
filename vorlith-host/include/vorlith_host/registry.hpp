#pragma once
// The host's method registry: one row per method, in the order over which
// the handshake's capability digest is computed. A row names the method's
// family (or the protocol thread), its operation word, how its params are
// read, the services its handler may reach, and the handler. The digest,
// method_not_found, family admission and the refusals of methods whose
// subsystem is not part of the host yet all derive from these rows.
//
// Each subsystem writes its rows beside its handlers, in tables of its own
// that the registry lists in digest order; a row binds its handler with
// `bind<&fn>()`, and the binder reads the handler's signature to learn how
// params are decoded:
//   HostResponse fn(MethodContext&)                  params ignored
//   HostResponse fn(MethodContext&, EmptyParams)     only {} or []
//   HostResponse fn(MethodContext&, P)               record P, decoded first
//   HostResponse fn(MethodContext&, Deferred<P>)     record P, decoded by the
//                                                    handler when it chooses
// and each may return std::optional<HostResponse> instead, where none means
// a worker answers later.
//
// A method whose subsystem is not part of the host yet is bound with
// `bind_not_built<P>()`: it reads its record P (or only {} or [] for
// EmptyParams) exactly as its handler will, so a params shape error is
// answered as such, and then refuses with its catalogue's answer.
#include "vorlith_build/seams.hpp"
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>

#include "vorlith_host/families.hpp"
#include "vorlith_host/frame.hpp"

namespace vorlith_pane {
class PaneRegistry;
}
namespace vorlith_persistence::session_db {
class SessionDb;
}

namespace vorlith_host::router {

class HostRouter;
struct RouterState;
struct ProfileSession;
struct ConstructionChecks;
struct PersistenceWorkerHandle;
struct MethodRow;

enum class ParamsKind : std::uint8_t { Record, Empty, Ignored };

// What a handler may reach besides its params; a row declares the services
// its handler uses and the context refuses the others.
enum Service : std::uint16_t {
  kNoServices = 0,
  kProfile = 1 << 0,      // the profile session set by the handshake
  kPersistence = 1 << 1,  // the profile persistence worker
  kChecks = 1 << 2,       // outcomes of the checks made while building the router
  kWorkers = 1 << 3,      // admission into the method's worker family
  // The whole router: the host's own methods, and the terminal methods,
  // whose terminals, routed ids and worker cancellations the router owns.
  kRouter = 1 << 4,
  kTestSeams = 1 << 5,    // test-only state
  kPanes = 1 << 6,        // the pane registry
  kSessionDb = 1 << 7,    // the profile's session database handle
};

// The shared state a worker body gets: never the router.
struct WorkerContext {
  std::string request_id;
  std::string method;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // When the worker was prepared: the instant its deadline counts from.
  std::chrono::steady_clock::time_point dispatched;
  std::shared_ptr<std::atomic<bool>> stop;  // null for families without one
  SharedOutput output;

  bool stop_requested() const { return stop && stop->load(std::memory_order_acquire); }
  bool past_deadline() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
};

// The operation of a worker: the response it writes.
using WorkerBody = std::function<HostResponse(const WorkerContext&)>;

#ifdef VORLITH_TEST_SEAMS
struct TestLatch;
#endif

// What one request's handler sees.
class MethodContext {
 public:
  MethodContext(RouterState& state, const MethodRow& row, RequestFrame& request)
      : state_(state), row_(row), request_(request) {}

  const std::string& id() const { return request_.id; }
  // The id moved out, for the answer of a handler that reads nothing of
  // the request after it: id() is empty afterwards.
  std::string take_id() { return std::move(request_.id); }
  const std::string& method() const { return request_.method; }
  const MethodRow& row() const { return row_; }
  std::string_view operation() const;
  std::uint64_t deadline_ms() const { return request_.deadlineMs; }
  const vorlith_core::json::RawJson& raw_params() const { return request_.params; }
  const SharedOutput& output() const;

  // Declared services.
  const std::shared_ptr<ProfileSession>& profile() const;
  PersistenceWorkerHandle* persistence() const;
  const ConstructionChecks& checks() const;
  // The host's own methods (handshake, host_status, prepare_shutdown).
  RouterState& router() const;
  const std::shared_ptr<vorlith_pane::PaneRegistry>& pane_registry() const;
  // The profile's shared session database; null while the profile has none.
  const vorlith_persistence::session_db::SessionDb* session_db() const;
#ifdef VORLITH_TEST_SEAMS
  std::shared_ptr<TestLatch>& test_latch() const;
#endif

  // Admits the request into its family: the busy answer when the family is
  // full, else starts the worker (named after the family and operation) and
  // returns none. The worker writes exactly one response; if its body
  // throws, the family's failure text answers the request and the cause is
  // logged. `backend_command` fills the backend family's busy details;
  // `stop`, when given, is the worker's stop flag in place of a fresh one.
  // `on_unwritten`, when given, runs on the worker after its response could
  // not be written.
  std::optional<HostResponse> start_worker(WorkerBody body, std::shared_ptr<void> data = nullptr,
                                           std::string_view backend_command = {},
                                           std::shared_ptr<std::atomic<bool>> stop = nullptr,
                                           std::function<void()> on_unwritten = {});
  // The family's busy answer when it is full, for handlers whose refusals
  // stand after the busy check and before the worker starts.
  std::optional<HostResponse> refuse_if_busy(std::string_view backend_command = {}) const;

  HostResponse fail(ResponseError error) const { return HostResponse::from_error(request_.id, std::move(error)); }
  HostResponse succeed(nlohmann::json result) const { return HostResponse::make_success(request_.id, std::move(result)); }

 private:
  void require(Service service) const;

  RouterState& state_;
  const MethodRow& row_;
  RequestFrame& request_;
};

// Tag of handlers whose method takes no parameters.
struct EmptyParams {};

// A params record that the handler decodes when it chooses to.
template <class P>
class Deferred {
 public:
  explicit Deferred(const vorlith_core::json::RawJson& raw) : raw_(raw) {}
  std::expected<P, ResponseError> decode() const { return decode_params<P>(raw_); }
  // From the parsed value: a key the request repeats keeps its last value.
  std::expected<P, ResponseError> decode_parsed() const { return decode_parsed_params<P>(raw_); }

 private:
  const vorlith_core::json::RawJson& raw_;
};

using BoundHandler = std::optional<HostResponse> (*)(MethodContext&);

struct Binding {
  BoundHandler handler = nullptr;
  ParamsKind params = ParamsKind::Ignored;
};

namespace detail {

template <class T>
struct IsDeferred : std::false_type {};
template <class P>
struct IsDeferred<Deferred<P>> : std::true_type {};

template <class Fn>
struct Signature;
template <class R>
struct Signature<R (*)(MethodContext&)> {
  using Params = void;
};
template <class R, class P>
struct Signature<R (*)(MethodContext&, P)> {
  using Params = std::remove_cvref_t<P>;
};

template <auto Fn>
std::optional<HostResponse> invoke(MethodContext& ctx) {
  using Params = typename Signature<decltype(Fn)>::Params;
  if constexpr (std::is_void_v<Params>) {
    return Fn(ctx);
  } else if constexpr (std::is_same_v<Params, EmptyParams>) {
    if (auto err = invalid_params_error(ctx.raw_params())) return ctx.fail(std::move(*err));
    return Fn(ctx, EmptyParams{});
  } else if constexpr (IsDeferred<Params>::value) {
    return Fn(ctx, Params(ctx.raw_params()));
  } else {
    auto params = decode_params<Params>(ctx.raw_params());
    if (!params) return ctx.fail(std::move(params.error()));
    return Fn(ctx, std::move(*params));
  }
}

template <auto Fn>
constexpr ParamsKind params_kind() {
  using Params = typename Signature<decltype(Fn)>::Params;
  if constexpr (std::is_void_v<Params>) return ParamsKind::Ignored;
  else if constexpr (std::is_same_v<Params, EmptyParams>) return ParamsKind::Empty;
  else return ParamsKind::Record;
}

}  // namespace detail

template <auto Fn>
constexpr Binding bind() {
  return Binding{&detail::invoke<Fn>, detail::params_kind<Fn>()};
}

// How the family's busy answer is overridden for one method.
enum class BusyOverride : std::uint8_t {
  None,
  // The family's failure text, retryable, with {"operation": "busy"}.
  FailureTextOperationBusy,
};

struct MethodRow {
  std::string_view name;
  Family family = Family::Sync;
  // The catalogue of the method's refusals; a family method uses its
  // family's.
  Catalogue catalogue = Catalogue::Host;
  std::string_view operation;
  Binding binding;
  std::uint16_t services = kNoServices;
  std::string_view thread_name = {};  // overrides the family's
  BusyOverride busy = BusyOverride::None;
  // Methods that exist only in test builds are not part of the digest.
  bool test_only = false;
};

// A method answered on the protocol thread, refused with `catalogue`'s
// texts.
MethodRow sync_row(std::string_view name, Catalogue catalogue, std::string_view operation, Binding binding,
                   std::uint16_t services);
// A method run by a worker of `family`, refused with its family's texts.
MethodRow family_row(std::string_view name, Family family, std::string_view operation, Binding binding,
                     std::uint16_t services, std::string_view thread_name = {},
                     BusyOverride busy = BusyOverride::None);
#ifdef VORLITH_TEST_SEAMS
// A method that exists only in test builds.
MethodRow test_row(MethodRow row);
#endif

// Every row, in digest order (test-only rows last).
std::span<const MethodRow> method_registry();
// The row of an exact method name; null for every other name.
const MethodRow* find_method(std::string_view name);

// "sha256:" and the lower-case hex SHA-256 of "vorlith-host-v3\n" followed by
// every method name of the registry and a line feed.
std::string capability_digest();

// The name of a family worker's thread for this method.
std::string worker_thread_name(const MethodRow& row);

// The retryable answer of a full family.
ResponseError busy_error(const MethodRow& row, std::string_view backend_command = {});

// What a method answers while its subsystem is not part of the host.
ResponseError not_built_error(const MethodRow& row);

// Where a stub's refusal stands against the reading of its params.
enum class NotBuiltOrder : std::uint8_t {
  // The params are read first; a shape error is answered instead of the
  // refusal.
  DecodeFirst,
  // The family answers the refusal before it reads any params (the state
  // the refusal stands for is checked first), so params are not read.
  RefuseFirst,
};

namespace detail {

template <class P, NotBuiltOrder Order>
std::optional<HostResponse> refuse_not_built(MethodContext& ctx) {
  if constexpr (Order == NotBuiltOrder::DecodeFirst) {
    if constexpr (std::is_same_v<P, EmptyParams>) {
      if (auto err = invalid_params_error(ctx.raw_params())) return ctx.fail(std::move(*err));
    } else {
      if (auto params = decode_params<P>(ctx.raw_params()); !params) return ctx.fail(std::move(params.error()));
    }
  }
  return ctx.fail(not_built_error(ctx.row()));
}

}  // namespace detail

template <class P, NotBuiltOrder Order = NotBuiltOrder::DecodeFirst>
constexpr Binding bind_not_built() {
  constexpr ParamsKind kind = std::is_same_v<P, EmptyParams> ? ParamsKind::Empty : ParamsKind::Record;
  return Binding{&detail::refuse_not_built<P, Order>, kind};
}

}  // namespace vorlith_host::router
