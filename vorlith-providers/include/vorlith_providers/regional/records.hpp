#pragma once
// The relay's durable records in the profile: request pins with their
// pending markers, per-run owner records, the route record and the
// recovery cursor. Every failure is the relay error.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_providers/regional/scope.hpp"

namespace vorlith_providers::regional {

using vorlith_persistence::profile::ProfileLayout;

std::string sha256_hex(std::string_view bytes);
// The first 32 hex digits of sha256_hex cut 8-4-4-4-12.
std::string hash_id(std::string_view bytes);
// hash_id of 32 fresh random bytes.
std::expected<std::string, ProviderError> new_request_id();

// Profile-relative paths.
std::string state_dir(std::string_view subject);
std::string owner_record_path(std::string_view subject, std::string_view outer);
std::string route_record_path(std::string_view subject);
std::string wire_pin_path(std::string_view subject, std::string_view outer, std::string_view body_hash);
std::string pending_marker_path(std::string_view pin_path);
std::string pending_dir(std::string_view subject);
std::string recovery_cursor_path(std::string_view subject);
std::string proof_seed_path(std::string_view subject);

struct Owner {
  std::string subject;
  Region region = Region::global;
  std::string endpoint;
  std::string outer_run;
  bool dispatched = false;
  bool operator==(const Owner&) const = default;
  // The reading and writing table (records.cpp).
  static const auto& record_description();
};

struct WirePin {
  std::string subject;
  std::string outer;
  std::string run_id;
  std::string body_hash;
  std::string stage;  // "selected", "dispatched", "completed" or "settled"
  std::optional<std::string> grant;
  std::optional<std::string> grant_id;
  std::optional<std::string> access;
  std::optional<std::string> lifecycle;
  std::optional<std::string> receipt;
  std::optional<std::uint64_t> expires_at;
  bool operator==(const WirePin&) const = default;
  // The reading and writing table (records.cpp).
  static const auto& record_description();
};

// A bounded private read (at most 131,072 bytes); none when absent.
std::expected<std::optional<std::string>, ProviderError> read_state_file(const ProfileLayout& layout,
                                                                         std::string_view relative);

// Compact JSON, then the private-file write; a pin also writes or removes
// its pending marker after itself.
std::expected<void, ProviderError> write_pin(const ProfileLayout& layout, std::string_view relative,
                                             const WirePin& pin);
std::expected<void, ProviderError> write_owner(const ProfileLayout& layout, std::string_view relative,
                                               const Owner& owner);
std::expected<void, ProviderError> write_region(const ProfileLayout& layout, std::string_view relative,
                                                Region region);

// Readers; the error is the reading error, which callers replace.
std::expected<WirePin, std::string> parse_wire_pin(std::string_view bytes);
std::expected<Owner, std::string> parse_owner(std::string_view bytes);
std::expected<Region, std::string> parse_region(std::string_view bytes);
// 0 for anything but a non-negative JSON integer.
std::uint64_t parse_recovery_cursor(std::string_view bytes);

std::expected<void, ProviderError> check_owner(const Owner& owner, std::string_view subject, std::string_view outer);

template <class T>
std::expected<T, ProviderError> require_present(std::optional<T> value) {
  if (!value) return std::unexpected(unavailable_error());
  return std::move(*value);
}

ProviderError map_profile_error(const vorlith_persistence::profile::ProfileError& error);

}  // namespace vorlith_providers::regional
