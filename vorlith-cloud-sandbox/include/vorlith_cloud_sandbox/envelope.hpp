#pragma once
// The cloud fork envelope: the one JSON text a sandbox agent session gets
// as its message, with the repository, the instructions and the validation
// plan the sandbox is to run and report on; and the reading of the agent's
// reply text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"

namespace vorlith_cloud_sandbox::e2b_burst {

inline constexpr std::string_view kCloudForkKind = "vorlith.cloud_fork.v1";

struct SandboxValidationCheck {
  std::string id;
  std::string program;
  std::vector<std::string> args;
  std::uint64_t timeout_ms = 0;

  static const auto& record_description() {
    namespace record = vorlith_core::record;
    static const auto d = record::describe<SandboxValidationCheck>(
        "SandboxValidationCheck", record::UnknownKeys::Reject, record::field("id", &SandboxValidationCheck::id),
        record::field("program", &SandboxValidationCheck::program), record::field("args", &SandboxValidationCheck::args),
        record::field("timeout_ms", &SandboxValidationCheck::timeout_ms));
    return d;
  }
};

struct SandboxValidationPlan {
  std::uint32_t schema_version = 0;
  std::string recipe;
  std::string source_base_oid;
  std::vector<SandboxValidationCheck> checks;

  static const auto& record_description() {
    namespace record = vorlith_core::record;
    static const auto d = record::describe<SandboxValidationPlan>(
        "SandboxValidationPlan", record::UnknownKeys::Reject,
        record::field("schema_version", &SandboxValidationPlan::schema_version),
        record::field("recipe", &SandboxValidationPlan::recipe),
        record::field("source_base_oid", &SandboxValidationPlan::source_base_oid),
        record::field("checks", &SandboxValidationPlan::checks));
    return d;
  }
};

struct CloudForkFile {
  std::string path;  // relative to the workspace
  std::string content_b64;
  bool executable = false;

  static const auto& record_description() {
    namespace record = vorlith_core::record;
    static const auto d = record::describe<CloudForkFile>(
        "CloudForkFile", record::UnknownKeys::Reject, record::field("path", &CloudForkFile::path),
        record::field("content_b64", &CloudForkFile::content_b64),
        record::field("executable", &CloudForkFile::executable));
    return d;
  }
};

// Every member is written, an absent one as null.
struct CloudForkEnvelope {
  std::string kind{kCloudForkKind};
  std::optional<std::string> fork_id;
  std::optional<std::string> approach_name;
  std::string prompt;
  std::optional<std::string> base_archive_tgz_b64;
  std::optional<std::string> base_bundle_b64;
  std::optional<std::string> base_patch;
  std::vector<CloudForkFile> files;
  std::optional<SandboxValidationPlan> validation_plan;

  static const auto& record_description() {
    namespace record = vorlith_core::record;
    static const auto d = record::describe<CloudForkEnvelope>(
        "CloudForkEnvelope", record::UnknownKeys::Reject, record::field("kind", &CloudForkEnvelope::kind),
        record::field("fork_id", &CloudForkEnvelope::fork_id),
        record::field("approach_name", &CloudForkEnvelope::approach_name),
        record::field("prompt", &CloudForkEnvelope::prompt),
        record::field("base_archive_tgz_b64", &CloudForkEnvelope::base_archive_tgz_b64),
        record::field("base_bundle_b64", &CloudForkEnvelope::base_bundle_b64),
        record::field("base_patch", &CloudForkEnvelope::base_patch), record::field("files", &CloudForkEnvelope::files),
        record::field("validation_plan", &CloudForkEnvelope::validation_plan));
    return d;
  }
};

// The compact JSON text of the envelope. The one failure is a text that is
// not valid UTF-8, which no JSON reader could take.
std::expected<std::string, std::string> to_json(const CloudForkEnvelope& envelope);

// The plan from a parsed value (the host reads back its own serialisation),
// and a plan's check list; the error is the first problem's text.
std::expected<SandboxValidationPlan, std::string> read_sandbox_validation_plan(const nlohmann::json& value);
std::expected<std::vector<SandboxValidationCheck>, std::string> read_sandbox_validation_checks(
    const nlohmann::json& value);

// The reply text of an agent's "assistant.message" payload: its "content"
// string; else the non-empty "text" parts of "/response/content" joined
// with line feeds; else the "/response/text" string; else none.
std::optional<std::string> cloud_response_text(const nlohmann::json& payload);

}  // namespace vorlith_cloud_sandbox::e2b_burst
