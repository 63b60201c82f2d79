#pragma once
// Names for terminal tiles the delegation tools place before the front end
// has created them: "tile-{unix ms}-{four characters}", the characters
// drawn from the seed (a tool call id, with a target's index when one call
// places several), so the name is fixed by the call that asked for it.
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlith_agent::tools::builtin::worker {

// The id at the wall clock's now (0 before 1970). The same seed in the same
// millisecond gives the same id; callers that need distinct ids use
// distinct seeds or add randomness. Only lower-case letters, digits and "-".
std::string tile_id(std::string_view seed);
// The same at `unix_ms`.
std::string tile_id_at(std::string_view seed, std::uint64_t unix_ms);

}  // namespace vorlith_agent::tools::builtin::worker
