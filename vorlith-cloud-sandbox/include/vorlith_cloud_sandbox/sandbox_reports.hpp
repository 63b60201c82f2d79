#pragma once
// Validation reports that a cloud burst's sandbox produced for its fork, kept
// until the fork's validation takes them in place of running the checks
// again. An entry names the run, the fork, the plan (by digest) and the
// attempt, so a report never stands in for another plan or attempt.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "vorlith_core/sync.hpp"
#include "vorlith_supervisor/evidence/validation_report.hpp"

namespace vorlith_cloud_sandbox::e2b_burst {

struct SandboxReportKey {
  std::string run_id;
  std::string fork_id;
  std::string plan_sha256;  // encode_validation_plan of the fork's plan
  std::int64_t attempt = 0;

  auto operator<=>(const SandboxReportKey&) const = default;
};

// One map for the process. Its lock is held for one insert or one removal;
// a holder that unwound leaves it poisoned, and then nothing is put in or
// taken out again.
class SandboxValidationReports {
 public:
  static SandboxValidationReports& process();

  // Puts the report in the key's place, replacing an earlier one; false
  // when the lock is poisoned.
  bool insert(SandboxReportKey key, vorlith_supervisor::ProjectValidationReport report);
  // Removes and returns the key's report; none when there is none or the
  // lock is poisoned.
  std::optional<vorlith_supervisor::ProjectValidationReport> take(const SandboxReportKey& key);

 private:
  friend void poison_for_test(SandboxValidationReports& reports);
  vorlith_core::PoisonMutex<std::map<SandboxReportKey, vorlith_supervisor::ProjectValidationReport>> reports_;
};

// Leaves the map's lock poisoned, as a holder that threw would.
void poison_for_test(SandboxValidationReports& reports);

}  // namespace vorlith_cloud_sandbox::e2b_burst
