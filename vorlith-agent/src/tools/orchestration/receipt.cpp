#include "vorlith_agent/tools/orchestration/receipt.hpp"

#include "vorlith_core/record.hpp"

namespace vorlith_agent::tools::orchestration {

// The record's own writer decides what appears, so the model sees exactly
// what the front end reported and a member added to the receipt needs no
// second list here.
nlohmann::json render_action_receipt(const vorlith_core::types::TerminalActionReceipt& receipt) {
  return vorlith_core::record::to_value(receipt);
}

}  // namespace vorlith_agent::tools::orchestration
