#pragma once
// The one judgement of a branch's success criteria that run creation and
// the flow graph checks share.
#include <string>
#include <vector>

namespace vorlith_supervisor {

// Whether some criterion is blank after trimming Unicode white space or
// longer than 500 bytes. An empty list has none.
bool check_success_criteria(const std::vector<std::string>& criteria);

}  // namespace vorlith_supervisor
