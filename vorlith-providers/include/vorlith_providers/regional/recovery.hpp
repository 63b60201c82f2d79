#pragma once
// One bounded pass over a subject's pending markers: settles at most four
// saved requests, shares receipts between pins of one grant, moves the
// cursor, and says whether the current outer run already dispatched.
#include <expected>

#include "vorlith_providers/regional/scope.hpp"

namespace vorlith_providers::regional {

std::expected<bool, ProviderError> recover_pending(RegionalScope& scope);

}  // namespace vorlith_providers::regional
