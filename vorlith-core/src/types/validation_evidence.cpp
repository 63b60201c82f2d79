/*
 * Converts validation evidence between JSON and its record type; reading goes through the shared
 * record helpers, while writing builds the object field by field.
 */
#include "vorlith_core/types/validation_evidence.hpp"

namespace vorlith_core::types {

json::Result<ValidationEvidence> ValidationEvidence::decode(std::string_view text) {
  return record::from_text<ValidationEvidence>(text);
}

json::Result<ValidationEvidence> ValidationEvidence::from_value(const nlohmann::json& value) {
  return record::from_value<ValidationEvidence>(value);
}

nlohmann::json ValidationEvidence::to_value(const ValidationEvidence& evidence) {
  // nlohmann's object is a map ordered by key.
  nlohmann::json value = nlohmann::json::object();
  value["changed_files"] = evidence.changed_files;
  value["command"] = evidence.command;
  // A missing exit code is written as null, so the key is present either way.
  value["exit_code"] = evidence.exit_code ? nlohmann::json(*evidence.exit_code) : nlohmann::json(nullptr);
  value["output"] = evidence.output;
  value["success"] = evidence.success;
  return value;
}

std::optional<std::string> ValidationEvidence::to_json_text() const {
  // Yields no text when a string is not valid UTF-8, rather than putting U+FFFD in its place.
  return json::dump_compact_strict(to_value(*this));
}

}  // namespace vorlith_core::types
