// vorlith-tests: one thread
// Project checks of fork_explore: detection from the committed tree of real
// repositories made in temp dirs, the approval with a hook standing in for
// the user (and one run through the chat's own approval callback), and the
// policy, result and argument builders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_agent/backend/project_approvals.hpp"
#include "vorlith_agent/discovery/project_profile.hpp"
#include "vorlith_agent/tools/orchestration/fork_explore.hpp"
#include "vorlith_core/analytics.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/git_repo.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace orchestration = vorlith_agent::tools::orchestration;
using nlohmann::json;
using vorlith_agent::project_profile::detect_project_profile;
using vorlith_agent::project_profile::DetectedProfile;
using vorlith_testkit::commit_all;
using vorlith_testkit::init_git_repo;
using vorlith_testkit::ScopedEnv;
using vorlith_testkit::TempDir;
using vorlith_testkit::write_file;

using Files = std::map<std::string, std::string>;

// What a commit with a usable Cargo.toml and no usable package gives. Tests compare it as text, so
// the order of members and the absence of spaces count.
constexpr std::string_view kCargoOnly =
    R"([{"id":"cargo-check","program":"cargo","args":["check","--workspace"],"timeout_ms":120000},)"
    R"({"id":"cargo-test","program":"cargo","args":["test","--workspace"],"timeout_ms":300000}])";

// The plan's checks as their canonical text, or the error.
std::string outcome(const std::expected<DetectedProfile, std::string>& detected) {
  // Folding both outcomes into one string lets a table row expect either a plan or an error. They
  // cannot be confused, as a list of checks starts with a bracket.
  if (!detected) return detected.error();
  std::string text;
  vorlith_core::json::Writer writer(text);
  // Only the checks are written: the plan also holds the commit's object id, which a fixed
  // expected text could not contain.
  vorlith_core::record::write(writer, detected->plan.checks);
  return text;
}

// The JSON object sorts its keys, so the order of names given here does not reach the file.
// Sorted, "check" comes before "check:all", yet the table below expects check:all first: the order
// of checks comes from the detector's own list.
std::string package_with_scripts(const std::vector<std::string>& names) {
  json scripts = json::object();
  for (const auto& name : names) scripts[name] = "echo " + name;
  return json{{"name", "p"}, {"scripts", scripts}}.dump();
}

// Builds real repositories under one temporary directory. committed() makes the repository,
// commits the files and returns the identity that detection takes; repo_ keeps its path so that a
// test can change the working tree or commit again afterwards.
class Detection : public ::testing::Test {
 protected:
  // A repository whose one commit holds `files`; the identity of `cwd`
  // below it.
  vorlith_git::SourceRepository committed(const Files& files, std::string_view cwd = "") {
    repo_ = init_git_repo(dir_ / "repo");
    // Always there, so a test can use it as the cwd. Git does not record empty directories, so it
    // leaves no trace in the commit.
    fs::create_directories(repo_ + "/sub");
    write_file(repo_ + "/README", "readme\n");
    for (const auto& [path, content] : files) write_file(repo_ + "/" + path, content);
    commit_all(repo_);
    // An empty cwd means the repository root; otherwise it is a path relative to that root.
    return identity_of(cwd.empty() ? repo_ : repo_ + "/" + std::string(cwd));
  }

  vorlith_git::SourceRepository identity_of(const std::string& path) {
    auto identity = vorlith_git::resolve_source_identity(path);
    // Not fatal, because gtest's ASSERT macros work only in functions returning void. On failure
    // the caller gets an empty identity and its own expectations fail as well.
    EXPECT_TRUE(identity) << identity.error();
    return identity.value_or(vorlith_git::SourceRepository{});
  }

  TempDir dir_{"vorlith-profile"};
  std::string repo_;
};

TEST_F(Detection, ChecksOfTheCommittedMarkers) {
  const std::string padded_to = [] {
    std::string base = R"({"scripts":{"test":"t"},"pad":")";
    // Makes a file of exactly 262144 bytes: the opening text is 31 bytes, the closing quote and
    // brace are 2, so 262111 letters fill the rest. The case past the bound adds one space, which
    // is still valid JSON but one byte too many.
    return base + std::string(262144 - base.size() - 2, 'x') + "\"}";
  }();
  struct Case {
    const char* name;
    Files files;
    std::string expected;
  };
  // A plan holds at most three checks. cargo-check comes first, then up to two scripts, and
  // cargo-test takes a place that is left: with one script it fits, with two it does not. Exactly
  // one lock file must name the package manager; with both or neither the scripts are dropped, but
  // Cargo checks remain. A malformed package.json fails the whole detection, even beside a
  // Cargo.toml or with both lock files. In an id the colon of a script name becomes a dash.
  const std::vector<Case> cases = {
      {"pnpm scripts in priority order",
       {{"package.json", package_with_scripts({"test", "check:all"})}, {"pnpm-lock.yaml", ""}},
       R"([{"id":"pnpm-check-all","program":"pnpm","args":["run","check:all"],"timeout_ms":180000},)"
       R"({"id":"pnpm-test","program":"pnpm","args":["run","test"],"timeout_ms":180000}])"},
      {"cargo and two npm scripts leave no room for cargo-test",
       {{"Cargo.toml", "[package]\n"},
        {"package.json", package_with_scripts({"test", "check", "check:all", "lint"})},
        {"package-lock.json", "{}"}},
       R"([{"id":"cargo-check","program":"cargo","args":["check","--workspace"],"timeout_ms":120000},)"
       R"({"id":"npm-check-all","program":"npm","args":["run","check:all"],"timeout_ms":180000},)"
       R"({"id":"npm-check","program":"npm","args":["run","check"],"timeout_ms":180000}])"},
      {"cargo and one script",
       {{"Cargo.toml", ""}, {"package.json", package_with_scripts({"lint", "build"})}, {"package-lock.json", ""}},
       R"([{"id":"cargo-check","program":"cargo","args":["check","--workspace"],"timeout_ms":120000},)"
       R"({"id":"npm-lint","program":"npm","args":["run","lint"],"timeout_ms":180000},)"
       R"({"id":"cargo-test","program":"cargo","args":["test","--workspace"],"timeout_ms":300000}])"},
      {"cargo with an unusable package",
       {{"Cargo.toml", ""}, {"package.json", package_with_scripts({"test"})}},
       std::string(kCargoOnly)},
      {"both lock files",
       {{"package.json", package_with_scripts({"test"})}, {"pnpm-lock.yaml", ""}, {"package-lock.json", ""}},
       "project validation profile has no checks"},
      {"no lock file", {{"package.json", package_with_scripts({"test"})}}, "project validation profile has no checks"},
      {"no listed script",
       {{"package.json", package_with_scripts({"build"})}, {"pnpm-lock.yaml", ""}},
       "project validation profile has no checks"},
      {"a script that is not text",
       {{"package.json", R"({"scripts":{"test":1}})"}, {"pnpm-lock.yaml", ""}, {"package-lock.json", ""}},
       "project profile detection failed: package.json scripts must contain only string values"},
      {"scripts not an object",
       {{"package.json", R"({"scripts":[]})"}},
       "project profile detection failed: package.json scripts must be an object"},
      {"root not an object",
       {{"package.json", "[]"}, {"Cargo.toml", ""}},
       "project profile detection failed: package.json root must be an object"},
      {"largest package read",
       {{"package.json", padded_to}, {"pnpm-lock.yaml", ""}},
       R"([{"id":"pnpm-test","program":"pnpm","args":["run","test"],"timeout_ms":180000}])"},
      {"package past the bound",
       {{"package.json", padded_to + " "}, {"pnpm-lock.yaml", ""}},
       "project profile detection failed: read committed project profile: package.json exceeds 262144 bytes"},
      {"neither marker", {{"pnpm-lock.yaml", ""}}, "project validation requires a detected project profile"},
      {"markers only in another directory",
       {{"sub/Cargo.toml", ""}, {"sub/package.json", "{}"}},
       "project validation requires a detected project profile"},
      {"a directory named package.json",
       {{"package.json/inner", "{}"}, {"pnpm-lock.yaml", ""}},
       "project validation requires a detected project profile"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure, which would otherwise show the same line for every row.
    SCOPED_TRACE(c.name);
    // dir_ lives for the whole test, so files of the row before would otherwise be committed again
    // with this one.
    fs::remove_all(dir_ / "repo");
    auto identity = committed(c.files);
    EXPECT_EQ(outcome(detect_project_profile(identity)), c.expected);
  }
}

TEST_F(Detection, CargoOnlyIsStableAcrossRuns) {
  auto identity = committed({{"Cargo.toml", "[package]\n"}});
  auto first = detect_project_profile(identity);
  auto second = detect_project_profile(identity);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(outcome(first), kCargoOnly);
  EXPECT_EQ(first->plan.schema_version, 1u);
  EXPECT_EQ(first->plan.source_base_oid, identity.head_oid);
  EXPECT_EQ(first->plan.serialize(), second->plan.serialize());
  EXPECT_EQ(first->plan_sha256, second->plan_sha256);
  // The digest kept beside the plan must be the one the supervisor's encoder gives for it, or the
  // two sides would disagree about which plan was approved.
  EXPECT_EQ(first->plan_sha256, vorlith_supervisor::encode_validation_plan(first->plan));
}

TEST_F(Detection, TheWorkingTreeIsNotLookedAt) {
  // The commit holds broken JSON while the working tree gets a valid package.json and a
  // Cargo.toml. An error about the committed file is possible only if the commit is what was read.
  auto identity = committed({{"package.json", "{not json"}});
  write_file(repo_ + "/Cargo.toml", "[package]\n");
  write_file(repo_ + "/package.json", package_with_scripts({"test"}));
  auto detected = detect_project_profile(identity);
  ASSERT_FALSE(detected);
  EXPECT_TRUE(detected.error().starts_with("project profile detection failed: parse committed package.json: "))
      << detected.error();
}

TEST_F(Detection, ALinkedMarkerIsNone) {
  repo_ = init_git_repo(dir_ / "repo");
  write_file(repo_ + "/real.toml", "[package]\n");
  // The link's target is a regular, committed file, so following it would find a marker. Git
  // stores the link as an entry of its own kind, and that entry must not count as a Cargo.toml.
  fs::create_symlink("real.toml", repo_ + "/Cargo.toml");
  commit_all(repo_);
  EXPECT_EQ(outcome(detect_project_profile(identity_of(repo_))),
            "project validation requires a detected project profile");
}

TEST_F(Detection, MarkersOfTheRelativeCwdOnly) {
  // The identity's cwd is sub, so its Cargo.toml is the marker that counts.
  auto identity = committed({{"sub/Cargo.toml", ""}, {"package.json", package_with_scripts({"test"})}}, "sub");
  EXPECT_EQ(outcome(detect_project_profile(identity)), kCargoOnly);
  // A symbolic link into the repository and the real path give one plan.
  fs::create_directory_symlink(repo_ + "/sub", dir_ / "link");
  auto linked = identity_of(dir_ / "link");
  EXPECT_EQ(linked, identity);
  auto through_link = identity;
  // Puts the unresolved link back into an otherwise resolved identity. Detection must resolve the
  // path itself before it compares it with the repository and the relative cwd.
  through_link.source_cwd = dir_ / "link";
  EXPECT_EQ(outcome(detect_project_profile(through_link)), kCargoOnly);
}

// An identity is checked again when detection starts. Each block changes one member of a good
// copy, so the message shows which check refused it.
TEST_F(Detection, AMovedSourceIsRefused) {
  auto identity = committed({{"Cargo.toml", ""}});
  const std::string prefix = "project profile detection failed: read committed project profile: ";

  auto moved_cwd = identity;
  // source_cwd still names the root, so the two members no longer agree.
  moved_cwd.relative_cwd = "sub";
  EXPECT_EQ(outcome(detect_project_profile(moved_cwd)), prefix + "project source relative cwd changed");

  auto outside = identity;
  // The temporary directory is the parent of the repository, hence a real path that lies outside
  // it.
  outside.source_cwd = dir_.path().string();
  EXPECT_EQ(outcome(detect_project_profile(outside)), prefix + "source cwd is outside repository");

  // A real second repository, so the path resolves and the mismatch itself is reported. The
  // missing directories further down fail earlier, as invalid paths.
  const std::string other = init_git_repo(dir_ / "other");
  commit_all(other);
  auto other_common = identity;
  other_common.git_common_dir = other + "/.git";
  EXPECT_EQ(outcome(detect_project_profile(other_common)), prefix + "project source repository identity changed");

  auto gone_common = identity;
  gone_common.git_common_dir = dir_ / "gone";
  EXPECT_TRUE(
      outcome(detect_project_profile(gone_common)).starts_with(prefix + "invalid expected Git common directory: "));
  auto gone_root = identity;
  gone_root.repo_root = dir_ / "gone";
  EXPECT_TRUE(outcome(detect_project_profile(gone_root)).starts_with(prefix + "invalid source repository: "));

  auto upper = identity;
  // Same object, other spelling: the id is compared as text, so upper-case hex counts as a changed
  // HEAD. The cast is needed because toupper is undefined for negative char values.
  for (auto& c : upper.head_oid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(outcome(detect_project_profile(upper)), prefix + "project source HEAD changed before profile detection");

  // Has to stay last: the new commit moves HEAD and makes every copy above stale.
  write_file(repo_ + "/later", "x");
  commit_all(repo_);
  EXPECT_EQ(outcome(detect_project_profile(identity)), prefix + "project source HEAD changed before profile detection");
}

// The object id is judged before any file or git is touched: the paths do
// not exist and no git can be found.
TEST_F(Detection, ABadObjectIdStartsNothing) {
  TempDir no_git("vorlith-no-git");
  // PATH names an empty directory until the end of the test, so starting git by name would fail.
  ScopedEnv path("PATH", no_git.path().string());
  vorlith_git::SourceRepository identity{"/nonexistent/cwd", "/nonexistent", "", "", "/nonexistent/.git"};
  // One digit short, one digit over, and the right length with a letter that is not hex.
  for (std::string oid : {std::string(39, 'a'), std::string(41, 'a'), std::string(39, 'a') + "g"}) {
    identity.head_oid = oid;
    EXPECT_EQ(outcome(detect_project_profile(identity)),
              "project profile detection failed: read committed project profile: invalid frozen snapshot object id");
  }
  // A well-formed id passes the first check, and the missing path is then reported. This shows
  // that the errors above came from the id and not from the path.
  identity.head_oid = std::string(40, 'a');
  EXPECT_TRUE(outcome(detect_project_profile(identity)).find("invalid source checkout") != std::string::npos);
}

TEST_F(Detection, RedirectingVariablesInTheHostChangeNothing) {
  auto identity = committed({{"Cargo.toml", ""}});
  const std::string other = init_git_repo(dir_ / "other");
  // If git followed the variables to this repository, detection would fail with "package.json root
  // must be an object" instead of finding the Cargo checks, so a leak cannot go unnoticed.
  write_file(other + "/package.json", "[]");
  commit_all(other);
  // Set after both repositories are built and the identity is taken, so the setup itself runs
  // without them.
  ScopedEnv git_dir("GIT_DIR", other + "/.git");
  ScopedEnv index("GIT_INDEX_FILE", other + "/.git/index");
  EXPECT_EQ(outcome(detect_project_profile(identity)), kCargoOnly);
}

TEST(ScriptPriority, YieldsListedNamesThePackageHas) {
  // Draws names until next() gives none, and copies each into a string of its own.
  auto names_of = [](const json& package) {
    std::vector<std::string> names;
    auto it = vorlith_agent::project_profile::script_priority(package);
    while (auto name = it.next()) names.emplace_back(*name);
    return names;
  };
  // build is in the package but not on the priority list, so it is not yielded.
  EXPECT_EQ(names_of(json::parse(R"({"scripts":{"test":"","lint":"","build":"","check:all":""}})")),
            (std::vector<std::string>{"check:all", "lint", "test"}));
  // Missing scripts, or scripts that are not an object, simply yield nothing here; reporting the
  // wrong type as an error is left to detection.
  EXPECT_TRUE(names_of(json::parse(R"({"name":"x"})")).empty());
  EXPECT_TRUE(names_of(json::parse(R"({"scripts":["test"]})")).empty());
}

// The approval, with a hook that answers as a test tells it and a clock
// the test moves.
class Approval : public Detection {
 protected:
  // The commit gives three checks, cargo-check, npm-lint and cargo-test. With the fork count of 5
  // in the inputs, these are the numbers behind the execution limit expected below.
  void SetUp() override {
    source_ =
        committed({{"Cargo.toml", ""}, {"package.json", package_with_scripts({"lint"})}, {"package-lock.json", ""}});
    auto detected = detect_project_profile(source_);
    // Stops here on a failed detection, as the next line reads the plan through the pointer.
    ASSERT_TRUE(detected) << detected.error();
    inputs_ = {"workspace-1", source_, detected->plan, detected->plan_sha256, 5};
  }

  // Runs the approval with the test's hook and clock. now_ is set anew on each call, so one test
  // can approve several times; the clock reads the member each time it is asked, so a hook that
  // moves now_ changes what the approval sees after the answer.
  std::expected<orchestration::ApprovedProjectChecks, std::string> approve(std::function<bool(const json&)> hook,
                                                                           const std::atomic<bool>* cancel = nullptr) {
    const auto base = std::chrono::steady_clock::now();
    now_ = base;
    return orchestration::approve_project_checks(inputs_, hook, cancel, [this] { return now_; });
  }

  vorlith_git::SourceRepository source_;
  orchestration::ProjectCheckInputs inputs_;
  std::chrono::steady_clock::time_point now_;
};

TEST_F(Approval, ApprovedChecksAndTheirTrust) {
  json seen;
  std::int64_t before = vorlith_persistence::session_db::unix_time_ms();
  std::int64_t returned_at = 0;
  auto approved = approve([&](const json& request) {
    seen = request;
    // Taken inside the hook, so it lies after the request was built and before the trust is
    // granted. It serves as the upper bound for one and the lower bound for the other.
    returned_at = vorlith_persistence::session_db::unix_time_ms();
    return true;
  });
  ASSERT_TRUE(approved) << approved.error();
  // Three checks and five forks give 135, the same value that max_check_executions(3, 5) is tested
  // for at the end.
  EXPECT_EQ(seen["max_check_executions"], 135);
  EXPECT_EQ(seen["fork_count"], 5);
  // The expiry is wall-clock time plus five minutes. The moment it was taken lies between before
  // and returned_at, so these two bounds hold however slow the run is.
  EXPECT_GE(seen["expires_at_ms"].get<std::int64_t>(), before + 300000);
  EXPECT_LE(seen["expires_at_ms"].get<std::int64_t>(), returned_at + 300000);
  EXPECT_EQ(seen["workspace_id"], "workspace-1");
  EXPECT_EQ(seen["source_cwd"], source_.source_cwd);
  EXPECT_EQ(seen["repo_root"], source_.repo_root);
  EXPECT_EQ(seen["relative_cwd"], "");
  EXPECT_EQ(seen["git_common_dir"], source_.git_common_dir);
  EXPECT_EQ(seen["source_base_oid"], source_.head_oid);
  EXPECT_EQ(seen["validation_plan_sha256"], inputs_.plan_sha256);
  EXPECT_EQ(seen["validation_plan"], vorlith_core::record::to_value(inputs_.plan));

  EXPECT_EQ(approved->plan, inputs_.plan);
  const auto& trust = approved->trust;
  EXPECT_EQ(trust.schema_version, 1u);
  EXPECT_EQ(trust.workspace_id, "workspace-1");
  EXPECT_EQ(trust.source_cwd, source_.source_cwd);
  EXPECT_EQ(trust.git_common_dir, source_.git_common_dir);
  EXPECT_EQ(trust.source_base_oid, source_.head_oid);
  EXPECT_EQ(trust.validation_plan_sha256, inputs_.plan_sha256);
  // The grant is dated after the user's answer, not when the question was asked.
  EXPECT_GE(trust.granted_at_ms, returned_at);
  // An empty result means that validate() had nothing to object to.
  EXPECT_EQ(trust.validate(), std::nullopt);
}

TEST_F(Approval, RefusedLateOrCancelled) {
  // A refusal, a late answer and a cancellation share this one text, so a caller cannot tell them
  // apart by it.
  const std::string refused = "fork_explore project checks not approved";
  EXPECT_EQ(approve([](const json&) { return false; }).error(), refused);

  // Makes a hook that says yes after moving the fake clock, so five minutes pass without waiting.
  auto answer_after = [this](std::chrono::milliseconds wait) {
    return [this, wait](const json&) {
      now_ += wait;
      return true;
    };
  };
  // The limit itself is already too late: 299,999 ms is accepted, 300,000 ms is not.
  EXPECT_TRUE(approve(answer_after(std::chrono::milliseconds(299'999))));
  EXPECT_EQ(approve(answer_after(std::chrono::seconds(300))).error(), refused);
  EXPECT_EQ(approve(answer_after(std::chrono::seconds(301))).error(), refused);
  // A clock that reads earlier than the start is no expiry.
  EXPECT_TRUE(approve(answer_after(std::chrono::milliseconds(-5000))));

  std::atomic<bool> cancel{false};
  EXPECT_EQ(approve(
                [&](const json&) {
                  // The flag is raised while the question is open and the answer is still yes, so
                  // the approval must look at the flag after the hook returns as well.
                  cancel = true;
                  return true;
                },
                &cancel)
                .error(),
            refused);
}

TEST_F(Approval, TheSourceOrPlanMovedMeanwhile) {
  // The hook commits before it says yes. The yes was for the old commit, so the source has to be
  // compared again after the answer.
  auto committed_meanwhile = approve([this](const json&) {
    write_file(repo_ + "/later", "x");
    commit_all(repo_);
    return true;
  });
  EXPECT_EQ(committed_meanwhile.error(), "project source identity changed during approval");

  // The identity as it is now, but a plan other than the one detected.
  inputs_.source = identity_of(repo_);
  auto detected = detect_project_profile(inputs_.source);
  ASSERT_TRUE(detected);
  inputs_.plan = detected->plan;
  inputs_.plan_sha256 = detected->plan_sha256;
  // The digest still belongs to the full plan, but the plan itself is one check short.
  inputs_.plan.checks.pop_back();
  EXPECT_EQ(approve([](const json&) { return true; }).error(), "project validation plan changed during approval");
  inputs_.plan = detected->plan;
  // The reverse: the right plan with a wrong digest. Either one differing from a fresh detection
  // is enough to refuse.
  inputs_.plan_sha256 = std::string(64, '0');
  EXPECT_EQ(approve([](const json&) { return true; }).error(), "project validation plan changed during approval");
}

// The request reaches the chat's approval callback in the form it reads:
// its expiry is taken from it, and the decision comes back as approval.
TEST_F(Approval, ThroughTheChatsApprovalCallback) {
  std::vector<json> actions;
  // Both the run id and the number 7 given here have to be repeated in the decision below for it
  // to reach this request.
  auto hook = vorlith_agent::backend::make_project_approval(
      "run-1", nullptr,
      [&](std::string text) {
        actions.push_back(json::parse(text));
        // The callback is called a second time once the decision is in, and that action must not
        // be answered again.
        if (actions.size() != 1) return;
        vorlith_agent::backend::ApprovalDecision decision{actions.front()["request_id"].get<std::string>(), "run-1", 7,
                                                          true};
        // The answer is given while the request is still being sent, so the request has to be open
        // for decisions before the callback is called.
        EXPECT_TRUE(vorlith_agent::backend::resolve_project_approval(decision));
      },
      7);
  // No clock is passed, so the default one runs, and the decision arrives well within the limit.
  auto approved = orchestration::approve_project_checks(inputs_, hook, nullptr);
  ASSERT_TRUE(approved) << approved.error();
  // Fatal, as the lines below index the list.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0]["request"]["max_check_executions"], 135);
  EXPECT_EQ(actions[0]["request"]["fork_count"], 5);
  EXPECT_EQ(actions[0]["request"]["validation_plan_sha256"], inputs_.plan_sha256);
}

TEST(ForkPolicy, DefaultsCapsAndContractLimits) {
  const std::string defaults3 =
      R"({"branch_deadline_ms":7200000,"inactivity_ms":300000,"max_concurrency":3,"report_cadence_ms":300000,"retry_budget":2})";
  // Three and four forks give the same text: without E2B the concurrency stops at three.
  EXPECT_EQ(orchestration::fork_policy_json(std::nullopt, 3, false), defaults3);
  EXPECT_EQ(orchestration::fork_policy_json(std::nullopt, 4, false), defaults3);

  auto approaches = [](std::size_t count, std::string_view type) {
    json list = json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back({{"task", "t"}, {"agent_type", type}});
    return list;
  };
  // Derives the E2B flag from the same list it counts, so the two arguments always match.
  auto concurrency = [&](const json& list) {
    return json::parse(orchestration::fork_policy_json(std::nullopt, list.size(),
                                                       orchestration::all_approaches_e2b(list)))["max_concurrency"];
  };
  // With E2B throughout, the concurrency follows the number of approaches, even past three.
  EXPECT_EQ(concurrency(approaches(2, "e2b-sandbox")), 2);
  EXPECT_EQ(concurrency(approaches(5, "e2b-sandbox")), 5);
  EXPECT_EQ(concurrency(approaches(4, "codex")), 3);
  auto mixed = approaches(4, "e2b-sandbox");
  // One approach without an agent_type is enough to lose that treatment, so five approaches fall
  // back to three.
  mixed.push_back({{"task", "t"}});
  EXPECT_EQ(concurrency(mixed), 3);
  // An empty list does not count as all E2B, though no entry in it speaks against that.
  EXPECT_FALSE(orchestration::all_approaches_e2b(json::array()));

  // The contract's limit replaces the default retry budget of 2 with 5. The contract is also
  // copied whole into the policy, and run_kind is added.
  const json v3 = json::parse(R"({"schema_version":3,"limits":{"retry_budget":5},"stages":[]})");
  EXPECT_EQ(
      orchestration::fork_policy_json(v3, 3, false),
      R"({"branch_deadline_ms":7200000,"flow_contract":{"limits":{"retry_budget":5},"schema_version":3,"stages":[]},)"
      R"("inactivity_ms":300000,"max_concurrency":3,"report_cadence_ms":300000,"retry_budget":5,"run_kind":"agent-native-flow"})");
  // Any JSON type replaces a default; only the five limits do.
  auto v2 = json::parse(orchestration::fork_policy_json(
      json::parse(R"({"schema_version":2,"limits":{"inactivity_ms":"soon","max_concurrency":9,"other":1}})"), 3,
      false));
  // Limits are taken over without a check of their type.
  EXPECT_EQ(v2["inactivity_ms"], "soon");
  // Nor are they capped: 9 stands, although three approaches without E2B would give 3 by default.
  EXPECT_EQ(v2["max_concurrency"], 9);
  EXPECT_FALSE(v2.contains("other"));

  // The version must be a JSON integer that is recent enough, and limits must be an object. The
  // number 3.0 is a float, so it fails like the string "3", the negative number and version 1.
  // Such a contract changes no default, but the run is still marked as a flow.
  for (const char* ignored :
       {R"({"schema_version":1,"limits":{"retry_budget":5}})", R"({"schema_version":3.0,"limits":{"retry_budget":5}})",
        R"({"schema_version":"3","limits":{"retry_budget":5}})", R"({"schema_version":-3,"limits":{"retry_budget":5}})",
        R"({"schema_version":3,"limits":[5]})"}) {
    auto policy = json::parse(orchestration::fork_policy_json(json::parse(ignored), 3, false));
    EXPECT_EQ(policy["retry_budget"], 2) << ignored;
    EXPECT_EQ(policy["run_kind"], "agent-native-flow") << ignored;
  }
}

TEST(ForkExploreResult, KeysInByteOrder) {
  const json forks = json::parse(R"([{"fork_id":"f1","workspace_id":"w1"},{"fork_id":"f2"}])");
  // The contract goes in as b, a and comes out as a, b. The top-level workspace_id is the first
  // fork's.
  auto result = orchestration::fork_explore_result("call-1", "run-1", "Do it", "best", forks,
                                                   json::parse(R"({"b":1,"a":2})"), std::string(32, 'a'));
  EXPECT_EQ(result.call_id, "call-1");
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.content,
            R"({"__action":"fork_explore","flow_contract":{"a":2,"b":1},"forks":[{"fork_id":"f1","workspace_id":"w1"},)"
            R"({"fork_id":"f2"}],"merge_strategy":"best","parent_session_id":")" +
                std::string(32, 'a') + R"(","prompt":"Do it","run_id":"run-1","workspace_id":"w1"})");

  // An absent contract and parent session are left out, whereas a first fork without a workspace
  // still gives workspace_id, as null.
  auto without = orchestration::fork_explore_result("c", "r", "p", "m", json::parse(R"([{"fork_id":"f1"}])"),
                                                    std::nullopt, std::nullopt);
  EXPECT_EQ(
      without.content,
      R"({"__action":"fork_explore","forks":[{"fork_id":"f1"}],"merge_strategy":"m","prompt":"p","run_id":"r","workspace_id":null})");
  // A fork that is a string and not an object has no members to look up; it must give null and not
  // throw.
  auto not_object =
      orchestration::fork_explore_result("c", "r", "p", "m", json::parse(R"(["w"])"), std::nullopt, std::nullopt);
  EXPECT_EQ(json::parse(not_object.content)["workspace_id"], nullptr);
}

TEST(ForkExploreHelpers, AnalyticsPropertiesAndArguments) {
  auto props = orchestration::delegate_started_properties(3, true);
  EXPECT_EQ(props.dump(), R"({"fork_count":3,"recipe":"project_checks_v1"})");
  EXPECT_EQ(orchestration::delegate_started_properties(1, false)["recipe"], "git_only");
  // The sanitizer must hand the properties back unchanged. If it did not know one of these names
  // or values, the event would lose data.
  EXPECT_EQ(vorlith_core::analytics::sanitize_event("delegate_started", props), props);

  // Five items become three. The number and the null are skipped, while the ideographic space
  // U+3000 is trimmed to an empty string that stays in the list. The no-break space U+00A0 after b
  // is trimmed too, so the trimming is by Unicode and not by ASCII.
  EXPECT_EQ(orchestration::trimmed_string_items(json::parse(R"(["  a ",3,"\u3000",null,"b\u00a0"])")),
            (std::vector<std::string>{"a", "", "b"}));
  // An object is not a list, so its string values are not picked up.
  EXPECT_TRUE(orchestration::trimmed_string_items(json::parse(R"({"a":"b"})")).empty());
  // Counts code points, not bytes: these four take 1, 2, 3 and 4 bytes in UTF-8, ten in all.
  EXPECT_EQ(orchestration::count_chars("a\u00e9\u3000\U0001F600"), 4u);

  EXPECT_EQ(orchestration::max_check_executions(3, 5), 135u);
  // The product does not fit in 64 bits. It stops at the maximum, because a wrapped value could be
  // small and understate the work being approved.
  EXPECT_EQ(orchestration::max_check_executions(UINT64_MAX / 2, 5), UINT64_MAX);
}

}  // namespace
