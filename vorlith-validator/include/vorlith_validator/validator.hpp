#pragma once
// A frozen plan's checks, one after the other, each in the sandbox, in a
// private validation checkout: everything the component offers the host.
#include <chrono>
#include <expected>
#include <string>

#include "vorlith_validator/types.hpp"

namespace vorlith_validator {

// Longer budgets are cut to this.
inline constexpr std::chrono::seconds kMaxValidationBudget{600};

// One result per planned check. Fails only for an invalid plan ("invalid
// frozen plan: {}"), a plan whose digest cannot be computed, or a report
// that breaks the report rules ("runner produced invalid report: {}");
// every other problem, cancellation and timeout included, is a result.
std::expected<ProjectValidationReport, std::string> run_frozen_plan(const ProjectValidationPlan& plan,
                                                                    const ValidatorRequest& request,
                                                                    const CancelFlag& cancel,
                                                                    std::chrono::nanoseconds budget);

}  // namespace vorlith_validator
