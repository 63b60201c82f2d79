#pragma once
// Profile JSON documents: loaded with a quarantine copy of content that does
// not parse, read strictly, and saved pretty-printed through the atomic
// private write; plus the document paths of flows and templates.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorlith_core/record.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/profile/private_file.hpp"

namespace vorlith_persistence::profile_store {

using profile::ProfileLayout;
using profile::ProfileStoreError;
using profile::StoreResult;

inline constexpr std::uint64_t kDocumentLimit = 1'048'576;
inline constexpr std::string_view kLogTarget = "vorlith_persistence::profile_store";

// Strict parse of a document: standard JSON, white space around it, at most
// 127 levels of nesting; a repeated key keeps its last value.
vorlith_core::json::Result<nlohmann::json> parse_document(std::string_view bytes);
// The saved form: two-space indentation, keys in ascending byte order, no
// final line feed.
std::string document_text(const nlohmann::json& value);

// Absent, or the parsed value; content that does not parse is copied aside
// ("{}.corrupt.{}"), logged and reported as absent.
StoreResult<std::optional<nlohmann::json>> load_profile_json(const ProfileLayout& layout, std::string_view relative);
// As load, but content that does not parse is a Parse error.
StoreResult<std::optional<nlohmann::json>> read_profile_json(const ProfileLayout& layout, std::string_view relative);
StoreResult<void> save_profile_json(const ProfileLayout& layout, std::string_view relative,
                                    const nlohmann::json& value);
// Writes the rejected bytes beside the document under a name made of the
// document's name and the SHA-256 of the bytes.
StoreResult<void> quarantine_invalid_json(const ProfileLayout& layout, std::string_view relative,
                                          std::string_view bytes);
// The same copy, named the same way, of the whole content of the open file
// `fd` (read from its start), for content too large to hold in memory.
// Returns the copy's profile-relative path.
StoreResult<std::string> quarantine_invalid_file(const ProfileLayout& layout, std::string_view relative, int fd);

// "flows/<id>.json"; ids are 1 to 128 ASCII letters, digits, "-" and "_".
StoreResult<std::string> flow_document_path(std::string_view flow_id);
// "templates/<slug>.json" for a slug that passes is_valid_template_slug.
StoreResult<std::string> template_document_path(std::string_view slug);
bool is_valid_template_slug(std::string_view slug);
bool is_valid_flow_id(std::string_view id);
// 1 to 256 bytes, no white space at either end, no control byte.
bool is_valid_template_name(std::string_view name);
// The base slug of a template name: letters and digits in lower case, "_"
// and "-" kept, every run of other characters one "-", at most 64 bytes;
// "template" when nothing is left.
std::string derive_template_slug(std::string_view name);

// The directory of saved flows ("flows") or of templates ("templates").
enum class Collection { Flows, Templates };

// The stem of a directory entry that names a document of the collection
// ("<stem>.json" with a stem that passes the collection's name rule), or
// none.
std::optional<std::string_view> document_stem(Collection collection, std::string_view entry_name);

// The `keep` smallest document stems of the collection greater than `after`
// (byte order), ascending; the directory is made on first use. Holds at
// most `keep` names whatever the directory holds.
StoreResult<std::vector<std::string>> scan_collection(const ProfileLayout& layout, Collection collection,
                                                      const std::optional<std::string>& after, std::size_t keep);

// Quarantines `bytes` and logs the warning of a document that does not
// decode; the error is returned only when the quarantine copy fails.
StoreResult<void> reject_document(const ProfileLayout& layout, std::string_view relative, std::string_view bytes,
                                  const vorlith_core::json::Error& error);

// A typed document decoded straight from its bytes (such as "config.json"):
// a document that does not decode is treated like invalid JSON in
// load_profile_json: quarantine, the same warning, absent.
template <class T>
StoreResult<std::optional<T>> load_profile_record(const ProfileLayout& layout, std::string_view relative) {
  auto bytes = profile::read_private_file(layout, relative);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<T>{};
  auto decoded = vorlith_core::record::from_text<T>(**bytes);
  if (decoded) return std::optional<T>(std::move(*decoded));
  if (auto ok = reject_document(layout, relative, **bytes, decoded.error()); !ok) return std::unexpected(ok.error());
  return std::optional<T>{};
}

}  // namespace vorlith_persistence::profile_store
