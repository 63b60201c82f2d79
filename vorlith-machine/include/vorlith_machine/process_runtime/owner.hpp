#pragma once
// The owner record "native-runtime/owner.json": which process serves the
// profile's socket, which executable it runs and which instance identity
// every request must carry. Written once by the service at its start and
// read by the host before it trusts the socket.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_core/record.hpp"
#include "vorlith_persistence/profile/layout.hpp"

namespace vorlith_machine::process_runtime {

inline constexpr std::string_view kOwnerRelativePath = "native-runtime/owner.json";
inline constexpr std::size_t kOwnerBound = 16'384;

struct Owner {
  std::uint32_t version = 1;
  std::string instance;
  std::string executable_sha256;
  std::int32_t pid = 0;
  std::string process_start;
  std::string socket;

  bool operator==(const Owner&) const = default;

  static const auto& record_description() {
    namespace record = vorlith_core::record;
    static const auto d = record::describe<Owner>(
        "Owner", record::UnknownKeys::Reject, record::field("version", &Owner::version),
        record::field("instance", &Owner::instance), record::field("executable_sha256", &Owner::executable_sha256),
        record::field("pid", &Owner::pid), record::field("process_start", &Owner::process_start),
        record::field("socket", &Owner::socket));
    return d;
  }
};

// Compact JSON in the record's member order; fails on a socket path that is
// not UTF-8.
std::expected<std::string, std::string> encode_owner(const Owner& owner);

// Atomically replaces the record (a 0600 temporary renamed over it), so a
// reader sees the old record or the new one whole. The error is the profile
// error's text.
std::expected<void, std::string> write_owner(const vorlith_persistence::profile::ProfileLayout& layout,
                                             std::string_view bytes);

// The record, none when there is no file, or the text that says why it is
// not to be trusted.
std::expected<std::optional<Owner>, std::string> read_owner(const vorlith_persistence::profile::ProfileLayout& layout);

// A record of the service of this profile, or none, with whatever was in
// the way moved aside: content that is not a record, is over its bound, or
// names a socket no service of this profile uses is copied to
// "owner.json.corrupt.{sha256}" and removed, so that it is never obeyed and
// never blocks the next start. `set_aside` tells what was moved and why.
std::expected<std::optional<Owner>, std::string> read_owner_or_set_aside(
    const vorlith_persistence::profile::ProfileLayout& layout, std::string* set_aside = nullptr);

// Moves whatever is at `path` (a link, a FIFO, a directory, a file: the
// entry itself, never what it names) aside to "<path>.corrupt.<32 hex>" in
// the same directory; the new path, or why it could not be moved.
std::expected<std::filesystem::path, std::string> set_aside_entry(const std::filesystem::path& path);

}  // namespace vorlith_machine::process_runtime
