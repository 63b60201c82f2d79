#pragma once
// Project validation done away from this machine's sandbox, handed in by
// whoever runs the validation job: a report a cloud burst's sandbox already
// made for the attempt, or the checks run in a cloud sandbox. The validator
// decides when either stands in for its own checks and what it then does
// with the checkout; the cloud sandbox (vorlith-cloud-sandbox) implements
// both.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_validator/types.hpp"

namespace vorlith_validator {

using RemoteValidationResult = std::expected<ProjectValidationReport, std::string>;

class RemoteValidation {
 public:
  virtual ~RemoteValidation() = default;

  // The report a burst left for this attempt of the fork and this plan (by
  // the digest of its encoding), taken so that it serves once; none when
  // there is none. The validator checks it against the plan.
  virtual std::optional<ProjectValidationReport> take_burst_report(std::string_view run_id, std::string_view fork_id,
                                                                   std::string_view plan_sha256,
                                                                   std::int64_t attempt) const = 0;

  // The plan's checks on the checkout at `cwd`, run remotely: always when
  // `required` (the fork itself ran in a cloud sandbox), else only where the
  // configuration chooses the remote validator; none to run them here. The
  // run ends once `stop` or `cancellation` is set. The error is the remote
  // run's own text.
  virtual std::optional<RemoteValidationResult> run(const std::filesystem::path& cwd,
                                                    const ProjectValidationPlan& plan, bool required,
                                                    CancelFlag stop, CancelFlag cancellation) const = 0;
};

}  // namespace vorlith_validator
