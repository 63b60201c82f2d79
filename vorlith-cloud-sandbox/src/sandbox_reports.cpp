#include "vorlith_build/seams.hpp"
#include "vorlith_cloud_sandbox/sandbox_reports.hpp"

#include <stdexcept>
#include <utility>

namespace vorlith_cloud_sandbox::e2b_burst {

SandboxValidationReports& SandboxValidationReports::process() {
  // Never destroyed: a burst may still be writing when the process ends.
  static auto* reports = new SandboxValidationReports;
  return *reports;
}

bool SandboxValidationReports::insert(SandboxReportKey key, vorlith_supervisor::ProjectValidationReport report) {
  auto guard = reports_.lock();
  if (guard.poisoned()) return false;
  guard->insert_or_assign(std::move(key), std::move(report));
  return true;
}

std::optional<vorlith_supervisor::ProjectValidationReport> SandboxValidationReports::take(
    const SandboxReportKey& key) {
  auto guard = reports_.lock();
  if (guard.poisoned()) return std::nullopt;
  auto found = guard->find(key);
  if (found == guard->end()) return std::nullopt;
  auto report = std::move(found->second);
  guard->erase(found);
  return report;
}

#ifdef VORLITH_TEST_SEAMS
void poison_for_test(SandboxValidationReports& reports) {
  try {
    auto guard = reports.reports_.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}
#endif

}  // namespace vorlith_cloud_sandbox::e2b_burst
