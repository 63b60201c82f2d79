#pragma once
// Worker families and error catalogues, as data.
//
// A worker family is a bounded set of named threads that answer the
// requests of its methods; a method that is not in a family is answered on
// the protocol thread. An error catalogue holds the busy, unavailable and
// failure texts that one group of methods answers with; every family has
// one, and synchronous groups (cloud session, companion, terminals, ...)
// have their own. No family text is written anywhere else.
#include "vorlith_build/seams.hpp"
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_host/frame.hpp"

namespace vorlith_host::router {

// Families with a worker list, in the router's field order, then the
// persistence family (one queued worker, no list), then `Sync` for the
// methods answered on the protocol thread.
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
  Sync,
};

inline constexpr std::size_t kWorkerListCount = static_cast<std::size_t>(Family::Persistence);

enum class Catalogue : std::uint8_t {
  Pane,
  Backend,
  Feedback,
  CloudAuth,
  TeamState,
  Claude,
  Persistence,
  AgentInsight,
  CliInventory,
  TerminalRead,
  ProjectMemory,
  SessionSearch,
  TeamDiscovery,
  CloudSession,
  CompanionPairing,
  Git,
  Workspace,
  Analytics,
  Diagnostics,
  AgentApiKey,
  AgentWatcher,
  Companion,
  Pty,
  Host,
#ifdef VORLITH_TEST_SEAMS
  Test,
#endif
};

struct CatalogueTexts {
  std::string_view busy_code, busy_message;
  std::string_view unavailable_code, unavailable_message;
  std::string_view error_code, error_message;
  // What a synchronous method of this catalogue answers while the
  // subsystem behind it is not part of the host: its unavailable text, or
  // (for groups whose Part has no such text) its failure text.
  bool not_built_is_error = false;
  // Whether the failure text invites a retry (a family whose failures are
  // transient, such as reads racing the files they read).
  bool error_retryable = false;
};

// The details of a family's busy answer.
enum class BusyDetails : std::uint8_t {
  Operation,   // {"operation": the method's operation word}
  Command,     // {"command": the requested backend command}
  ClaudeHost,  // {"operation": "claude_host"}
  Busy,        // {"operation": "busy"}
  Git,         // {"operation": "git"}
};

struct FamilyInfo {
  Family family;
  std::string_view name;
  Catalogue catalogue;
  unsigned limit;      // live workers allowed at once
  bool has_stop_flag;  // entries carry a stop flag the worker polls
  // The worker's deadline is the dispatch time plus deadlineMs, capped at
  // this many milliseconds when set; absent when the family keeps its own.
  std::optional<std::uint64_t> deadline_cap_ms;
  bool deadline_from_request;
  // Thread name: the fixed name, or the prefix followed by the operation.
  std::string_view thread_name;
  bool thread_name_takes_operation;
  BusyDetails busy_details;
  // Whether the failure answered when a worker's thread cannot start
  // invites a retry.
  bool unstarted_retryable = false;
  // What a worker logs, at warning level, when its response cannot be
  // written ("{}": the write error); empty for the common error line.
  std::string_view write_failure_log = {};
  // The operation word of the failure answered when a worker's thread
  // cannot start, for methods on the family's own thread; empty for the
  // method's own word.
  std::string_view unstarted_operation = {};
};

const FamilyInfo& family_info(Family family);
const CatalogueTexts& catalogue_texts(Catalogue catalogue);

// The catalogue's answers, each with {"operation": operation}.
ResponseError catalogue_busy(Catalogue catalogue, std::string_view operation);
ResponseError catalogue_unavailable(Catalogue catalogue, std::string_view operation);
ResponseError catalogue_error(Catalogue catalogue, std::string_view operation);
// Params that decoded but break the method's own rules: invalid_params with
// the catalogue's failure message, not retryable.
ResponseError catalogue_invalid_params(Catalogue catalogue, std::string_view operation);

// The one answer of agent insight, "Agent insight is unavailable", with
// {"operation": operation}.
ResponseError agent_insight_error(std::string_view operation, bool retryable);

// The answers of the durable terminal supervision authority (the profile's
// session database as the terminal methods and prepare_shutdown use it).
enum class SupervisionAnswer : std::uint8_t {
  AuthorityUnavailable,  // no profile: pty_supervision_unavailable, final
  DatabaseUnavailable,   // a profile without a session database: retryable
  ShutdownNotPersisted,  // prepare_shutdown could not record its cancellations
  TileFenced,            // the tile's supervised branch attempt was stopped: no terminal for it
};
// Each with {"operation": operation}.
ResponseError supervision_answer(SupervisionAnswer answer, std::string_view operation);

// The worker's deadline on the monotonic clock; absent when the family
// enforces the request's deadline itself.
std::optional<std::chrono::steady_clock::time_point> family_deadline(Family family,
                                                                     std::chrono::steady_clock::time_point dispatched,
                                                                     std::uint64_t deadline_ms);

}  // namespace vorlith_host::router
