#include "vorlith_persistence/profile_store.hpp"

#include "profile/text.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_persistence/profile/path_components.hpp"

namespace vorlith_persistence::profile_store {

using profile::ComponentKind;
using Kind = ProfileStoreError::Kind;

vorlith_core::json::Result<nlohmann::json> parse_document(std::string_view bytes) {
  vorlith_core::json::TextReader reader(bytes);
  nlohmann::json value;
  if (auto s = reader.parse_value(value); !s) return std::unexpected(std::move(s.error()));
  if (auto s = reader.end(); !s) return std::unexpected(std::move(s.error()));
  return value;
}

std::string document_text(const nlohmann::json& value) { return vorlith_core::json::dump_pretty(value); }

StoreResult<void> quarantine_invalid_json(const ProfileLayout& layout, std::string_view relative,
                                          std::string_view bytes) {
  auto parts = profile::split_components(relative);
  if (parts.empty() || parts.back().kind != ComponentKind::Normal || !profile::is_utf8(parts.back().text))
    return std::unexpected(ProfileStoreError::of(Kind::InvalidDocumentName));
  std::string name = fmt::format("{}.corrupt.{}", parts.back().text, profile::text::sha256_hex(bytes));
  auto parent = profile::parent_path(relative);
  std::string quarantine = profile::join_path(parent.value_or(std::string()), name);
  if (auto ok = profile::write_private_file(layout, quarantine, bytes); !ok)
    return std::unexpected(ProfileStoreError::from(std::move(ok.error())));
  return {};
}

StoreResult<void> reject_document(const ProfileLayout& layout, std::string_view relative, std::string_view bytes,
                                  const vorlith_core::json::Error& error) {
  if (auto ok = quarantine_invalid_json(layout, relative, bytes); !ok) return ok;
  vorlith_core::log::warn(kLogTarget, "[persistence] quarantined invalid profile JSON: {}", error.display());
  return {};
}

StoreResult<std::optional<nlohmann::json>> load_profile_json(const ProfileLayout& layout, std::string_view relative) {
  auto bytes = profile::read_private_file(layout, relative);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<nlohmann::json>{};
  auto value = parse_document(**bytes);
  if (value) return std::optional<nlohmann::json>(std::move(*value));
  if (auto ok = reject_document(layout, relative, **bytes, value.error()); !ok) return std::unexpected(ok.error());
  return std::optional<nlohmann::json>{};
}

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
  try {
    text = document_text(value);
  } catch (const std::exception& e) {
    return std::unexpected(ProfileStoreError::serialize(vorlith_core::json::Error{e.what(), {}}));
  }
  if (text.size() > kDocumentLimit) return std::unexpected(ProfileStoreError::too_large(kDocumentLimit, text.size()));
  if (auto ok = profile::write_private_file(layout, relative, text); !ok)
    return std::unexpected(ProfileStoreError::from(std::move(ok.error())));
  return {};
}

StoreResult<std::string> flow_document_path(std::string_view flow_id) {
  if (flow_id.empty() || flow_id.size() > 128) return std::unexpected(ProfileStoreError::of(Kind::InvalidDocumentName));
  for (char c : flow_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::unexpected(ProfileStoreError::of(Kind::InvalidDocumentName));
  }
  return fmt::format("flows/{}.json", flow_id);
}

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

}  // namespace vorlith_persistence::profile_store
