/*
 * Describes how the params of companion requests map onto C++ structs. A record_description pairs
 * JSON keys with member pointers, rejects keys it does not list, and is a local static built on
 * first use and returned by reference. Checks on the values, such as a runId above 0 or a
 * well-formed connection id, are left to the handlers that receive the structs.
 */
#pragma once
// Params of the companion server's methods. The companion takes these over
// when its methods join the host.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"

namespace vorlith_host::router {

struct CompanionRestartParams {
  // 0 is a starting value and not a usable run; handle_restart refuses it.
  std::uint64_t runId = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CompanionRestartParams;
    static const auto d =
        r::describe<R>("CompanionRestartParams", r::UnknownKeys::Reject, r::field("runId", &R::runId));
    return d;
  }
};

struct CompanionStopParams {
  // Absent or null: whichever run is active.
  std::optional<std::uint64_t> runId;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CompanionStopParams;
    static const auto d = r::describe<R>("CompanionStopParams", r::UnknownKeys::Reject, r::field("runId", &R::runId));
    return d;
  }
};

// Used by both reject and verify: a pairing is addressed by its connection and run together, and
// both handlers refuse a runId of 0.
struct CompanionPairingRunParams {
  std::string connectionId;
  std::uint64_t runId = 0;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CompanionPairingRunParams;
    static const auto d = r::describe<R>("CompanionPairingRunParams", r::UnknownKeys::Reject,
                                         r::field("connectionId", &R::connectionId), r::field("runId", &R::runId));
    return d;
  }
};

struct CompanionApprovePairingParams {
  std::string connectionId;
  std::uint64_t runId = 0;
  // Starts as false, so remembering is never implied by a value that was not set.
  bool remember = false;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CompanionApprovePairingParams;
    static const auto d = r::describe<R>("CompanionApprovePairingParams", r::UnknownKeys::Reject,
                                         r::field("connectionId", &R::connectionId), r::field("runId", &R::runId),
                                         r::field("remember", &R::remember));
    return d;
  }
};

// Plain strings at this stage; the form of both is checked in handle_remove_trusted_device before
// the manager sees them.
struct CompanionRemoveTrustedDeviceParams {
  std::string accountUserId;
  std::string publicKey;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CompanionRemoveTrustedDeviceParams;
    static const auto d = r::describe<R>("CompanionRemoveTrustedDeviceParams", r::UnknownKeys::Reject,
                                         r::field("accountUserId", &R::accountUserId),
                                         r::field("publicKey", &R::publicKey));
    return d;
  }
};

struct CompanionPushStateParams {
  // Any JSON value; its state shape is the method's own check.
  nlohmann::json snapshot;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CompanionPushStateParams;
    static const auto d =
        r::describe<R>("CompanionPushStateParams", r::UnknownKeys::Reject, r::field("snapshot", &R::snapshot));
    return d;
  }
};

struct CompanionPushActionResultParams {
  std::string requestId;
  // Starts as false, so a value that was not set reads as not accepted.
  bool accepted = false;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CompanionPushActionResultParams;
    static const auto d = r::describe<R>("CompanionPushActionResultParams", r::UnknownKeys::Reject,
                                         r::field("requestId", &R::requestId), r::field("accepted", &R::accepted));
    return d;
  }
};

}  // namespace vorlith_host::router
