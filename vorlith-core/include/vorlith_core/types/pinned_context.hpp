#pragma once
// A canvas item the user pinned as reference material for the agents.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_core/record.hpp"

namespace vorlith_core::types {

struct PinnedContextInfo {
  std::string id;
  std::string kind;
  std::string title;
  std::optional<std::string> frame_id;
  std::optional<std::string> cwd;
  std::optional<std::string> file_path;
  double canvas_x = 0;
  double canvas_y = 0;
  std::optional<std::string> content;
  bool content_truncated = false;
  // For an item that shows a terminal: the same facts as on its tile.
  std::optional<std::string> agent_type;
  std::optional<std::string> state;
  // None and an empty list are different values.
  std::optional<std::vector<std::string>> recent_output;
  std::optional<record::Size> recent_output_total_lines;
  bool recent_output_truncated = false;

  bool operator==(const PinnedContextInfo&) const = default;

  static json::Result<PinnedContextInfo> deserialize(std::string_view text);
  static json::Result<PinnedContextInfo> deserialize(const nlohmann::json& value);

  // The coordinates and truncation flags default only when their key is
  // missing; a null for them is refused like any other wrong type.
  static const auto& record_description() {
    using R = PinnedContextInfo;
    static const auto d = record::describe<R>(
        "PinnedContextInfo", record::UnknownKeys::Skip, record::field("id", &R::id),
        record::field("kind", &R::kind), record::field("title", &R::title),
        record::defaulted("frame_id", &R::frame_id), record::defaulted("cwd", &R::cwd),
        record::defaulted("file_path", &R::file_path), record::defaulted("canvas_x", &R::canvas_x),
        record::defaulted("canvas_y", &R::canvas_y), record::defaulted("content", &R::content),
        record::defaulted("content_truncated", &R::content_truncated),
        record::defaulted("agent_type", &R::agent_type), record::defaulted("state", &R::state),
        record::defaulted("recent_output", &R::recent_output),
        record::defaulted("recent_output_total_lines", &R::recent_output_total_lines),
        record::defaulted("recent_output_truncated", &R::recent_output_truncated));
    return d;
  }
};

}  // namespace vorlith_core::types
