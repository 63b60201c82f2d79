// The canvas records are read in many places; their readers are compiled
// once here.
#include "vorlith_core/types/workspace_snapshot.hpp"

#include "vorlith_core/types/connection.hpp"
#include "vorlith_core/types/pinned_context.hpp"

namespace vorlith_core::types {

// Each use defines both deserialize overloads of record R, one for text and one for a value
// already parsed. The definitions are not inline, so a second one elsewhere in the program would
// clash at link time.
#define VORLITH_CANVAS_READERS(R)                                                                     \
  json::Result<R> R::deserialize(std::string_view text) { return record::from_text<R>(text); }     \
  json::Result<R> R::deserialize(const nlohmann::json& value) { return record::from_value<R>(value); }

// Dropping a type from this list leaves its two readers without these definitions.
VORLITH_CANVAS_READERS(WorkspaceSnapshot)
VORLITH_CANVAS_READERS(WorkspaceAttention)
VORLITH_CANVAS_READERS(TileInfo)
VORLITH_CANVAS_READERS(FrameInfo)
VORLITH_CANVAS_READERS(ConnectionInfo)
VORLITH_CANVAS_READERS(FlowProvenance)
VORLITH_CANVAS_READERS(PinnedContextInfo)

#undef VORLITH_CANVAS_READERS

}  // namespace vorlith_core::types
