#pragma once
// The frozen inputs of one dispatch of a flow stage: the manifest written
// once when its inputs are reserved, the worker scope it carries, and what
// the worker is shown of it (the scope text, the handoff record kept in Git
// and the launch prompt's input context). Builders here are pure: the same
// manifest and digest always give the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"

namespace vorlith_supervisor {

inline constexpr std::size_t kMaxFlowManifestBytes = 65536;
inline constexpr std::size_t kMaxFlowManifestInputs = 4;
inline constexpr std::size_t kMaxHandoffRecordBytes = 65536;
inline constexpr std::size_t kPromptSummaryExcerptBytes = 512;
inline constexpr std::size_t kMaxScopeTextBytes = 32768;
inline constexpr std::size_t kMaxInputContextTextBytes = 24576;
inline constexpr std::size_t kMaxLaunchPromptBytes = 131072;

struct FlowWorkerScope {
  std::string stage_key;
  std::string role;
  std::string responsibility;

  bool operator==(const FlowWorkerScope&) const = default;

  static const auto& record_description() {
    namespace rec = vorlith_core::record;
    using R = FlowWorkerScope;
    static const auto d = rec::describe_object_only<R>("FlowWorkerScope", rec::UnknownKeys::Reject,
                                                       rec::field("stage_key", &R::stage_key),
                                                       rec::field("role", &R::role),
                                                       rec::field("responsibility", &R::responsibility));
    return d;
  }
};

struct FlowInputBinding {
  std::string stage_key;
  std::string fork_id;
  std::int64_t attempt = 0;
  std::string dispatch_id;
  std::string validation_job_id;
  std::string snapshot_oid;
  std::string artifact_path;
  std::string artifact_sha256;
  std::string base_oid;
  std::string git_common_dir;
  std::string source_cwd;
  // Written as null when absent.
  std::optional<std::string> public_summary;
  bool public_summary_truncated = false;
  bool is_code_input = false;

  bool operator==(const FlowInputBinding&) const = default;

  static const auto& record_description() {
    namespace rec = vorlith_core::record;
    using R = FlowInputBinding;
    static const auto d = rec::describe_object_only<R>(
        "FlowInputBinding", rec::UnknownKeys::Reject, rec::field("stage_key", &R::stage_key),
        rec::field("fork_id", &R::fork_id), rec::field("attempt", &R::attempt),
        rec::field("dispatch_id", &R::dispatch_id), rec::field("validation_job_id", &R::validation_job_id),
        rec::field("snapshot_oid", &R::snapshot_oid), rec::field("artifact_path", &R::artifact_path),
        rec::field("artifact_sha256", &R::artifact_sha256), rec::field("base_oid", &R::base_oid),
        rec::field("git_common_dir", &R::git_common_dir), rec::field("source_cwd", &R::source_cwd),
        rec::field("public_summary", &R::public_summary),
        rec::omit_when(rec::defaulted("public_summary_truncated", &R::public_summary_truncated),
                       [](const bool& truncated) { return !truncated; }),
        rec::field("is_code_input", &R::is_code_input));
    return d;
  }
};

struct FlowInputManifest {
  std::uint32_t schema_version = 0;
  std::optional<std::uint32_t> context_version;
  std::optional<FlowWorkerScope> worker_scope;
  std::string run_id;
  std::string fork_id;
  std::int64_t attempt = 0;
  std::string dispatch_id;
  std::vector<FlowInputBinding> inputs;

  bool operator==(const FlowInputManifest&) const = default;

  static const auto& record_description() {
    namespace rec = vorlith_core::record;
    using R = FlowInputManifest;
    static const auto d = rec::describe_object_only<R>(
        "FlowInputManifest", rec::UnknownKeys::Reject, rec::field("schema_version", &R::schema_version),
        rec::omit_if_absent(rec::field("context_version", &R::context_version)),
        rec::omit_if_absent(rec::field("worker_scope", &R::worker_scope)), rec::field("run_id", &R::run_id),
        rec::field("fork_id", &R::fork_id), rec::field("attempt", &R::attempt),
        rec::field("dispatch_id", &R::dispatch_id), rec::field("inputs", &R::inputs));
    return d;
  }
};

struct StoredFlowInputManifest {
  FlowInputManifest manifest;
  std::string manifest_sha256;
  std::optional<std::string> materialized_commit_oid;
};

// The compact text a manifest is stored as.
std::string serialize_flow_input_manifest(const FlowInputManifest& manifest);

// Schema "invalid snapshot OID" unless 40 or 64 lower-case hex digits.
vorlith_persistence::session_db::DbResult<void> check_snapshot_oid(std::string_view oid);

// The fixed instruction text that opens a stage worker's prompt, with the
// scope embedded as JSON data in which no angle bracket or backquote is
// left. Integrity "empty worker scope" when a member is blank.
vorlith_persistence::session_db::DbResult<std::string> render_worker_scope(const FlowWorkerScope& scope);

// Whether two manifests freeze the same inputs: their identity and every
// binding's source, without the context version, the worker scope or the
// upstream summaries (which a new upstream message changes).
bool same_input_manifest(const FlowInputManifest& a, const FlowInputManifest& b);

struct FlowHandoff {
  std::string handoff_ref;
  std::string record;
  std::string handoff_sha256;
};

// The frozen input context object (keys in byte order when written); each
// summary cut to `excerpt_limit` bytes on a character boundary, or whole
// without a limit.
vorlith_persistence::session_db::DbResult<nlohmann::json> build_input_context(
    const FlowInputManifest& manifest, std::string_view manifest_sha256, std::optional<std::size_t> excerpt_limit);

// The full handoff record of a stage attempt and the ref it is kept
// under; none for a manifest without a context version or without inputs.
vorlith_persistence::session_db::DbResult<std::optional<FlowHandoff>> build_flow_handoff(
    const FlowInputManifest& manifest, std::string_view manifest_sha256);

// What a stage's launch prompt holds around the prompt itself: the scope
// text before it and the frozen input context after it, checked against the
// launch prompt bound for a prompt of `prompt_bytes`.
struct FrozenInputParts {
  std::string scope_text;
  std::string context_text;
};
vorlith_persistence::session_db::DbResult<FrozenInputParts> render_frozen_input_parts(
    const FlowInputManifest& manifest, std::string_view manifest_sha256, std::size_t prompt_bytes);

// The launch prompt of a stage: its scope text, `prompt`, then the frozen
// input context with its git instructions.
vorlith_persistence::session_db::DbResult<std::string> render_frozen_input_context(const FlowInputManifest& manifest,
                                                                                   std::string_view manifest_sha256,
                                                                                   std::string_view prompt);

}  // namespace vorlith_supervisor
