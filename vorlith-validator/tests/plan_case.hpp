#pragma once
// A validation run whole through run_frozen_plan: the layout of support.hpp
// with a temporary directory of the test's own as TMPDIR, listed afterwards,
// and plans whose checks run npm scripts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"
#include "vorlith_validator/seams.hpp"
#include "vorlith_validator/validator.hpp"

namespace vorlith_validator::test {

struct PlanCase {
  ValidationLayout layout;
  std::string tmpdir = layout.dir / "tmpdir";

  PlanCase() {
    std::filesystem::create_directories(tmpdir);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
  }
  ~PlanCase() {
    ::unsetenv("TMPDIR");
    test_seams::set_hook({});
  }

  ValidatorRequest request() const {
    ValidatorRequest r;
    r.worktree = layout.worktree;
    r.source = layout.source;
    r.search_roots = {"/usr/bin"};
    r.read_roots = {"/usr/lib/node_modules/npm"};
    return r;
  }

  // One check per script line, run as `npm run --silent tN`; `extra` goes
  // into package.json as it is (",\"key\":value").
  ProjectValidationPlan plan(const std::vector<std::string>& lines, std::string_view extra = {}) const {
    std::string scripts;
    ProjectValidationPlan p;
    p.schema_version = 1;
    p.source_base_oid = std::string(40, 'a');
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string escaped;
      for (char c : lines[i]) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
      }
      const auto name = "t" + std::to_string(i + 1);
      scripts += (i ? "," : "") + ("\"" + name + "\":\"" + escaped + "\"");
      p.checks.push_back(ValidationCheck{"check-" + std::to_string(i + 1), "npm", {"run", "--silent", name}, 60000});
    }
    write_file(layout.worktree + "/package.json", "{\"name\":\"fixture\",\"version\":\"1.0.0\",\"private\":true,\"scripts\":{" +
                                                      scripts + "}" + std::string(extra) + "}\n");
    return p;
  }

  std::vector<std::string> left_in_tmpdir() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmpdir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

inline ProjectValidationReport run_plan(const ProjectValidationPlan& plan, const ValidatorRequest& request,
                                        CancelFlag cancel = {},
                                        std::chrono::nanoseconds budget = std::chrono::seconds(600)) {
  auto report = run_frozen_plan(plan, request, cancel, budget);
  EXPECT_TRUE(report) << report.error();
  return report ? *report : ProjectValidationReport{};
}

// A check that never ran because an earlier one did not pass.
inline void expect_skipped(const ValidationCheckResult& result) {
  EXPECT_EQ(result.status, ValidationCheckStatus::Skipped);
  EXPECT_EQ(result.exit_code, std::nullopt);
  EXPECT_EQ(result.duration_ms, 0u);
  EXPECT_EQ(result.stdout_tail, "");
  EXPECT_EQ(result.stderr_tail, "");
  EXPECT_FALSE(result.stdout_truncated || result.stderr_truncated);
}

// A preparation that refused the request: the first check carries its
// message, the rest are skipped, and nothing was left in TMPDIR.
inline void expect_refused(const PlanCase& c, const ProjectValidationReport& report, const std::string& message,
                           const std::string& name) {
  ASSERT_FALSE(report.results.empty()) << name;
  EXPECT_EQ(report.results[0].status, ValidationCheckStatus::InfrastructureError) << name;
  EXPECT_EQ(report.results[0].stderr_tail, message) << name;
  EXPECT_EQ(report.results[0].exit_code, std::nullopt) << name;
  EXPECT_EQ(report.results[0].duration_ms, 0u) << name;
  for (std::size_t i = 1; i < report.results.size(); ++i) expect_skipped(report.results[i]);
  EXPECT_EQ(report.overall_status, ValidationOutcome::InfrastructureError) << name;
  EXPECT_TRUE(c.left_in_tmpdir().empty()) << name;
}

}  // namespace vorlith_validator::test
