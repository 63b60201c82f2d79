/*
 * Plain records carry the arguments of one call from its JSON params to its handler.
 * record_description() ties each member to its JSON key, and UnknownKeys::Reject asks for a
 * refusal of keys that are not listed. The project memory and session search handlers receive
 * these types inside Deferred and decode them after their admission checks, so a bad field is
 * reported after a missing profile or database. The types give the shape alone: lengths, ranges
 * and accepted words are checked in those handlers. An optional member lets a handler tell an
 * absent value from a given one.
 */
#pragma once
// Params of the project memory and session history methods: project memory,
// session search and feedback. The memory policy methods keep theirs with
// their handlers.
#include <cstdint>
#include <optional>
#include <string>

#include "vorlith_core/record.hpp"

namespace vorlith_host::router {

// ------------------------------------------------------------ project memory

struct ProjectMemoryIdParams {
  // One shape serves observation_source, delete_observation, fetch_candidate_source and
  // delete_entry, so a change here reaches four methods. The text is unchecked until the handler
  // runs valid_id.
  std::string id;

  // The description is a function-local static: C++ builds it once, on the first call, even when
  // threads race, and the returned reference stays valid afterwards. The other records here follow
  // the same pattern.
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ProjectMemoryIdParams;
    static const auto d = r::describe<R>("ProjectMemoryIdParams", r::UnknownKeys::Reject, r::field("id", &R::id));
    return d;
  }
};

struct ProjectMemoryNamespaceParams {
  // A workspace path, not a memory namespace: workspace_namespace checks it with
  // valid_request_path, and its worker derives the namespace from it.
  std::string path;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ProjectMemoryNamespaceParams;
    static const auto d =
        r::describe<R>("ProjectMemoryNamespaceParams", r::UnknownKeys::Reject, r::field("path", &R::path));
    return d;
  }
};

struct ProjectMemoryOptionalNamespaceParams {
  // Named memoryNamespace because namespace is a C++ keyword; the JSON key remains "namespace".
  // list_observations and candidate_counts accept an absent value, while clear_observations
  // refuses it.
  std::optional<std::string> memoryNamespace;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ProjectMemoryOptionalNamespaceParams;
    static const auto d = r::describe<R>("ProjectMemoryOptionalNamespaceParams", r::UnknownKeys::Reject,
                                         r::field("namespace", &R::memoryNamespace));
    return d;
  }
};

struct ProjectMemoryListEntriesParams {
  std::string memoryNamespace;
  // The initial 0 lies outside what list_entries accepts, 1 to kEntryLimitMax, so a zero limit
  // ends as invalid_params.
  std::uint32_t limit = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ProjectMemoryListEntriesParams;
    static const auto d = r::describe<R>("ProjectMemoryListEntriesParams", r::UnknownKeys::Reject,
                                         r::field("namespace", &R::memoryNamespace), r::field("limit", &R::limit));
    return d;
  }
};

struct ProjectMemoryListCandidatesParams {
  // Free text as far as the record goes; list_candidates passes it through valid_status before
  // use.
  std::string status;
  std::optional<std::string> memoryNamespace;
  std::uint32_t limit = 0;
  // Zero is a valid offset, unlike a zero limit, and kCandidateOffsetMax itself is still accepted.
  std::uint32_t offset = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ProjectMemoryListCandidatesParams;
    static const auto d = r::describe<R>("ProjectMemoryListCandidatesParams", r::UnknownKeys::Reject,
                                         r::field("status", &R::status), r::field("namespace", &R::memoryNamespace),
                                         r::field("limit", &R::limit), r::field("offset", &R::offset));
    return d;
  }
};

struct ProjectMemoryCreateParams {
  std::string memoryNamespace;
  std::string kind;
  std::string content;
  // No default is chosen here: create_manual hands an absent importance on as absent.
  std::optional<double> importance;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ProjectMemoryCreateParams;
    static const auto d = r::describe<R>("ProjectMemoryCreateParams", r::UnknownKeys::Reject,
                                         r::field("namespace", &R::memoryNamespace), r::field("kind", &R::kind),
                                         r::field("content", &R::content), r::field("importance", &R::importance));
    return d;
  }
};

// The record lets a lone id through, as in {"id": "x"}, but update_entry refuses it because it
// changes nothing.
struct ProjectMemoryUpdateParams {
  std::string id;
  std::optional<std::string> content;
  std::optional<std::string> kind;
  std::optional<double> importance;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ProjectMemoryUpdateParams;
    static const auto d = r::describe<R>("ProjectMemoryUpdateParams", r::UnknownKeys::Reject, r::field("id", &R::id),
                                         r::field("content", &R::content), r::field("kind", &R::kind),
                                         r::field("importance", &R::importance));
    return d;
  }
};

// Here a lone id is a complete request: the edited values are optional changes, and
// approve_candidate checks those that are present.
struct ProjectMemoryApproveParams {
  std::string id;
  std::optional<std::string> editedContent;
  std::optional<std::string> editedKind;
  std::optional<double> editedImportance;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ProjectMemoryApproveParams;
    static const auto d = r::describe<R>("ProjectMemoryApproveParams", r::UnknownKeys::Reject,
                                         r::field("id", &R::id), r::field("editedContent", &R::editedContent),
                                         r::field("editedKind", &R::editedKind),
                                         r::field("editedImportance", &R::editedImportance));
    return d;
  }
};

struct ProjectMemoryRejectParams {
  std::string id;
  // When given, the reason must pass valid_reason; when absent, the rejection goes on without one.
  std::optional<std::string> reason;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ProjectMemoryRejectParams;
    static const auto d = r::describe<R>("ProjectMemoryRejectParams", r::UnknownKeys::Reject, r::field("id", &R::id),
                                         r::field("reason", &R::reason));
    return d;
  }
};

// ------------------------------------------------------------ session search

struct SessionRecentParams {
  // list_recent turns an absent limit into 10 and refuses values outside 1 to 50.
  std::optional<std::uint32_t> limit;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = SessionRecentParams;
    static const auto d = r::describe<R>("SessionRecentParams", r::UnknownKeys::Reject, r::field("limit", &R::limit));
    return d;
  }
};

struct SessionMessagesParams {
  std::string query;
  // Absent is accepted, but an empty string is refused by valid_filter, so a caller without a
  // filter must leave the key out.
  std::optional<std::string> workspaceFilter;
  // search_messages turns an absent limit into 20 and accepts 1 to 100.
  std::optional<std::uint32_t> limit;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = SessionMessagesParams;
    static const auto d = r::describe<R>("SessionMessagesParams", r::UnknownKeys::Reject,
                                         r::field("query", &R::query), r::field("workspaceFilter", &R::workspaceFilter),
                                         r::field("limit", &R::limit));
    return d;
  }
};

struct SessionToolCallsParams {
  std::string query;
  // Follows the same rules as workspaceFilter above: absent passes, empty or longer than 512 bytes
  // does not.
  std::optional<std::string> toolFilter;
  std::optional<std::uint32_t> limit;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = SessionToolCallsParams;
    static const auto d = r::describe<R>("SessionToolCallsParams", r::UnknownKeys::Reject,
                                         r::field("query", &R::query), r::field("toolFilter", &R::toolFilter),
                                         r::field("limit", &R::limit));
    return d;
  }
};

// ------------------------------------------------------------ feedback

struct FeedbackSubmitParams {
  std::string targetKind;
  std::string targetId;
  // Optional, so feedback without a session can be told from feedback that carries an empty id.
  std::optional<std::string> sessionId;
  // Signed, so the type itself admits negative scores; the record sets no range.
  std::int64_t score = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = FeedbackSubmitParams;
    static const auto d = r::describe<R>("FeedbackSubmitParams", r::UnknownKeys::Reject,
                                         r::field("targetKind", &R::targetKind), r::field("targetId", &R::targetId),
                                         r::field("sessionId", &R::sessionId), r::field("score", &R::score));
    return d;
  }
};

struct FeedbackLimitParams {
  // Not optional, unlike the session search limits: the struct cannot mark a limit as absent.
  std::uint32_t limit = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = FeedbackLimitParams;
    static const auto d = r::describe<R>("FeedbackLimitParams", r::UnknownKeys::Reject, r::field("limit", &R::limit));
    return d;
  }
};

struct FeedbackSinceParams {
  // Held in 64 bits, since a signed 32-bit count of milliseconds would overflow after about 25
  // days.
  std::int64_t sinceMs = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = FeedbackSinceParams;
    static const auto d =
        r::describe<R>("FeedbackSinceParams", r::UnknownKeys::Reject, r::field("sinceMs", &R::sinceMs));
    return d;
  }
};

struct FeedbackMemoryEntriesParams {
  // The same two keys as ProjectMemoryListEntriesParams, under a type of its own, so either method
  // can change its params without touching the other.
  std::string memoryNamespace;
  std::uint32_t limit = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = FeedbackMemoryEntriesParams;
    static const auto d = r::describe<R>("FeedbackMemoryEntriesParams", r::UnknownKeys::Reject,
                                         r::field("namespace", &R::memoryNamespace), r::field("limit", &R::limit));
    return d;
  }
};

struct FeedbackMetricSeriesParams {
  // A plain string: the record itself does not limit which metric kinds can be named.
  std::string metricKind;
  std::int64_t sinceMs = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = FeedbackMetricSeriesParams;
    static const auto d = r::describe<R>("FeedbackMetricSeriesParams", r::UnknownKeys::Reject,
                                         r::field("metricKind", &R::metricKind), r::field("sinceMs", &R::sinceMs));
    return d;
  }
};

}  // namespace vorlith_host::router
