#include "vorlith_providers/regional/settlement.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "regional/subject_locks.hpp"
#include "vorlith_providers/text.hpp"
#include "vorlith_providers/regional/proofs.hpp"

namespace vorlith_providers::regional {

namespace detail {

SubjectLocks::Guard::Guard(SubjectLocks& registry, std::string_view subject) : registry_(registry) {
  {
    std::lock_guard lock(registry_.mutex_);
    entry_ = registry_.entries_.try_emplace(std::string(subject)).first;
    if (!entry_->second) entry_->second = std::make_unique<Entry>();
    ++entry_->second->users;
  }
  // Counted as a user first, so the entry cannot be erased while waited for.
  entry_->second->mutex.lock();
}

SubjectLocks::Guard::~Guard() {
  entry_->second->mutex.unlock();
  std::lock_guard lock(registry_.mutex_);
  if (--entry_->second->users == 0) registry_.entries_.erase(entry_);
}

std::size_t SubjectLocks::entries() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t SubjectLocks::users(std::string_view subject) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(subject);
  return it == entries_.end() ? 0 : it->second->users;
}

SubjectLocks& settlement_locks() {
  static SubjectLocks locks;
  return locks;
}

SubjectLocks& recovery_locks() {
  static SubjectLocks locks;
  return locks;
}

}  // namespace detail

namespace {

constexpr std::string_view kSettled = "settled";
constexpr std::string_view kCompleted = "completed";

std::unexpected<ProviderError> relay_error() { return std::unexpected(unavailable_error()); }

bool run_is_over(const nlohmann::json& answer) {
  const std::string* state = json_string_member(answer, "state");
  return state && (*state == "completed" || *state == "not_dispatched");
}

bool same_request(const WirePin& a, const WirePin& b) {
  return a.subject == b.subject && a.outer == b.outer && a.run_id == b.run_id && a.body_hash == b.body_hash;
}

// The pin as it stands on disk now; none when there is no file.
std::expected<std::optional<WirePin>, ProviderError> read_pin(const RegionalScope& scope, std::string_view pin_path) {
  auto bytes = read_state_file(scope.layout, pin_path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<WirePin>();
  auto pin = parse_wire_pin(**bytes);
  if (!pin) return relay_error();
  return std::optional<WirePin>(std::move(*pin));
}

// The pin a settlement holder must work from: what is on disk, which a
// holder before it may have moved on, else the caller's copy. A file that
// holds some other request, or that cannot be read, stops the settlement:
// without knowing the current stage it could be sent a second time.
std::expected<WirePin, ProviderError> current_pin(const RegionalScope& scope, std::string_view pin_path,
                                                  WirePin pin) {
  auto stored = read_pin(scope, pin_path);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return pin;
  if (!same_request(**stored, pin)) return relay_error();
  return std::move(**stored);
}

// A call on the run itself, with the run's lifecycle token and a proof
// bound to the run id and the exact body. The nonce is drawn by the caller
// so an exhausted entropy source is told apart from a failed request.
std::expected<nlohmann::json, ProviderError> run_call(const RegionalScope& scope, std::string_view run_id,
                                                      const std::string& lifecycle, std::string path, bool post,
                                                      const std::string& nonce) {
  ApiRequest request;
  request.region = Region::cn;
  request.bearer = lifecycle;
  // The empty object is the only body a run call carries; "{}" is its compact form.
  if (post) request.body = nlohmann::json::object();
  std::string operation = fmt::format("{}:{}", post ? "POST" : "GET", path);
  request.proof = sign_request_proof(scope.proof_key, operation, run_id, sha256_hex(post ? "{}" : ""), nonce);
  request.path = std::move(path);
  return post_with_proof(request);
}

// The settlement itself; the caller holds the subject's settlement lock and
// `pin` is current.
std::expected<WirePin, ProviderError> settle_locked(RegionalScope& scope, std::string_view pin_path, WirePin pin) {
  if (pin.subject != scope.subject || pin.run_id.size() != 36) return relay_error();

  auto owner_bytes = read_state_file(scope.layout, owner_record_path(scope.subject, pin.outer));
  if (!owner_bytes) return std::unexpected(owner_bytes.error());
  if (!*owner_bytes) return relay_error();
  auto owner = parse_owner(**owner_bytes);
  if (!owner) return relay_error();
  if (auto ok = check_owner(*owner, scope.subject, pin.outer); !ok) return std::unexpected(ok.error());
  // A global run never went through the region, so nothing there can settle it.
  if (owner->region != Region::cn) return relay_error();

  std::optional<std::string> receipt;
  if (pin.lifecycle) {
    auto nonce = new_request_id();
    if (!nonce) return std::unexpected(nonce.error());
    // A run that cannot settle itself is reconciled below instead.
    auto path = fmt::format("/v1/regional/runs/{}/settlement", pin.run_id);
    auto answer = run_call(scope, pin.run_id, *pin.lifecycle, std::move(path), true, *nonce);
    if (answer) {
      if (const std::string* text = json_string_member(*answer, "receipt")) receipt = *text;
    }
  }

  if (!receipt) {
    ApiRequest authorize;
    authorize.region = Region::global;
    authorize.path = "/v1/regional/reconciliations/authorize";
    authorize.bearer = scope.account_token;
    authorize.body = pin.grant_id ? nlohmann::json{{"grantId", *pin.grant_id}}
                                  : nlohmann::json{{"requestId", pin.run_id}};
    auto authorized = post_with_proof(authorize);
    if (!authorized) return std::unexpected(authorized.error());
    if (const std::string* grant_id = json_string_member(*authorized, "grantId")) pin.grant_id = *grant_id;
    const std::string* authorization = json_string_member(*authorized, "authorization");
    if (!authorization) return relay_error();

    auto nonce = new_request_id();
    if (!nonce) return std::unexpected(nonce.error());
    ApiRequest reconcile;
    reconcile.region = Region::cn;
    reconcile.path = "/v1/regional/reconcile";
    auto proof = sign_request_proof(scope.proof_key, "reconcile", sha256_hex(*authorization), "", *nonce);
    reconcile.body = nlohmann::json{{"authorization", *authorization}, {"proof", proof.to_json()}};
    auto reconciled = post_with_proof(reconcile);
    if (!reconciled) return std::unexpected(reconciled.error());
    const std::string* text = json_string_member(*reconciled, "receipt");
    if (!text) return relay_error();
    receipt = *text;
  }

  // Kept on disk before it is recorded, so a crash after this point still
  // holds the receipt.
  pin.receipt = *receipt;
  if (auto ok = write_pin(scope.layout, pin_path, pin); !ok) return std::unexpected(ok.error());

  ApiRequest record;
  record.region = Region::global;
  record.path = "/v1/regional/settlements";
  record.body = nlohmann::json{{"receipt", *receipt}};
  if (auto recorded = post_with_proof(record); !recorded) return std::unexpected(recorded.error());

  // The tokens are worth nothing once the run is settled; none is left on disk.
  pin.stage = kSettled;
  pin.access.reset();
  pin.grant.reset();
  pin.lifecycle.reset();
  {
    std::lock_guard cache_lock(scope.grant_cache_lock);
    if (scope.grant_cache && pin.grant_id && scope.grant_cache->grant_id == *pin.grant_id) scope.grant_cache.reset();
    if (auto ok = write_pin(scope.layout, pin_path, pin); !ok) return std::unexpected(ok.error());
  }
  return pin;
}

}  // namespace

namespace detail {

std::expected<WirePin, ProviderError> settle_pin(RegionalScope& scope, std::string_view pin_path, WirePin pin) {
  SubjectLocks::Guard guard(settlement_locks(), scope.subject);
  auto current = current_pin(scope, pin_path, std::move(pin));
  if (!current) return std::unexpected(current.error());
  // Settled by an earlier holder: its settlement record was sent already.
  if (current->stage == kSettled) return std::move(*current);
  return settle_locked(scope, pin_path, std::move(*current));
}

std::expected<void, ProviderError> settle_with_receipt(RegionalScope& scope, std::string_view pin_path, WirePin pin,
                                                       std::string receipt) {
  SubjectLocks::Guard guard(settlement_locks(), scope.subject);
  auto current = current_pin(scope, pin_path, std::move(pin));
  if (!current) return std::unexpected(current.error());
  if (current->stage == kSettled) return {};
  current->receipt = std::move(receipt);
  current->stage = kSettled;
  current->access.reset();
  current->grant.reset();
  current->lifecycle.reset();
  return write_pin(scope.layout, pin_path, *current);
}

}  // namespace detail

std::expected<void, ProviderError> settle_and_reconcile(RegionalScope& scope, std::string_view pin_path,
                                                        WirePin pin) {
  auto settled = detail::settle_pin(scope, pin_path, std::move(pin));
  if (!settled) return std::unexpected(settled.error());
  return {};
}

std::expected<void, ProviderError> poll_run_state(RegionalScope& scope, std::string_view pin_path,
                                                  std::string_view run_id, std::string_view body_hash, bool cancel) {
  if (scope.region == Region::global) return {};

  // Held from the read to the last write, so the stage written here is
  // never older than one a concurrent settlement wrote.
  detail::SubjectLocks::Guard guard(detail::settlement_locks(), scope.subject);
  auto stored = read_pin(scope, pin_path);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return relay_error();
  WirePin pin = std::move(**stored);
  if (pin.subject != scope.subject || pin.outer != scope.outer_run || pin.run_id != run_id ||
      pin.body_hash != body_hash)
    return relay_error();
  if (pin.stage == kSettled) return {};
  auto lifecycle = require_present(pin.lifecycle);
  if (!lifecycle) return std::unexpected(lifecycle.error());

  auto nonce = new_request_id();
  if (!nonce) return std::unexpected(nonce.error());
  auto path = fmt::format("/v1/regional/runs/{}{}", pin.run_id, cancel ? "/cancel" : "");
  auto answer = run_call(scope, pin.run_id, *lifecycle, std::move(path), cancel, *nonce);
  if (!answer) {
    // The run's fate is unknown; settling it is what ends it either way.
    auto settled = settle_locked(scope, pin_path, std::move(pin));
    if (!settled) return std::unexpected(settled.error());
    return {};
  }
  if (run_is_over(*answer)) {
    pin.stage = kCompleted;
    return write_pin(scope.layout, pin_path, pin);
  }
  scope.blocked.store(true, std::memory_order_release);
  return {};
}

}  // namespace vorlith_providers::regional
