/*
 * Reads, checks and writes JSON documents under a profile layout, and sets aside content that does
 * not parse. A caller turns a flow id or template slug into a relative path, which the load and
 * save functions hand to the private-file helpers. Loading can write as well: bytes that fail to
 * parse are copied under a digest-based name before the caller is told there is no document.
 * Listing applies the same name rules as path building, so a scan reports just the stems that
 * those path functions accept.
 */
#include "vorlith_persistence/profile_store.hpp"

#include <unistd.h>
#include <unicode/uchar.h>

#include <set>

#include "platform/io.hpp"
#include "profile/text.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/profile/path_components.hpp"
#include "vorlith_persistence/profile/private_directory.hpp"

namespace vorlith_persistence::profile_store {

using profile::ComponentKind;
using Kind = ProfileStoreError::Kind;

// The end() call makes bytes left over after the first complete value an error, so "{} x" is
// rejected instead of being read as an empty object.
vorlith_core::json::Result<nlohmann::json> parse_document(std::string_view bytes) {
  vorlith_core::json::TextReader reader(bytes);
  nlohmann::json value;
  if (auto s = reader.parse_value(value); !s) return std::unexpected(std::move(s.error()));
  if (auto s = reader.end(); !s) return std::unexpected(std::move(s.error()));
  return value;
}

std::string document_text(const nlohmann::json& value) { return vorlith_core::json::dump_pretty(value); }

namespace {

// "{name}.corrupt.{digest}" beside the document.
StoreResult<std::string> quarantine_path(std::string_view relative, std::string_view digest) {
  auto parts = profile::split_components(relative);
  // The last component must be a plain UTF-8 name, because the new file name is built from it. An
  // empty path or one ending in a special component gives InvalidDocumentName.
  if (parts.empty() || parts.back().kind != ComponentKind::Normal || !profile::is_utf8(parts.back().text))
    return std::unexpected(ProfileStoreError::of(Kind::InvalidDocumentName));
  // With digest D, "flows/a.json" becomes "flows/a.json.corrupt.D". The name depends on the
  // content, so the same bad bytes map to the same file on every attempt, while different bad
  // bytes get separate files.
  std::string name = fmt::format("{}.corrupt.{}", parts.back().text, digest);
  auto parent = profile::parent_path(relative);
  return profile::join_path(parent.value_or(std::string()), name);
}

}  // namespace

StoreResult<void> quarantine_invalid_json(const ProfileLayout& layout, std::string_view relative,
                                          std::string_view bytes) {
  auto quarantine = quarantine_path(relative, profile::text::sha256_hex(bytes));
  if (!quarantine) return std::unexpected(std::move(quarantine.error()));
  if (auto ok = profile::write_private_file(layout, *quarantine, bytes); !ok)
    return std::unexpected(ProfileStoreError::from(std::move(ok.error())));
  return {};
}

// The digest names the copy, so the file is read through once to hash it and then handed to
// copy_private_file. The result is the relative path of the copy.
StoreResult<std::string> quarantine_invalid_file(const ProfileLayout& layout, std::string_view relative, int fd) {
  // Hashed and copied in pieces: the content may be far above any limit.
  profile::text::Sha256 digest;
  std::string chunk(64 * 1024, '\0');
  for (off_t offset = 0;;) {
    // pread takes its offset explicitly and leaves the descriptor's own position alone, so the
    // copy below receives fd positioned as the caller left it.
    auto n = vorlith_platform::retry_eintr([&] { return ::pread(fd, chunk.data(), chunk.size(), offset); });
    if (n < 0) return std::unexpected(ProfileStoreError::io_errno(errno));
    if (n == 0) break;
    digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  auto quarantine = quarantine_path(relative, digest.hex_digest());
  if (!quarantine) return std::unexpected(std::move(quarantine.error()));
  if (auto ok = profile::copy_private_file(layout, *quarantine, fd); !ok)
    return std::unexpected(ProfileStoreError::from(std::move(ok.error())));
  return std::move(*quarantine);
}

// The warning is logged after the copy has succeeded. If quarantining fails, that error goes back
// to the caller and nothing is logged here.
StoreResult<void> reject_document(const ProfileLayout& layout, std::string_view relative, std::string_view bytes,
                                  const vorlith_core::json::Error& error) {
  if (auto ok = quarantine_invalid_json(layout, relative, bytes); !ok) return ok;
  vorlith_core::log::warn(kLogTarget, "[persistence] quarantined invalid profile JSON: {}", error.display());
  return {};
}

// An empty optional stands for two cases: no file, or a file whose content was invalid and has
// been quarantined. The document itself is not removed here, and a failed quarantine is reported
// as an error.
StoreResult<std::optional<nlohmann::json>> load_profile_json(const ProfileLayout& layout, std::string_view relative) {
  auto bytes = profile::read_private_file(layout, relative);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<nlohmann::json>{};
  auto value = parse_document(**bytes);
  if (value) return std::optional<nlohmann::json>(std::move(*value));
  if (auto ok = reject_document(layout, relative, **bytes, value.error()); !ok) return std::unexpected(ok.error());
  return std::optional<nlohmann::json>{};
}

// Unlike load_profile_json, this writes nothing: invalid JSON comes back as a parse error, so the
// caller can tell it from a missing file.
StoreResult<std::optional<nlohmann::json>> read_profile_json(const ProfileLayout& layout, std::string_view relative) {
  auto bytes = profile::read_private_file(layout, relative);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<nlohmann::json>{};
  auto value = parse_document(**bytes);
  if (!value) return std::unexpected(ProfileStoreError::parse(std::move(value.error())));
  return std::optional<nlohmann::json>(std::move(*value));
}

StoreResult<void> save_profile_json(const ProfileLayout& layout, std::string_view relative,
                                    const nlohmann::json& value) {
  std::string text;
  // Serializing can throw, and the exception is turned into a serialize error here because callers
  // expect failures in the result.
  try {
    text = document_text(value);
  } catch (const std::exception& e) {
    return std::unexpected(ProfileStoreError::serialize(vorlith_core::json::Error{e.what(), {}}));
  }
  // The size is checked before the write, so an oversized value leaves the stored document as it
  // was. A text of exactly kDocumentLimit bytes is accepted.
  if (text.size() > kDocumentLimit) return std::unexpected(ProfileStoreError::too_large(kDocumentLimit, text.size()));
  if (auto ok = profile::write_private_file(layout, relative, text); !ok)
    return std::unexpected(ProfileStoreError::from(std::move(ok.error())));
  return {};
}

// The id becomes part of a file path. Neither '/' nor '.' is in the permitted set, so "../x" fails
// and an id cannot name anything outside its directory.
bool is_valid_flow_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

StoreResult<std::string> flow_document_path(std::string_view flow_id) {
  if (!is_valid_flow_id(flow_id)) return std::unexpected(ProfileStoreError::of(Kind::InvalidDocumentName));
  return fmt::format("flows/{}.json", flow_id);
}

// Looser than the flow id rule: bytes from 0x80 up pass, so non-ASCII slugs are allowed, as are
// inner spaces. Refusing separators and a leading dot keeps out "..", hidden names and nested
// paths.
bool is_valid_template_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 128) return false;
  if (profile::text::trim_white_space(slug).size() != slug.size()) return false;
  if (slug.front() == '.') return false;
  for (char c : slug) {
    auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

StoreResult<std::string> template_document_path(std::string_view slug) {
  if (!is_valid_template_slug(slug)) return std::unexpected(ProfileStoreError::of(Kind::InvalidDocumentName));
  return fmt::format("templates/{}.json", slug);
}

bool is_valid_template_name(std::string_view name) {
  // The limit counts bytes, not characters, so a name in two-byte letters may hold at most 128 of
  // them.
  if (name.empty() || name.size() > 256) return false;
  if (profile::text::trim_white_space(name).size() != name.size()) return false;
  return !profile::text::has_control_byte(name);
}

namespace {

// The number categories are tested separately because digits are not in the Alphabetic property.
// Fractions and superscripts count too, through U_OTHER_NUMBER.
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void trim_trailing_hyphens(std::string& slug) {
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
}


}  // namespace

// "My  Flow!" becomes "my-flow": the two spaces yield one hyphen, and the one made by '!' is
// trimmed at the end.
std::string derive_template_slug(std::string_view name) {
  constexpr std::size_t kSlugLimit = 64;
  std::string slug;
  // Only a hyphen that stands for separators merges with the next run; a
  // hyphen written in the name is kept as it is.
  bool last_was_separator = false;
  for (std::size_t i = 0; i < name.size();) {
    auto decoded = vorlith_core::utf8::decode(name.substr(i));
    // A bad sequence is one piece that is neither a letter nor a digit.
    UChar32 c = decoded ? static_cast<UChar32>(decoded->value) : -1;
    // On a decoding error the reported length is skipped, so the loop moves past the bad bytes and
    // treats them as a separator.
    std::string_view piece = name.substr(i, decoded ? decoded->length : decoded.error().length);
    i += piece.size();
    // Clearing the flag lets a following separator add its own hyphen, so "a - b" becomes "a---b".
    if (c == '_' || c == '-') {
      slug.append(piece);
      last_was_separator = false;
    } else if (c >= 0 && is_alphanumeric(c)) {
      slug += profile::text::to_lower(piece);
      last_was_separator = false;
    } else {
      if (!slug.empty() && !last_was_separator) slug.push_back('-');
      last_was_separator = true;
    }
  }
  trim_trailing_hyphens(slug);
  if (slug.size() > kSlugLimit) {
    // Cutting at a character boundary may leave fewer than 64 bytes: 63 ASCII letters followed by
    // a two-byte letter are cut to 63. The cut can also expose a hyphen, hence the second trim.
    slug.resize(vorlith_core::utf8::prefix_within_bytes(slug, kSlugLimit).size());
    trim_trailing_hyphens(slug);
  }
  if (slug.empty()) return "template";
  return slug;
}

// The last dot decides, so "a.b.json" has the stem "a.b", valid for a template but not for a flow.
// The returned view points into entry_name and must not outlive it.
std::optional<std::string_view> document_stem(Collection collection, std::string_view entry_name) {
  if (!profile::is_utf8(entry_name)) return std::nullopt;
  auto dot = entry_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || entry_name.substr(dot + 1) != "json") return std::nullopt;
  std::string_view stem = entry_name.substr(0, dot);
  bool valid = collection == Collection::Flows ? is_valid_flow_id(stem) : is_valid_template_slug(stem);
  if (!valid) return std::nullopt;
  return stem;
}

// Returns in byte order up to keep stems that sort after the given one, so passing the last stem
// of one page as after fetches the next.
StoreResult<std::vector<std::string>> scan_collection(const ProfileLayout& layout, Collection collection,
                                                      const std::optional<std::string>& after, std::size_t keep) {
  std::set<std::string> kept;
  auto listed = profile::for_each_private_directory_entry(
      layout, collection == Collection::Flows ? "flows" : "templates", [&](std::string_view name) {
        auto stem = document_stem(collection, name);
        if (!stem || (after && *stem <= std::string_view(*after))) return;
        kept.emplace(*stem);
        // Dropping the largest stem once the set exceeds keep leaves the smallest ones whatever
        // the listing order. With keep 2, the entries c, a, b end as a, b, and the set never holds
        // more than keep + 1.
        if (kept.size() > keep) kept.erase(std::prev(kept.end()));
      });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return std::vector<std::string>(kept.begin(), kept.end());
}

}  // namespace vorlith_persistence::profile_store
