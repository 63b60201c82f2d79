#pragma once
// The Git evidence of one frozen snapshot: whether the whitespace and
// conflict-marker check between base and snapshot was clean, what it
// printed, and which paths changed. Written by the snapshot, stored on the
// validation and read back by every step that judges or publishes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_core::types {

struct ValidationEvidence {
  std::string command;
  bool success = false;
  // None when the check did not exit normally.
  std::optional<std::int32_t> exit_code;
  std::string output;
  std::vector<std::string> changed_files;

  bool operator==(const ValidationEvidence&) const = default;

  // Unknown keys are skipped; the positional array of the five values is
  // read as well. Lengths are the writer's to bound, not the reader's.
  static const auto& record_description() {
    using R = ValidationEvidence;
    static const auto d = record::describe<R>(
        "ValidationEvidence", record::UnknownKeys::Skip, record::field("command", &R::command),
        record::field("success", &R::success), record::field("exit_code", &R::exit_code),
        record::field("output", &R::output), record::field("changed_files", &R::changed_files));
    return d;
  }

  // Exactly one evidence value; only whitespace may surround it.
  static json::Result<ValidationEvidence> decode(std::string_view text);
  static json::Result<ValidationEvidence> from_value(const nlohmann::json& value);
  // An object ordered by key, so its text has the keys in byte order, the
  // exit code null when absent.
  static nlohmann::json to_value(const ValidationEvidence& evidence);
  // Compact text of to_value(); none when a text is not UTF-8.
  std::optional<std::string> to_json_text() const;
};

}  // namespace vorlith_core::types
