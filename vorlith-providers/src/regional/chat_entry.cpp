#include "vorlith_providers/regional/chat_entry.hpp"

#include "vorlith_providers/anthropic.hpp"
#include "vorlith_providers/regional.hpp"
#include "vorlith_providers/regional/proofs.hpp"
#include "vorlith_providers/regional/records.hpp"
#include "vorlith_providers/regional/recovery.hpp"

namespace vorlith_providers::regional {
namespace {

using vorlith_persistence::profile::ProfileLayout;

constexpr std::string_view kProfileUnavailable = "Regional profile unavailable";
constexpr std::string_view kOwnerInvalid = "Regional owner invalid";
constexpr std::string_view kTrustInvalid = "Regional public trust invalid";
constexpr std::string_view kSavedForRecovery = "This request is saved for recovery and cannot be sent again yet.";

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// Only the cloud provider aimed at its own default origin can be relayed.
bool relay_applies(const AgentApiConfig& config) {
  return anthropic::is_cloud_provider(config.provider) && aims_at_global_origin(config.base_url);
}

// The owner record of this outer run: none when there is none yet.
std::expected<std::optional<Owner>, std::string> read_owner(const ProfileLayout& layout, std::string_view subject,
                                                            std::string_view outer_run) {
  auto bytes = read_state_file(layout, owner_record_path(subject, outer_run));
  if (!bytes) return std::unexpected(bytes.error().display());
  if (!*bytes) return std::optional<Owner>();
  auto owner = parse_owner(**bytes);
  if (!owner) return refuse(kOwnerInvalid);
  if (auto checked = check_owner(*owner, subject, outer_run); !checked) {
    return std::unexpected(checked.error().display());
  }
  return std::optional<Owner>(std::move(*owner));
}

struct ScopeParts {
  std::string subject;
  std::string outer_run;
  std::string account_token;
  Region region = Region::global;
  bool dispatched = false;
};

// The proof key and the pinned trust are what a scope cannot work without.
std::expected<std::shared_ptr<RegionalScope>, std::string> make_scope(const ProfileLayout& layout, ScopeParts parts,
                                                                      std::shared_ptr<const std::atomic<bool>> cancel) {
  auto key = load_or_create_proof_seed(layout, parts.subject);
  if (!key) return std::unexpected(key.error().display());
  auto anchors = trust_anchors();
  if (!anchors) return refuse(kTrustInvalid);
  auto scope = std::make_shared<RegionalScope>(layout);
  scope->subject = std::move(parts.subject);
  scope->outer_run = std::move(parts.outer_run);
  scope->account_token = std::move(parts.account_token);
  scope->region = parts.region;
  scope->dispatched = parts.dispatched;
  scope->proof_key = std::move(*key);
  scope->anchors = std::move(*anchors);
  scope->cancel = std::move(cancel);
  return scope;
}

// The region the route hint names, when it can be had and trusted.
std::optional<Region> route_hint() {
  auto answer = post_with_proof(ApiRequest{Region::cn, "/_cn/route-hint", std::nullopt, std::nullopt, std::nullopt});
  if (!answer) return std::nullopt;
  auto region = check_region_claim(*answer, static_cast<double>(unix_now()));
  if (!region) return std::nullopt;
  return *region;
}

}  // namespace

ChatOutcome run_chat_in_region(const AgentApiConfig& config, std::string_view outer_run, std::string_view profile_path,
                               std::shared_ptr<const std::atomic<bool>> cancel, const ChatTurn& turn) {
  if (!relay_applies(config)) return turn(nullptr);
  auto subject = token_subject(config.api_key);
  // A token without a usable subject carries no regional state to protect.
  if (!subject) return turn(nullptr);
  // The same checks as a data root: no NUL, absolute, normalised, and more
  // than two names deep. Their own texts are not shown.
  auto root = vorlith_persistence::profile::validate_data_root(profile_path);
  if (!root) return refuse(kProfileUnavailable);
  auto layout = ProfileLayout::primary(*root);

  auto owner = read_owner(layout, *subject, outer_run);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (!*owner || (*owner)->region == Region::global) return turn(nullptr);

  // A run already bound to the cn region may have been carried there: it is
  // never started again, only its saved requests are settled.
  auto scope =
      make_scope(layout, ScopeParts{*subject, std::string(outer_run), config.api_key, Region::cn, (*owner)->dispatched},
                 std::move(cancel));
  if (!scope) return std::unexpected(std::move(scope.error()));
  (void)recover_pending(**scope);
  return refuse(kSavedForRecovery);
}

std::expected<std::shared_ptr<RegionalScope>, std::string> open_scope(const AgentApiConfig& config,
                                                                      std::string_view subject,
                                                                      std::string_view outer_run,
                                                                      const ProfileLayout& layout,
                                                                      std::shared_ptr<const std::atomic<bool>> cancel) {
  ScopeParts parts{std::string(subject), std::string(outer_run), config.api_key, Region::global, false};
  auto owner = read_owner(layout, subject, outer_run);
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (*owner) {
    parts.region = (*owner)->region;
    parts.dispatched = (*owner)->dispatched;
  } else {
    std::optional<Region> stored;
    auto bytes = read_state_file(layout, route_record_path(subject));
    if (!bytes) return std::unexpected(bytes.error().display());
    if (*bytes) {
      auto region = parse_region(**bytes);
      if (!region) return std::unexpected(unavailable_error().display());
      stored = *region;
    }
    // The hint is advice: without it the stored region, else global.
    parts.region = route_hint().value_or(stored.value_or(Region::global));
    Owner record{parts.subject, parts.region, api_origin(parts.region), parts.outer_run, false};
    if (auto written = write_owner(layout, owner_record_path(subject, outer_run), record); !written) {
      return std::unexpected(written.error().display());
    }
  }
  return make_scope(layout, std::move(parts), std::move(cancel));
}

ChatOutcome run_in_scope(const std::shared_ptr<RegionalScope>& scope, const ChatTurn& turn) {
  auto saved = recover_pending(*scope);
  if (!saved) return std::unexpected(saved.error().display());
  if (*saved) return refuse(kSavedForRecovery);
  auto outcome = turn(scope);
  // Whatever the turn left unsettled is settled while the turn's state is at hand.
  (void)recover_pending(*scope);
  return outcome;
}

}  // namespace vorlith_providers::regional
