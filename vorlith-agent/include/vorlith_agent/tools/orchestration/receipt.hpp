#pragma once
// The front end's report on a terminal action as the model reads it in a
// delegation tool's result.
#include <nlohmann/json.hpp>

#include "vorlith_core/types/action_receipt.hpp"

namespace vorlith_agent::tools::orchestration {

// The receipt as one JSON object value, member for member as the receipt
// record writes itself: every value unchanged, keys in byte order once
// written, a missing result or snapshot (and a snapshot's missing
// attention or empty pinned context) left out, every other absent member
// null, numbers that are not finite null.
nlohmann::json render_action_receipt(const vorlith_core::types::TerminalActionReceipt& receipt);

}  // namespace vorlith_agent::tools::orchestration
