#pragma once
// The asynchronous method families: which methods run on bounded, named
// worker threads, how many may run at once, and what a family answers when
// it is full or its authority is missing. Every other method is answered
// synchronously on the protocol thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_host/frame.hpp"

namespace vorlith_host::router {

// Families with a worker list, in the router's field order, then the
// persistence family (one queued worker, no list).
enum class Family : std::uint8_t {
  CloudSessionRefresh,
  CloudAuth,
  CliInventory,
  CompanionPairing,
  TeamDiscovery,
  TeamState,
  TerminalRead,
  Pane,
  SessionSearch,
  ProjectMemory,
  Feedback,
  Git,
  AgentInsight,
  Claude,
  Backend,
#ifdef VORLITH_TEST_SEAMS
  // A family whose workers block until released; tests use it to fill
  // worker lists.
  TestLatch,
#endif
  Persistence,
};

inline constexpr std::size_t kWorkerListCount = static_cast<std::size_t>(Family::Persistence);

struct FamilyInfo {
  Family family;
  std::string_view name;
  unsigned limit;        // live workers allowed at once
  bool has_stop_flag;    // entries carry a stop flag the worker polls
  // The worker's deadline is the dispatch time plus deadlineMs, capped at
  // this many milliseconds when set; absent when the family keeps its own.
  std::optional<std::uint64_t> deadline_cap_ms;
  bool deadline_from_request;
  // Thread name: the fixed name, or the prefix followed by the operation.
  std::string_view thread_name;
  bool thread_name_takes_operation;
};

struct AsyncMethod {
  std::string_view method;
  Family family;
  std::string_view operation;  // the method's operation word
};

const FamilyInfo& family_info(Family family);

// The family of an asynchronous method; null for every other name. Only
// exact names count: a family prefix alone does not make a method
// asynchronous.
const AsyncMethod* find_async_method(std::string_view method);

// Every asynchronous method name, in table order.
std::size_t async_method_count();
const AsyncMethod& async_method_at(std::size_t index);

std::string worker_thread_name(const AsyncMethod& method);

// The worker's deadline on the monotonic clock; absent when the family
// enforces the request's deadline itself.
std::optional<std::chrono::steady_clock::time_point> worker_deadline(const AsyncMethod& method,
                                                                    std::chrono::steady_clock::time_point dispatched,
                                                                    std::uint64_t deadline_ms);

// The retryable response of a family whose live workers reached its limit.
// `backend_command` is the requested command of a backend_invoke.
ResponseError busy_error(const AsyncMethod& method, std::string_view backend_command = {});

// The answer of a family whose authority is not available.
ResponseError unavailable_error(const AsyncMethod& method);

// The answer for a request whose worker failed without writing a response.
ResponseError failure_error(const AsyncMethod& method);

}  // namespace vorlith_host::router
