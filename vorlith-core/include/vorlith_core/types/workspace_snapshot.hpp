#pragma once
// The canvas as the front end describes it to the agents: the active
// project, where the user's attention is, every terminal and agent tile with
// an extract of its output, the project frames, the connections, the pinned
// context and recent canvas events. A snapshot is a plain value; the host
// replaces it whole, never amends it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"
#include "vorlith_core/types/connection.hpp"
#include "vorlith_core/types/pinned_context.hpp"

namespace vorlith_core::types {

// Every field has a default, so `{}` and `[]` are both a present attention.
struct WorkspaceAttention {
  std::optional<std::string> focused_tile_id;
  std::vector<std::string> selected_tile_ids;
  std::optional<std::string> last_interacted_tile_id;
  std::optional<std::string> active_frame_id;
  // The front end's revision tag, held as text.
  std::string revision;
  std::uint64_t observed_at_ms = 0;

  bool operator==(const WorkspaceAttention&) const = default;

  static json::Result<WorkspaceAttention> deserialize(std::string_view text);
  static json::Result<WorkspaceAttention> deserialize(const nlohmann::json& value);

  static const auto& record_description() {
    using R = WorkspaceAttention;
    static const auto d = record::describe<R>(
        "WorkspaceAttention", record::UnknownKeys::Skip, record::defaulted("focused_tile_id", &R::focused_tile_id),
        record::defaulted("selected_tile_ids", &R::selected_tile_ids),
        record::defaulted("last_interacted_tile_id", &R::last_interacted_tile_id),
        record::defaulted("active_frame_id", &R::active_frame_id), record::defaulted("revision", &R::revision),
        record::defaulted("observed_at_ms", &R::observed_at_ms));
    return d;
  }
};

struct TileInfo {
  std::string id;
  std::string title;
  std::string agent_type;
  std::string state;
  std::optional<std::string> cwd;
  std::optional<std::string> frame_id;
  std::optional<std::string> state_source;
  std::optional<std::uint64_t> state_age_ms;
  // The terminal's generation token as the front end last saw it.
  std::optional<std::string> target_generation;
  std::optional<std::uint64_t> output_revision;
  std::optional<std::string> output_digest;
  std::optional<std::vector<std::string>> recent_output;
  std::optional<record::Size> recent_output_line_count;
  std::optional<record::Size> recent_output_total_lines;
  bool recent_output_truncated = false;
  std::optional<std::string> agent_name;

  bool operator==(const TileInfo&) const = default;

  static json::Result<TileInfo> deserialize(std::string_view text);
  static json::Result<TileInfo> deserialize(const nlohmann::json& value);

  // `cwd` may be null but must be there in the array form; everything after
  // it may be left off the end.
  static const auto& record_description() {
    using R = TileInfo;
    static const auto d = record::describe<R>(
        "TileInfo", record::UnknownKeys::Skip, record::field("id", &R::id), record::field("title", &R::title),
        record::field("agent_type", &R::agent_type), record::field("state", &R::state),
        record::field("cwd", &R::cwd), record::defaulted("frame_id", &R::frame_id),
        record::defaulted("state_source", &R::state_source), record::defaulted("state_age_ms", &R::state_age_ms),
        record::defaulted("target_generation", &R::target_generation),
        record::defaulted("output_revision", &R::output_revision),
        record::defaulted("output_digest", &R::output_digest), record::defaulted("recent_output", &R::recent_output),
        record::defaulted("recent_output_line_count", &R::recent_output_line_count),
        record::defaulted("recent_output_total_lines", &R::recent_output_total_lines),
        record::defaulted("recent_output_truncated", &R::recent_output_truncated),
        record::defaulted("agent_name", &R::agent_name));
    return d;
  }
};

struct FrameInfo {
  std::string id;
  std::string name;
  std::string path;

  bool operator==(const FrameInfo&) const = default;

  static json::Result<FrameInfo> deserialize(std::string_view text);
  static json::Result<FrameInfo> deserialize(const nlohmann::json& value);

  static const auto& record_description() {
    using R = FrameInfo;
    static const auto d =
        record::describe<R>("FrameInfo", record::UnknownKeys::Skip, record::field("id", &R::id),
                            record::field("name", &R::name), record::field("path", &R::path));
    return d;
  }
};

struct WorkspaceSnapshot {
  std::optional<std::string> active_project;
  std::optional<WorkspaceAttention> attention;
  std::vector<TileInfo> tiles;
  std::vector<FrameInfo> frames;
  std::vector<ConnectionInfo> connections;
  std::vector<PinnedContextInfo> pinned_context;
  // Stored unchanged; absent (written as null) differs from an empty list.
  std::optional<std::vector<nlohmann::json>> recent_events;

  bool operator==(const WorkspaceSnapshot&) const = default;

  static json::Result<WorkspaceSnapshot> deserialize(std::string_view text);
  static json::Result<WorkspaceSnapshot> deserialize(const nlohmann::json& value);

  // The written form leaves out an absent attention and an empty pinned
  // context: exactly the values the reader supplies for a missing key, so
  // the written text reads back as the same snapshot. A short array names
  // the missing field's position: [null, null, []] is short at `connections`
  // (4), `frames` having defaulted.
  static const auto& record_description() {
    using R = WorkspaceSnapshot;
    static const auto d = record::length_at_missing_field(record::describe<R>(
        "WorkspaceSnapshot", record::UnknownKeys::Skip, record::field("active_project", &R::active_project),
        record::omit_if_absent(record::field("attention", &R::attention)), record::field("tiles", &R::tiles),
        record::defaulted("frames", &R::frames), record::field("connections", &R::connections),
        record::omit_when(record::defaulted("pinned_context", &R::pinned_context),
                          [](const std::vector<PinnedContextInfo>& v) { return v.empty(); }),
        record::defaulted("recent_events", &R::recent_events)));
    return d;
  }
};

}  // namespace vorlith_core::types
