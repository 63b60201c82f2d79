/*
 * Answers the recent-sessions listing and the two text searches over the profile's session
 * database. Each handler admits the request, decodes and checks its params on the protocol thread,
 * then gives start a search request to run on a worker. A blank query is answered at once with an
 * empty array. The worker gets its own copies of the request, the database handle and the
 * operation name, and search failures are reduced to one generic error.
 */
#include "vorlith_build/seams.hpp"
#include "project_memory/session_search_methods.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host/router_state.hpp"
#include "project_memory/errors.hpp"
#include "project_memory/params.hpp"
#include "vorlith_core/controls.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/session_search.hpp"

namespace vorlith_host::router {
namespace {

namespace store = vorlith_persistence::session_db;
using vorlith_core::control_at;

constexpr std::string_view kTarget = "vorlith_host::router";
// Counted in bytes, not characters: 4096 ASCII letters fit, but only 1365 characters of three
// UTF-8 bytes each.
constexpr std::size_t kQueryMaxBytes = 4'096;
constexpr std::size_t kFilterMaxBytes = 512;
constexpr std::uint32_t kRecentLimitMax = 50;
// The default is used without a range check, so it must stay within 1 to kRecentLimitMax. The same
// holds for the search pair below.
constexpr std::uint32_t kRecentLimitDefault = 10;
constexpr std::uint32_t kSearchLimitMax = 100;
constexpr std::uint32_t kSearchLimitDefault = 20;

// Takes the id and operation as values, not a MethodContext, so the worker can use it too after
// the handler has returned.
HostResponse refuse(const std::string& id, std::string_view code, std::string_view operation, bool retryable) {
  return HostResponse::from_error(
      id, catalogue_answer(Catalogue::SessionSearch, "Session search parameters are invalid", code, operation,
                           retryable));
}

// A query may hold tabs and line breaks, never another control.
bool valid_query(const std::string& query) {
  // A query of exactly the maximum passes. An empty query also passes, and is later answered as
  // blank.
  if (query.size() > kQueryMaxBytes) return false;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    // control_at gets the whole string and a position, and the three white space controls are
    // exempted afterwards.
    if (control_at(query, i) && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Absent means no filter and is valid; an empty string is refused, so the two are not
// interchangeable. Unlike a query, a filter may not hold tabs or line breaks.
bool valid_filter(const std::optional<std::string>& filter) {
  if (!filter) return true;
  if (filter->empty() || filter->size() > kFilterMaxBytes) return false;
  for (std::size_t i = 0; i < filter->size(); ++i)
    if (control_at(*filter, i)) return false;
  return true;
}

// Gives the limit to use, or none for a refusal; values are not clamped. With most 50 and fallback
// 10, absent gives 10, 50 gives 50, and both 0 and 51 give none.
std::optional<std::uint32_t> limit_within(std::optional<std::uint32_t> limit, std::uint32_t most,
                                          std::uint32_t fallback) {
  if (!limit) return fallback;
  if (*limit < 1 || *limit > most) return std::nullopt;
  return limit;
}

// The checks before the params are read: the workspace authority, then the
// session database the search runs on.
std::expected<const store::SessionDb*, HostResponse> admit(MethodContext& ctx) {
  // A missing profile or workspace is answered as not retryable, a missing database as retryable,
  // under the same code.
  const auto& session = ctx.profile();
  if (!session || !session->workspace)
    return std::unexpected(refuse(ctx.id(), "session_search_unavailable", ctx.operation(), false));
  const store::SessionDb* db = ctx.session_db();
  if (!db) return std::unexpected(refuse(ctx.id(), "session_search_unavailable", ctx.operation(), true));
  return db;
}

// The capture of db copies the handle although the parameter is a reference, so the worker does
// not rely on the caller's object. ctx is left out of the capture for the same reason.
std::optional<HostResponse> start(MethodContext& ctx, const store::SessionDb& db, store::SessionSearchRequest request) {
  return ctx.start_worker([request = std::move(request), db,
                           operation = std::string(ctx.operation())](const WorkerContext& worker) {
    // The stop signal and the deadline go into the search itself, which is what bounds its running
    // time.
    auto result = store::run_bounded_search(db, request, worker.stop, *worker.deadline);
    if (!result) {
      // The failure may quote what the user searched for.
      vorlith_core::log::warn(kTarget, "Bounded SessionDB search failed for {}", operation);
      return refuse(worker.request_id, "session_search_error", operation, true);
    }
    auto response = HostResponse::make_empty_success(worker.request_id);
    // The result is already JSON text and is appended as it is; the closure owns it until the
    // response is written.
    response.write_result = [text = std::move(*result)](std::string& out) { out += text; };
    return response;
  });
}

// A query of white space alone finds nothing: answered without a worker.
bool is_blank(const std::string& query) { return vorlith_core::utf8::trim_white_space(query).empty(); }

std::optional<HostResponse> list_recent(MethodContext& ctx, Deferred<SessionRecentParams> deferred) {
  auto db = admit(ctx);
  if (!db) return std::move(db.error());
  auto params = deferred.decode();
  if (!params) return ctx.fail(std::move(params.error()));
  // An absent limit becomes 10 here, so the worker's request holds a definite number.
  auto limit = limit_within(params->limit, kRecentLimitMax, kRecentLimitDefault);
  if (!limit) return refuse(ctx.id(), "invalid_params", ctx.operation(), false);
  // Dereferenced twice: once for the expected, once for the pointer inside it, which admit has
  // checked.
  return start(ctx, **db, store::SessionSearchRequest{store::RecentSessionsSearch{*limit}});
}

std::optional<HostResponse> search_messages(MethodContext& ctx, Deferred<SessionMessagesParams> deferred) {
  auto db = admit(ctx);
  if (!db) return std::move(db.error());
  auto params = deferred.decode();
  if (!params) return ctx.fail(std::move(params.error()));
  auto limit = limit_within(params->limit, kSearchLimitMax, kSearchLimitDefault);
  // These checks come before the blank test, so 5000 spaces are refused as too long, not answered
  // with an empty array.
  if (!limit || !valid_query(params->query) || !valid_filter(params->workspaceFilter))
    return refuse(ctx.id(), "invalid_params", ctx.operation(), false);
  // For example a tab followed by a line break passes valid_query, trims to nothing and gets []
  // without using a worker.
  if (is_blank(params->query)) return ctx.succeed(nlohmann::json::array());
  return start(ctx, **db,
               store::SessionSearchRequest{
                   store::MessageSearch{std::move(params->query), std::move(params->workspaceFilter), *limit}});
}

// Runs the same steps in the same order as search_messages, with the tool filter in place of the
// workspace filter; a change to the shared rules has to be made in both.
std::optional<HostResponse> search_tool_calls(MethodContext& ctx, Deferred<SessionToolCallsParams> deferred) {
  auto db = admit(ctx);
  if (!db) return std::move(db.error());
  auto params = deferred.decode();
  if (!params) return ctx.fail(std::move(params.error()));
  auto limit = limit_within(params->limit, kSearchLimitMax, kSearchLimitDefault);
  if (!limit || !valid_query(params->query) || !valid_filter(params->toolFilter))
    return refuse(ctx.id(), "invalid_params", ctx.operation(), false);
  // Comes after admission, so even a blank query is refused when the profile or database is
  // unavailable.
  if (is_blank(params->query)) return ctx.succeed(nlohmann::json::array());
  return start(ctx, **db,
               store::SessionSearchRequest{
                   store::ToolCallSearch{std::move(params->query), std::move(params->toolFilter), *limit}});
}

#ifdef VORLITH_TEST_SEAMS
std::optional<HostResponse> handle_test_session_search_hold(MethodContext& ctx) { return start_test_latch_hold(ctx); }
#endif

}  // namespace

// The rows live in a static array, so the returned span remains valid for the rest of the program.
std::span<const MethodRow> session_search_rows() {
  // The workers take the profile's session database.
  constexpr std::uint16_t kServices = kProfile | kSessionDb | kWorkers;
  static const MethodRow rows[] = {
      family_row("session_list_recent", Family::SessionSearch, "list_recent", bind<&list_recent>(), kServices),
      family_row("session_search_messages", Family::SessionSearch, "search_messages",
                 bind<&search_messages>(), kServices),
      family_row("session_search_tool_calls", Family::SessionSearch, "search_tool_calls",
                 bind<&search_tool_calls>(), kServices),
#ifdef VORLITH_TEST_SEAMS
      test_row(family_row("test_session_search_hold", Family::SessionSearch, "test_hold",
                          bind<&handle_test_session_search_hold>(), kWorkers | kTestSeams)),
#endif
  };
  return rows;
}

}  // namespace vorlith_host::router
