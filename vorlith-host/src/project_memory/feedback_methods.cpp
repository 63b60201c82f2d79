/*
 * Answers the feedback methods in two stages. On the calling thread, handle checks that a profile
 * and a database exist, decodes the parameters and lets the method's lambda turn them into a store
 * request or refuse them. start then hands that request to a worker, which runs it against the
 * database under a deadline and writes the encoded result into the response. Refusals on either
 * side go through refuse, except decoding errors, which go through ctx.fail.
 */
#include "vorlith_build/seams.hpp"
#include "project_memory/feedback_methods.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host/router_state.hpp"
#include "project_memory/errors.hpp"
#include "project_memory/params.hpp"
#include "vorlith_persistence/session_db/bounded_store.hpp"
#include "vorlith_persistence/session_db/feedback.hpp"

namespace vorlith_host::router {
namespace {

namespace store = vorlith_persistence::session_db;
namespace fb = vorlith_persistence::session_db::feedback;

// Doubles hold every integer from 0 to this bound exactly; 2^53 + 1 is the first they cannot hold.
constexpr std::int64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1
constexpr std::uint32_t kLimitMax = 100;

// Takes the id rather than the context, so the worker can use it too, after the method call has
// returned.
HostResponse refuse(const std::string& id, std::string_view code, std::string_view operation, bool retryable) {
  return HostResponse::from_error(
      id, catalogue_answer(Catalogue::Feedback, "Feedback parameters are invalid", code, operation, retryable));
}

bool valid_since(std::int64_t since) { return since >= 0 && since <= kMaxSafeInteger; }
// A limit outside 1 to 100 is refused, not clamped: 0 and 101 both end as invalid_params.
bool valid_limit(std::uint32_t limit) { return limit >= 1 && limit <= kLimitMax; }

// The profile authority, then the session database, before any params.
std::expected<const store::SessionDb*, HostResponse> admit(MethodContext& ctx) {
  // Both refusals carry the same code and differ in the retry flag: without a profile authority a
  // retry is not offered, without a database it is.
  const auto& session = ctx.profile();
  if (!session || !session->profile_authority)
    return std::unexpected(refuse(ctx.id(), "feedback_unavailable", ctx.operation(), false));
  const store::SessionDb* db = ctx.session_db();
  if (!db) return std::unexpected(refuse(ctx.id(), "feedback_unavailable", ctx.operation(), true));
  return db;
}

std::optional<HostResponse> start(MethodContext& ctx, const store::SessionDb& db, store::FeedbackRequest request) {
  // The job captures the request, the database handle and the operation name by value, because it
  // runs on a worker and must not refer to ctx or to this function's arguments.
  return ctx.start_worker([request = std::move(request), db,
                           operation = std::string(ctx.operation())](const WorkerContext& worker) {
    // The cause of a failure is neither logged nor sent: it may quote rows.
    auto failure = [&] { return refuse(worker.request_id, "feedback_error", operation, true); };
    // Two layers of outcome: an empty optional means the callback never ran, while an error inside
    // it means the request ran and failed.
    std::optional<std::expected<nlohmann::json, std::string>> value;
    auto done = store::run_bounded_store_operation(db, worker.stop, *worker.deadline,
                                                   [&](const store::SessionDb& own) -> store::DbResult<void> {
                                                     value = store::run_feedback_request(own, request);
                                                     // Reports success even if the request failed; that
                                                     // error stays in `value` and is picked up by the
                                                     // check after the call.
                                                     return {};
                                                   });
    // The order matters, as `value` is tested before it is dereferenced. A result that arrives
    // after a stop request or past the deadline is dropped and answered as a failure, even if the
    // request itself succeeded.
    if (!done || !value || !*value || worker.stop_requested() || worker.past_deadline()) return failure();
    auto encoded = store::encode_feedback_result(operation, **value);
    if (!encoded) return failure();
    auto response = HostResponse::make_empty_success(worker.request_id);
    // The result is already encoded text, so it is appended to the output as it stands. The lambda
    // owns the string because it may be called after this function has returned.
    response.write_result = [text = std::move(*encoded)](std::string& out) { out += text; };
    return response;
  });
}

// Reads P once the admission checks pass, applies the value rules
// (`to_request` gives none when one fails) and starts the worker.
template <class P, class ToRequest>
std::optional<HostResponse> handle(MethodContext& ctx, const Deferred<P>& deferred, ToRequest to_request) {
  // Admission comes before decoding, so a call with bad parameters and no database is answered
  // with feedback_unavailable, not invalid_params.
  auto db = admit(ctx);
  if (!db) return std::move(db.error());
  auto params = deferred.decode();
  if (!params) return ctx.fail(std::move(params.error()));
  // An empty optional is how a method's lambda reports a broken value rule; it needs no context or
  // error text, since the line below builds the one answer for all of them.
  std::optional<store::FeedbackRequest> request = to_request(std::move(*params));
  if (!request) return refuse(ctx.id(), "invalid_params", ctx.operation(), false);
  return start(ctx, **db, std::move(*request));
}

std::optional<HostResponse> summary(MethodContext& ctx, Deferred<FeedbackSinceParams> p) {
  return handle(ctx, p, [](FeedbackSinceParams params) -> std::optional<store::FeedbackRequest> {
    // Zero is accepted as a start, while -1 is refused.
    if (!valid_since(params.sinceMs)) return std::nullopt;
    return store::FeedbackRequest{fb::Summary{params.sinceMs}};
  });
}

std::optional<HostResponse> recent_compactions(MethodContext& ctx, Deferred<FeedbackLimitParams> p) {
  return handle(ctx, p, [](FeedbackLimitParams params) -> std::optional<store::FeedbackRequest> {
    if (!valid_limit(params.limit)) return std::nullopt;
    return store::FeedbackRequest{fb::ListRecentCompactions{params.limit}};
  });
}

std::optional<HostResponse> recent(MethodContext& ctx, Deferred<FeedbackLimitParams> p) {
  return handle(ctx, p, [](FeedbackLimitParams params) -> std::optional<store::FeedbackRequest> {
    if (!valid_limit(params.limit)) return std::nullopt;
    return store::FeedbackRequest{fb::ListRecent{params.limit}};
  });
}

std::optional<HostResponse> memory_entries(MethodContext& ctx, Deferred<FeedbackMemoryEntriesParams> p) {
  return handle(ctx, p, [](FeedbackMemoryEntriesParams params) -> std::optional<store::FeedbackRequest> {
    if (!valid_limit(params.limit) || !store::is_valid_namespace(params.memoryNamespace)) return std::nullopt;
    return store::FeedbackRequest{fb::ListMemoryEntries{std::move(params.memoryNamespace), params.limit}};
  });
}

std::optional<HostResponse> submit(MethodContext& ctx, Deferred<FeedbackSubmitParams> p) {
  return handle(ctx, p, [](FeedbackSubmitParams params) -> std::optional<store::FeedbackRequest> {
    // Used twice: to accept the second kind by name, and to tie the session to the kind. A
    // compaction without sessionId compares true with false and is refused, and so is a
    // memory_recall with one, as false against true.
    const bool compaction = params.targetKind == "compaction";
    if (!compaction && params.targetKind != "memory_recall") return std::nullopt;
    // A compaction is judged within its session; a recall stands alone.
    if (compaction != params.sessionId.has_value()) return std::nullopt;
    // A score is a vote down or up, so 0 is refused along with anything beyond -1 and 1.
    if (params.score != -1 && params.score != 1) return std::nullopt;
    auto target = store::decode_hex_id(params.targetId);
    if (!target) return std::nullopt;
    std::optional<store::RowId> session;
    // The assignment inside the condition decodes and tests in one step. A missing sessionId skips
    // it and leaves `session` empty, while one that is present but does not decode refuses the
    // whole request.
    if (params.sessionId && !(session = store::decode_hex_id(*params.sessionId))) return std::nullopt;
    return store::FeedbackRequest{fb::Submit{std::move(params.targetKind), *target, session, params.score}};
  });
}

std::optional<HostResponse> series(MethodContext& ctx, Deferred<FeedbackMetricSeriesParams> p) {
  return handle(ctx, p, [](FeedbackMetricSeriesParams params) -> std::optional<store::FeedbackRequest> {
    // The metric name is checked against this fixed list before it reaches the store, so a new
    // series must be added here before it can be requested.
    const bool charted = params.metricKind == "routing_parity_rate" || params.metricKind == "memory_recall_hit_rate" ||
                         params.metricKind == "compaction_trigger_rate";
    if (!charted || !valid_since(params.sinceMs)) return std::nullopt;
    return store::FeedbackRequest{fb::AutoMetricSeries{std::move(params.metricKind), params.sinceMs}};
  });
}

#ifdef VORLITH_TEST_SEAMS
std::optional<HostResponse> handle_test_feedback_hold(MethodContext& ctx) { return start_test_latch_hold(ctx); }
#endif

}  // namespace

std::span<const MethodRow> feedback_rows() {
  // The workers take the profile's session database.
  constexpr std::uint16_t kServices = kProfile | kSessionDb | kWorkers;
  // Static because the returned span only points at the rows and must stay valid after the call.
  static const MethodRow rows[] = {
      family_row("feedback_summary", Family::Feedback, "summary", bind<&summary>(), kServices),
      family_row("list_recent_compactions", Family::Feedback, "list_recent_compactions",
                 bind<&recent_compactions>(), kServices),
      family_row("list_feedback_recent", Family::Feedback, "list_recent", bind<&recent>(), kServices),
      family_row("list_memory_entries_for_review", Family::Feedback, "list_memory_entries",
                 bind<&memory_entries>(), kServices),
      family_row("submit_feedback", Family::Feedback, "submit", bind<&submit>(), kServices),
      family_row("auto_metric_series", Family::Feedback, "auto_metric_series", bind<&series>(), kServices),
#ifdef VORLITH_TEST_SEAMS
      test_row(family_row("test_feedback_hold", Family::Feedback, "test_hold", bind<&handle_test_feedback_hold>(),
                          kWorkers | kTestSeams)),
#endif
  };
  return rows;
}

}  // namespace vorlith_host::router
