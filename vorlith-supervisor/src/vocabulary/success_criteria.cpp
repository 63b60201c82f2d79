/*
 * Returns true when the list is bad: some criterion exceeds 500 bytes or is blank after trimming;
 * an empty list gives false.
 */
#include "vorlith_supervisor/vocabulary/success_criteria.hpp"

#include <algorithm>

#include "vorlith_core/utf8.hpp"

namespace vorlith_supervisor {

bool check_success_criteria(const std::vector<std::string>& criteria) {
  return std::any_of(criteria.begin(), criteria.end(), [](const std::string& criterion) {
    return criterion.size() > 500 || vorlith_core::utf8::trim_white_space(criterion).empty();
  });
}

}  // namespace vorlith_supervisor
