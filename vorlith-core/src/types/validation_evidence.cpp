#include "vorlith_core/types/validation_evidence.hpp"

namespace vorlith_core::types {

json::Result<ValidationEvidence> ValidationEvidence::from_json_text(std::string_view text) {
  return record::from_text<ValidationEvidence>(text);
}

json::Result<ValidationEvidence> ValidationEvidence::from_value(const nlohmann::json& value) {
  return record::from_value<ValidationEvidence>(value);
}

nlohmann::json ValidationEvidence::to_value() const {
  // nlohmann's object is a map ordered by key.
  nlohmann::json value = nlohmann::json::object();
  value["changed_files"] = changed_files;
  value["command"] = command;
  value["exit_code"] = exit_code ? nlohmann::json(*exit_code) : nlohmann::json(nullptr);
  value["output"] = output;
  value["success"] = success;
  return value;
}

std::optional<std::string> ValidationEvidence::to_json_text() const { return json::dump_compact_strict(to_value()); }

}  // namespace vorlith_core::types
