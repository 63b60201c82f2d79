#pragma once
// After a relayed model call: the run's status or its cancellation, and
// settlement with its reconciliation path. Settlement of one subject is
// serialised process-wide, so a receipt is never recorded twice.
#include <expected>
#include <string_view>

#include "vorlith_providers/regional/records.hpp"

namespace vorlith_providers::regional {

std::expected<void, ProviderError> poll_run_state(RegionalScope& scope, std::string_view pin_path,
                                                  std::string_view run_id, std::string_view body_hash, bool cancel);

std::expected<void, ProviderError> settle_and_reconcile(RegionalScope& scope, std::string_view pin_path,
                                                        WirePin pin);

}  // namespace vorlith_providers::regional
