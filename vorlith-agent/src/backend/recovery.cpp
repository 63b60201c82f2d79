#include "vorlith_agent/backend/recovery.hpp"

#include "vorlith_agent/tools/builtin/worker/worker.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/uuid.hpp"

namespace vorlith_agent::backend {
namespace {

// The canonical text of a UUID of version 1 to 5 with the RFC 4122
// variant; none for anything else, the nil UUID included.
std::optional<std::string> canonical_request_id(std::string_view text) {
  auto uuid = vorlith_core::uuid::parse(text);
  if (!uuid) return std::nullopt;
  const unsigned version = (*uuid)[6] >> 4;
  const unsigned variant = (*uuid)[8] >> 6;
  if (version < 1 || version > 5 || variant != 0b10) return std::nullopt;
  return vorlith_core::uuid::format_hyphenated(*uuid);
}

}  // namespace

std::expected<CompanionActionIdentity, std::string> check_companion_action_identity(std::string_view request_id,
                                                                                    std::string_view fingerprint) {
  auto canonical = canonical_request_id(request_id);
  if (!canonical) return std::unexpected(std::string(kInvalidCompanionRequestId));
  if (fingerprint.empty() || fingerprint.size() > kCompanionFingerprintLimitBytes)
    return std::unexpected(std::string(kInvalidCompanionFingerprint));
  return CompanionActionIdentity{std::move(*canonical), vorlith_core::sha256_hex(fingerprint)};
}

std::expected<std::string, std::string> canonical_companion_flow_request_id(std::string_view request_id) {
  auto canonical = canonical_request_id(request_id);
  if (!canonical) return std::unexpected(std::string(kInvalidCompanionFlowRequestId));
  return std::move(*canonical);
}

std::expected<std::optional<vorlith_persistence::session_db::WorkerContinuationClaim>, std::string>
claim_worker_continuation(const vorlith_persistence::session_db::SessionDb& db, const WorkerClaimArgs& args) {
  // The continuation resumes from recorded facts: workers that ended while
  // nobody watched are judged before their set can be claimed.
  if (auto recovered = tools::builtin::worker::recover_worker_evidence(db, std::nullopt); !recovered)
    return std::unexpected(std::move(recovered.error()));
  auto claim = vorlith_persistence::session_db::claim_worker_continuation(db, args.lease_owner, args.workspace_path,
                                                                          args.session_id);
  if (!claim) return std::unexpected(claim.error().display());
  return std::move(*claim);
}

}  // namespace vorlith_agent::backend
