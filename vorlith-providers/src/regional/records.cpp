/*
 * Defines where a subject's regional state lives on disk and how it is read, written and checked.
 * Paths are built from hashes, so the same subject, outer run and body lead back to the same file.
 * Writes all go through one function, which also keeps a marker beside each wire pin that is not
 * settled; recovery lists those markers to find its work. Reads are bounded and tell a missing
 * file from a failed one, and the parse functions turn the bytes back into records.
 */
#include "vorlith_providers/regional/records.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <span>

#include "platform/io.hpp"
#include "regional/region_codec.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_persistence/profile/private_file.hpp"

namespace vorlith_providers::regional {

namespace record = vorlith_core::record;
namespace profile = vorlith_persistence::profile;

// Unknown keys are skipped, so a record with additional members can still be read.
const auto& Owner::record_description() {
  using R = Owner;
  static const auto d = record::describe<R>(
      "Owner", record::UnknownKeys::Skip, record::field("subject", &R::subject), record::field("region", &R::region),
      record::field("endpoint", &R::endpoint), record::field("outer_run", &R::outer_run),
      record::defaulted("dispatched", &R::dispatched));
  return d;
}

// The optional members must be present in the positional form (null there
// when empty); only the trailing expiry may be left off it.
const auto& WirePin::record_description() {
  using R = WirePin;
  static const auto d = record::describe<R>(
      "WirePin", record::UnknownKeys::Skip, record::field("subject", &R::subject), record::field("outer", &R::outer),
      record::field("run_id", &R::run_id), record::field("body_hash", &R::body_hash),
      record::field("stage", &R::stage), record::field("grant", &R::grant), record::field("grant_id", &R::grant_id),
      record::field("access", &R::access), record::field("lifecycle", &R::lifecycle),
      record::field("receipt", &R::receipt), record::defaulted("expires_at", &R::expires_at));
  return d;
}

namespace {

// Records are small; anything larger was not written by the relay.
constexpr std::size_t kStateFileLimit = 131'072;
// The slashes on both sides belong to the pattern: it matches a whole directory name only. Its
// presence in a path is what makes write_record_bytes treat a record as a pin.
constexpr std::string_view kWireSegment = "/wire/";
constexpr std::string_view kPendingSegment = "/pending/";
// Recovery takes only the name of a marker, using it to open the pin of the same name, and does
// not read this content.
constexpr std::string_view kPendingMarker = "{}";

// Keeps the reason as text, unlike the other functions here, which reduce a failure to
// unavailable_error.
template <class T>
std::expected<T, std::string> parse_record(std::string_view bytes) {
  auto parsed = record::from_text<T>(bytes);
  if (!parsed) return std::unexpected(parsed.error().display());
  return std::move(*parsed);
}

// "settled" is the one stage recovery has nothing left to do for.
std::expected<bool, ProviderError> settled_stage(std::string_view bytes) {
  // Text after the value is an error. A value that is not an object, or whose stage is missing,
  // counts as not settled, so the marker stays and recovery still visits the pin.
  vorlith_core::json::TextReader reader(bytes);
  nlohmann::json value;
  if (!reader.parse_value(value) || !reader.end()) return std::unexpected(unavailable_error());
  if (!value.is_object()) return false;
  auto stage = value.find("stage");
  return stage != value.end() && *stage == "settled";
}

std::expected<void, ProviderError> write_record_bytes(const ProfileLayout& layout, std::string_view relative,
                                                      const std::string& bytes) {
  if (!profile::write_private_file(layout, relative, bytes)) return std::unexpected(unavailable_error());
  // Owner and route records have no marker and are finished after the first write.
  if (relative.find(kWireSegment) == std::string_view::npos) return {};
  // The pin is on disk before its marker changes: a crash in between leaves
  // a pin recovery cannot see yet or a stale marker it skips, never a marker
  // without its pin.
  std::string marker = pending_marker_path(relative);
  auto settled = settled_stage(bytes);
  if (!settled) return std::unexpected(settled.error());
  // A pin at "selected" or "dispatched" gets its marker written again on each write; one at
  // "settled" has it removed. An error from this part leaves the new pin in place, though the
  // caller sees a failure.
  if (*settled) {
    if (!profile::remove_private_file(layout, marker)) return std::unexpected(unavailable_error());
  } else if (!profile::write_private_file(layout, marker, kPendingMarker)) {
    return std::unexpected(unavailable_error());
  }
  return {};
}

template <class T>
std::expected<void, ProviderError> write_record(const ProfileLayout& layout, std::string_view relative,
                                                const T& value) {
  return write_record_bytes(layout, relative, record::to_text(value));
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return vorlith_core::sha256_hex(bytes); }

// Lays out the first 32 hex digits in UUID form, so a hash starting
// 00112233445566778899aabbccddeeff becomes 00112233-4455-6677-8899-aabbccddeeff. No version or
// variant digit is set, so the result need not pass is_v4_uuid and cannot stand in for a run id.
std::string hash_id(std::string_view bytes) {
  std::string h = sha256_hex(bytes);
  std::string id;
  id.reserve(36);
  id.append(h, 0, 8).append(1, '-').append(h, 8, 4).append(1, '-').append(h, 12, 4).append(1, '-');
  id.append(h, 16, 4).append(1, '-').append(h, 20, 12);
  return id;
}

std::expected<std::string, ProviderError> new_request_id() {
  std::array<char, 32> seed{};
  // An interrupted call is repeated, and a short result is refused, so an id is never made from a
  // buffer that is partly zero.
  auto got = vorlith_platform::retry_eintr([&] { return ::getrandom(seed.data(), seed.size(), 0); });
  if (got != static_cast<ssize_t>(seed.size())) return std::unexpected(unavailable_error());
  return hash_id(std::string_view(seed.data(), seed.size()));
}

// Hashing the subject gives a directory name of fixed length that holds no slash or dot, whatever
// characters the subject contains. The path is relative to the profile.
std::string state_dir(std::string_view subject) { return "regional/vorlith/" + sha256_hex(subject); }

std::string owner_record_path(std::string_view subject, std::string_view outer) {
  return state_dir(subject) + "/runs/" + sha256_hex(outer) + ".json";
}

std::string route_record_path(std::string_view subject) { return state_dir(subject) + "/route.json"; }

// Depends only on its arguments, so repeating a body within one outer run finds the earlier pin.
// That is how prepare_dispatch notices a request that may already have been sent.
std::string wire_pin_path(std::string_view subject, std::string_view outer, std::string_view body_hash) {
  std::string key = "vorlith-wire-v1:";
  key.append(outer).append(1, ':').append(body_hash);
  return state_dir(subject) + "/wire/" + hash_id(key) + ".json";
}

// Replaces each "/wire/" and leaves the file name alone, since recovery goes from marker to pin by
// that name. For "a/wire/b.json" the match is at 1, "a" and "/pending/" are appended, and the rest
// from 7 gives "a/pending/b.json". The 3 reserved bytes are the difference between the two
// segments.
std::string pending_marker_path(std::string_view pin_path) {
  std::string out;
  out.reserve(pin_path.size() + 3);
  std::size_t from = 0;
  for (auto at = pin_path.find(kWireSegment); at != std::string_view::npos;
       at = pin_path.find(kWireSegment, from)) {
    out.append(pin_path.substr(from, at - from)).append(kPendingSegment);
    from = at + kWireSegment.size();
  }
  out.append(pin_path.substr(from));
  return out;
}

std::string pending_dir(std::string_view subject) { return state_dir(subject) + "/pending"; }

// Kept beside the pending directory and not inside it, so that a listing of markers does not pick
// it up.
std::string recovery_cursor_path(std::string_view subject) { return state_dir(subject) + "/recovery-cursor.json"; }

std::string proof_seed_path(std::string_view subject) { return state_dir(subject) + "/cn/proof.seed"; }

// Has three outcomes: an error, an empty optional when the file does not exist, and the bytes. An
// empty file gives an empty string, not an empty optional.
std::expected<std::optional<std::string>, ProviderError> read_state_file(const ProfileLayout& layout,
                                                                         std::string_view relative) {
  // The open validates the path, makes the private parent directories,
  // refuses a link or anything but a regular file, and sets 0600.
  auto opened = profile::open_existing_private_file(layout, relative);
  if (!opened) return std::unexpected(unavailable_error());
  if (!*opened) return std::optional<std::string>{};
  // Read in pieces up to one byte past the bound: records are a few hundred
  // bytes, and a zeroed buffer of the whole bound for each of them was most
  // of the time a recovery pass spent reading its pins.
  std::string bytes;
  std::array<char, 4096> piece;
  for (;;) {
    // Never zero, as the size is at most the limit when a round begins. After 32 full pieces the
    // size is 131072 and one more byte is asked for: getting it means the file is too large,
    // getting none means it fits exactly.
    const std::size_t want = std::min(piece.size(), kStateFileLimit + 1 - bytes.size());
    auto got = vorlith_platform::read_up_to((*opened)->get(), std::span<char>(piece.data(), want));
    if (!got) return std::unexpected(unavailable_error());
    bytes.append(piece.data(), *got);
    if (bytes.size() > kStateFileLimit) return std::unexpected(unavailable_error());
    // A piece shorter than asked for is taken as the end of the file.
    if (*got < want) break;
  }
  opened->reset();
  return std::optional<std::string>(std::move(bytes));
}

// Pins should be written through here, because this path also updates the marker that makes them
// visible to recovery.
std::expected<void, ProviderError> write_pin(const ProfileLayout& layout, std::string_view relative,
                                             const WirePin& pin) {
  return write_record(layout, relative, pin);
}

std::expected<void, ProviderError> write_owner(const ProfileLayout& layout, std::string_view relative,
                                               const Owner& owner) {
  return write_record(layout, relative, owner);
}

std::expected<void, ProviderError> write_region(const ProfileLayout& layout, std::string_view relative,
                                                Region region) {
  return write_record(layout, relative, region);
}

std::expected<WirePin, std::string> parse_wire_pin(std::string_view bytes) { return parse_record<WirePin>(bytes); }

std::expected<Owner, std::string> parse_owner(std::string_view bytes) { return parse_record<Owner>(bytes); }

std::expected<Region, std::string> parse_region(std::string_view bytes) { return parse_record<Region>(bytes); }

// A cursor that cannot be parsed becomes 0. It decides only where a pass starts in the list, so
// nothing is lost by starting over.
std::uint64_t parse_recovery_cursor(std::string_view bytes) {
  auto cursor = record::from_text<std::uint64_t>(bytes);
  return cursor ? *cursor : 0;
}

// The endpoint is compared with the origin currently used for the recorded region, so a record
// made against a different origin is refused even if subject and run agree.
std::expected<void, ProviderError> check_owner(const Owner& owner, std::string_view subject, std::string_view outer) {
  if (owner.subject != subject || owner.outer_run != outer || owner.endpoint != api_origin(owner.region))
    return std::unexpected(unavailable_error());
  return {};
}

ProviderError map_profile_error(const vorlith_persistence::profile::ProfileError&) { return unavailable_error(); }

}  // namespace vorlith_providers::regional
