// Threads under a verified scope: the configuration sent, the scratch
// directory behind it, the checks of the server's acknowledgement and of the
// thread's project, and starting and resuming threads over the scripted
// fake app-server. Paths are real directories, some reached through links.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "controller_fixture.hpp"
#include "vorlith_codex/app_server/command_ledger.hpp"
#include "vorlith_codex/controller.hpp"
#include "vorlith_codex/controller/scope.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace app_server = vorlith_codex::app_server;
namespace fs = std::filesystem;
using app_server::CodexError;
using app_server::ThreadSnapshot;
using nlohmann::json;
using vorlith_codex::controller::scope::ApprovalPolicy;
using vorlith_codex::controller::scope::check_thread_project;
using vorlith_codex::controller::scope::ThreadScope;
using vorlith_codex_test::model;
using vorlith_codex_test::model_thread;
using vorlith_codex_test::model_turn;
using vorlith_codex_test::requests_after_initialize;
using vorlith_testkit::FakeAppServer;
using vorlith_testkit::TempDir;

// Points TMPDIR at a directory of the test's own, reached through a link.
class TmpdirThroughLink {
 public:
  // root_ is built before this body runs, so it is made while TMPDIR still has its old value. Two
  // names then lead to one directory: TMPDIR holds root/link, while the canonical path is
  // root/real. A test can thus tell a path that was resolved from one passed on as found.
  TmpdirThroughLink() {
    fs::create_directory(root_.path() / "real");
    fs::create_directory_symlink(root_.path() / "real", root_.path() / "link");
    // The text is copied because the pointer from getenv may not outlive the setenv below. An
    // unset variable leaves old_ empty, which tells the destructor to unset TMPDIR rather than
    // give it an empty value.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", (root_ / "link").c_str(), 1);
  }
  // The body runs before root_ is destroyed, so TMPDIR stops naming the directory before it goes.
  // The environment belongs to the whole process, and without this step later tests would inherit
  // the link.
  ~TmpdirThroughLink() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  fs::path real() const { return root_.path() / "real"; }
  // Lists the direct children through real/, not through the link, so the paths can be compared
  // with canonical ones. The iterator promises no order, so a test should index the result only
  // when it expects a single entry.
  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(real())) out.push_back(entry.path());
    return out;
  }

 private:
  TempDir root_{"vorlith-tmpdir"};
  std::optional<std::string> old_;
};

// The eight members every scope sends.
json expected_config(const std::string& s) {
  // The dots are part of flat key names; nothing here is nested. The inner {s} becomes a
  // one-element array, not a string, because a braced list turns into an object only when its
  // elements are all pairs led by a string.
  return {{"sandbox_workspace_write.exclude_slash_tmp", true},
          {"sandbox_workspace_write.exclude_tmpdir_env_var", true},
          {"sandbox_workspace_write.network_access", false},
          {"sandbox_workspace_write.writable_roots", {s}},
          {"shell_environment_policy.set.TEMP", s},
          {"shell_environment_policy.set.TMP", s},
          {"shell_environment_policy.set.TMPDIR", s},
          {"shell_environment_policy.set.TMPPREFIX", s + "/zsh"}};
}

// A workspace-write scope's: those and its permission profile, which reads
// everything but `hidden`, writes only in the checkout `c` and `s`, and
// reaches no network.
json expected_write_config(const std::string& s, const std::string& c, const std::vector<std::string>& hidden = {}) {
  // Hidden paths go in exactly as given, unresolved. The checkout and scratch are assigned last,
  // so if one of them were also listed as hidden, its "write" would replace the "none". Otherwise
  // the order does not matter, since JSON objects compare by key.
  json config = expected_config(s);
  json filesystem = {{"/", "read"}};
  for (const auto& path : hidden) filesystem[path] = "none";
  filesystem[c] = "write";
  filesystem[s] = "write";
  config["permissions.vorlith-branch.filesystem"] = filesystem;
  config["permissions.vorlith-branch.network.enabled"] = false;
  return config;
}

// The profile a workspace-write thread's server reports in force.
json active_profile() { return {{"id", "vorlith-branch"}, {"extends", nullptr}}; }

json write_sandbox(const std::vector<std::string>& roots) {
  // This is the form the server reports, with camelCase members, unlike the dotted snake_case keys
  // that are sent. An empty vector still gives a writableRoots member holding an empty array,
  // which the verification cases treat differently from an absent one.
  return {{"type", "workspaceWrite"},
          {"networkAccess", false},
          {"excludeSlashTmp", true},
          {"excludeTmpdirEnvVar", true},
          {"writableRoots", roots}};
}

// A thread/start or thread/resume result.
json thread_ack(const std::string& id, const std::string& cwd, json sandbox, json policy = "on-request") {
  // The turns are empty, so any history a test sees must come from the fake's thread model. The
  // profile is present even for a read-only sandbox; a test that needs it missing overwrites the
  // member afterwards.
  return {{"thread", {{"id", id}, {"cwd", cwd}, {"turns", json::array()}}},
          {"model", "m"},
          {"modelProvider", "p"},
          {"approvalPolicy", std::move(policy)},
          {"sandbox", std::move(sandbox)},
          {"activePermissionProfile", {{"id", vorlith_codex::controller::scope::kPermissionProfile}, {"extends", nullptr}}}};
}

// Each test gets a new instance, hence its own checkout and scratch directory, two separate
// temporary directories. The strings c_ and s_ double as the canonical forms that expected
// requests are compared with.
class ThreadScopeTest : public vorlith_codex_test::FakeControllerTest {
 protected:
  // Initialized, with `scratch` bound.
  app_server::CodexController bound_controller(FakeAppServer& fake, const fs::path& scratch) {
    // The false leaves the handshake to this function, because the scratch directory is bound
    // before initialize() runs. Failures throw since the ASSERT macros need a function returning
    // void; gtest reports the exception as a failure of the calling test.
    auto controller = controller_for(fake, false);
    auto bound = app_server::bind_server_scratch(controller, scratch.string());
    if (!bound) throw std::runtime_error(bound.error().display());
    auto done = asio.run(controller.initialize());
    if (!done) throw std::runtime_error(done.error().display());
    return controller;
  }

  // Declaration order matters: c_ and s_ are initialised from the two directories and must stay
  // below them.
  TempDir project_{"vorlith-project"};
  TempDir scratch_{"vorlith-scratch"};
  std::string c_ = project_.path().string();
  std::string s_ = scratch_.path().string();
};

// The inner block sets the controller's lifetime. Inside it two scopes are built and the directory
// is filled; after it, the checks look at what the controller's destruction left on disk.
TEST_F(ThreadScopeTest, BuildSendsTheLimitsAndCreatesOneScratchDirectoryThatGoesWithTheController) {
  // The fake keeps its own directory in TMPDIR: started first.
  FakeAppServer fake(model(json::array()));
  // Made before TMPDIR is redirected, so it cannot end up in the directory whose entries are
  // counted. Its file shows at the end whether removal went through the link planted in the
  // scratch directory.
  TempDir outside{"vorlith-outside"};
  std::ofstream(outside / "keep") << "x";
  TmpdirThroughLink tmpdir;
  std::string created;
  {
    // Nothing is bound here, so the first build() has to create the scratch directory itself.
    auto controller = controller_for(fake);
    // The profile's folder, which holds the checkout.
    controller.hide_paths({c_ + "/..", "/nowhere/secrets"});
    // Sent as given; the roots carry its canonical form.
    const std::string given = c_ + "/.";
    // The fields are the cwd, the model, whether the workspace may be written, and the approval
    // policy. With no model given, the request must lack the member altogether, which is checked
    // below.
    ThreadScope scope{given, std::nullopt, true, ApprovalPolicy::OnRequest};
    auto params = scope.build(controller);
    ASSERT_TRUE(params) << params.error().display();
    ASSERT_TRUE(controller.server_scratch());
    // Copied out of the controller because the path is needed after the controller is gone.
    created = *controller.server_scratch();
    const auto entries = tmpdir.entries();
    // Must be an ASSERT: the lines below index entries[0], which would be undefined on an empty
    // vector.
    ASSERT_EQ(entries.size(), 1u);
    // rfind with position 0 tests for a prefix. The prefix has 14 characters and 6 more follow, so
    // the whole name is 20 long.
    EXPECT_EQ(entries[0].filename().string().rfind("vorlith-codex-", 0), 0u);
    EXPECT_EQ(entries[0].filename().string().size(), std::string("vorlith-codex-").size() + 6);
    // Resolved before comparing, because the scratch path may run through the TMPDIR link while
    // entries() names the same directory under real/. The config is expected to carry this
    // resolved form.
    const std::string s = fs::canonical(created).string();
    EXPECT_EQ(s, entries[0].string());
    // The whole object is compared, so an additional member such as "sandbox" would fail the test.
    // The parentheses of json(...) also keep the commas inside the braces from being read as
    // separators of macro arguments.
    EXPECT_EQ(*params, json({{"approvalPolicy", "on-request"},
                             {"config", expected_write_config(s, c_, {c_ + "/..", "/nowhere/secrets"})},
                             {"cwd", given},
                             {"runtimeWorkspaceRoots", {c_}},
                             {"permissions", "vorlith-branch"}}));
    EXPECT_FALSE(params->contains("model"));

    // Read-only still sends every member; a second build reuses the directory.
    ThreadScope read_only{c_, "gpt-x", false, ApprovalPolicy::Never};
    // The same controller still has its hidden paths, yet the read-only config below is the plain
    // eight members: those paths show up only in the workspace-write permission profile.
    auto second = read_only.build(controller);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ((*second)["sandbox"], "read-only");
    EXPECT_FALSE(second->contains("permissions"));
    EXPECT_EQ((*second)["approvalPolicy"], "never");
    EXPECT_EQ((*second)["model"], "gpt-x");
    EXPECT_EQ((*second)["config"], expected_config(s));
    EXPECT_EQ(tmpdir.entries().size(), 1u);

    // What the agent leaves inside goes with it, but a link is not followed.
    fs::create_directory_symlink(outside.path(), fs::path(created) / "escape");
    // A directory with a file in it makes the removal recursive; deleting a single empty directory
    // would not be enough.
    fs::create_directory(fs::path(created) / "work");
    std::ofstream(fs::path(created) / "work" / "f") << "y";
  }
  // The controller has been destroyed by now. The scratch directory and its contents are gone, and
  // "keep" survives because the link itself was deleted and not its target.
  EXPECT_FALSE(fs::exists(created));
  EXPECT_TRUE(tmpdir.entries().empty());
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

// Counterpart of the created directory above: one supplied by the caller stays the caller's.
// TMPDIR is redirected only to show that build() puts nothing there when a directory is already
// bound.
TEST_F(ThreadScopeTest, ABoundScratchIsUsedByItsCanonicalPathAndNeverCreatedOrRemoved) {
  fs::create_directory_symlink(scratch_.path(), project_.path() / "scratch-link");
  FakeAppServer fake(model(json::array()));
  TmpdirThroughLink tmpdir;
  {
    auto controller = bound_controller(fake, project_.path() / "scratch-link");
    auto params = ThreadScope{c_, std::nullopt, true, ApprovalPolicy::Untrusted}.build(controller);
    ASSERT_TRUE(params) << params.error().display();
    // The directory was bound by way of project/scratch-link, but the config names s_, so the link
    // was resolved before sending.
    EXPECT_EQ((*params)["config"], expected_write_config(s_, c_));
    EXPECT_TRUE(tmpdir.entries().empty());
  }
  // Checked after the controller's block has closed, since that is when a directory of its own
  // would be removed.
  EXPECT_TRUE(fs::is_directory(scratch_.path()));
}

TEST_F(ThreadScopeTest, BuildRefusesAProjectPathThatIsNotUtf8OrCannotBeResolved) {
  FakeAppServer fake(model(json::array()));
  auto controller = bound_controller(fake, scratch_.path());
  // The byte 0xff cannot occur in valid UTF-8, so this path has no faithful form as a JSON string.
  auto bad = ThreadScope{c_ + "/\xff", std::nullopt, true, ApprovalPolicy::OnRequest}.build(controller);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "path contains invalid UTF-8 characters");
  // Here the checkout is fine and a hidden path is the bad one. One such path fails the whole
  // build instead of being dropped, which would leave it readable in the profile.
  controller.hide_paths({"/profile/\xff"});
  auto hidden = ThreadScope{c_, std::nullopt, true, ApprovalPolicy::OnRequest}.build(controller);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().display(), "path contains invalid UTF-8 characters");
  // Clears the bad hidden path, so that the next failure can come only from the missing checkout.
  controller.hide_paths({});
  auto missing = ThreadScope{c_ + "/missing", std::nullopt, true, ApprovalPolicy::OnRequest}.build(controller);
  ASSERT_FALSE(missing);
  // build() on its own reports a missing directory as a Protocol error with the system's text.
  // start_thread() and resume_thread() check the cwd earlier and answer InvalidInput, as a later
  // test shows.
  EXPECT_EQ(missing.error().kind(), CodexError::Kind::Protocol);
  EXPECT_NE(missing.error().display().find("No such file"), std::string::npos) << missing.error().display();
}

// Runs a table of acknowledgements through verify_acknowledgement() without sending a thread
// request. Rows that expect an error differ from an acceptable answer in the part they are named
// after, so the expected message shows which check refused them.
TEST_F(ThreadScopeTest, VerifiesTheAcknowledgedSandboxAndApprovalPolicy) {
  FakeAppServer fake(model(json::array()));
  auto controller = bound_controller(fake, scratch_.path());
  fs::create_directories(project_.path() / "a" / "b");
  // The checkout lies inside its parent, so a root naming the parent would open the checkout's
  // siblings to writes as well.
  const std::string parent = project_.path().parent_path().string();
  const std::string sub = c_ + "/a";
  const std::string subsub = c_ + "/a/b";
  const std::string kScratch = "Codex did not acknowledge the worker scratch directory";
  const std::string kOutside = "Codex sandbox permits writes outside the assigned checkout and scratch directory";
  const std::string kIsolated = "Codex did not enforce the isolated workspace sandbox";
  const std::string kPolicy = "Codex did not acknowledge the requested approval policy";
  const std::string kReadOnly = "Codex did not enforce the requested read-only sandbox";
  const std::string kProfile = "Codex did not enforce the workspace permission profile";
  // Takes the sandbox by value and returns the changed copy, so one row cannot affect another.
  // Erasing a member and setting it to false are separate cases: an absent exclusion or network
  // flag must not pass as the wanted value.
  auto without = [](json sandbox, const char* key) {
    sandbox.erase(key);
    return sandbox;
  };
  auto with = [](json sandbox, const char* key, json value) {
    sandbox[key] = std::move(value);
    return sandbox;
  };
  // An empty error means the row must be accepted. The profile defaults to the one in force, so
  // only rows about the profile need to spell it out.
  struct Case {
    const char* name;
    bool workspace_write;
    json policy;
    json sandbox;
    std::optional<std::string> error;
    json profile = active_profile();
  };
  // Roots may be narrower than the checkout but must include the scratch directory: {c/a, s}
  // passes, while {c/a, c/a/b} fails for lack of s. The row with the root 7 lacks the scratch too,
  // yet expects "invalid writable root", so malformed roots are reported before a missing scratch.
  const std::vector<Case> cases = {
      {"checkout and scratch", true, "on-request", write_sandbox({c_, s_}), std::nullopt},
      {"scratch and a subdirectory", true, "on-request", write_sandbox({sub, s_}), std::nullopt},
      {"only subdirectories", true, "on-request", write_sandbox({sub, subsub}), kScratch},
      {"empty roots", true, "on-request", write_sandbox({}), kScratch},
      {"also the parent", true, "on-request", write_sandbox({c_, s_, parent}), kOutside},
      {"roots absent", true, "on-request", without(write_sandbox({c_, s_}), "writableRoots"),
       "Codex did not report its writable roots"},
      {"root not a string", true, "on-request", with(write_sandbox({c_}), "writableRoots", json::array({c_, 7})),
       "invalid writable root"},
      {"network on", true, "on-request", with(write_sandbox({c_, s_}), "networkAccess", true), kIsolated},
      {"network absent", true, "on-request", without(write_sandbox({c_, s_}), "networkAccess"), kIsolated},
      {"slash tmp not excluded", true, "on-request", with(write_sandbox({c_, s_}), "excludeSlashTmp", false), kIsolated},
      {"tmpdir not excluded", true, "on-request", without(write_sandbox({c_, s_}), "excludeTmpdirEnvVar"), kIsolated},
      {"read-only type", true, "on-request", with(write_sandbox({c_, s_}), "type", "readOnly"), kIsolated},
      {"no sandbox", true, "on-request", nullptr, kIsolated},
      {"policy with underscore", true, "on_request", write_sandbox({c_, s_}), kPolicy},
      {"policy as object", true, {{"granular", {}}}, write_sandbox({c_, s_}), kPolicy},
      {"no profile", true, "on-request", write_sandbox({c_, s_}), kProfile, nullptr},
      {"another profile", true, "on-request", write_sandbox({c_, s_}), kProfile, {{"id", ":workspace"}}},
      {"profile id absent", true, "on-request", write_sandbox({c_, s_}), kProfile, json::object()},
      {"profile extends another", true, "on-request", write_sandbox({c_, s_}), kProfile,
       {{"id", "vorlith-branch"}, {"extends", ":workspace"}}},
      {"profile without extends", true, "on-request", write_sandbox({c_, s_}), std::nullopt, {{"id", "vorlith-branch"}}},
      {"profile that adds a root", true, "on-request", write_sandbox({c_, s_, parent}), kOutside},
      {"read-only needs no profile", false, "on-request", {{"type", "readOnly"}}, std::nullopt, nullptr},
      {"read-only without network", false, "on-request", {{"type", "readOnly"}}, std::nullopt},
      {"read-only network off", false, "on-request", {{"type", "readOnly"}, {"networkAccess", false}}, std::nullopt},
      {"read-only network on", false, "on-request", {{"type", "readOnly"}, {"networkAccess", true}}, kReadOnly},
      {"read-only reported as write", false, "on-request", write_sandbox({c_, s_}), kReadOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadScope scope{c_, std::nullopt, c.workspace_write, ApprovalPolicy::OnRequest};
    // Only the acknowledgement is filled in; the other snapshot fields keep their defaults, as the
    // verdict is expected to rest on the server's answer alone.
    ThreadSnapshot snapshot;
    snapshot.acknowledgement = {{"approvalPolicy", c.policy}, {"sandbox", c.sandbox}, {"activePermissionProfile", c.profile}};
    auto verified = scope.verify_acknowledgement(controller, snapshot);
    if (!c.error) {
      EXPECT_TRUE(verified) << verified.error().display();
      continue;
    }
    // A wrongly accepted row ends the whole test here, because reading error() from a success
    // would be meaningless. Mismatched texts below are only recorded, and the remaining rows still
    // run.
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind(), CodexError::Kind::Protocol);
    EXPECT_EQ(verified.error().display(), *c.error);
  }

  // A root that does not exist fails with the system's text.
  ThreadScope scope{c_, std::nullopt, true, ApprovalPolicy::OnRequest};
  ThreadSnapshot snapshot;
  snapshot.acknowledgement = {{"approvalPolicy", "on-request"},
                              {"sandbox", write_sandbox({s_, c_ + "/gone"})},
                              {"activePermissionProfile", active_profile()}};
  // By its text c/gone lies inside the checkout, and the scratch is listed as well. It is refused
  // all the same, because a root has to resolve on disk before it can be judged.
  auto missing = scope.verify_acknowledgement(controller, snapshot);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("No such file"), std::string::npos) << missing.error().display();
}

// No directory was bound and build() was never called, so the controller has none to compare with.
// Verification reports that and does not create one.
TEST_F(ThreadScopeTest, AWorkspaceScopeWithoutAScratchDirectoryIsNotVerified) {
  FakeAppServer fake(model(json::array()));
  auto controller = controller_for(fake);
  ThreadSnapshot snapshot;
  snapshot.acknowledgement = {
      {"approvalPolicy", "on-request"}, {"sandbox", write_sandbox({c_})}, {"activePermissionProfile", active_profile()}};
  auto verified = ThreadScope{c_, std::nullopt, true, ApprovalPolicy::OnRequest}.verify_acknowledgement(controller, snapshot);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().display(), "worker scratch directory is missing");
}

// Both arguments are resolved before comparing, so a link or a trailing slash on either side makes
// no difference. The directory that merely contains a link to the project is still another
// project.
TEST_F(ThreadScopeTest, AThreadBelongsToTheProjectItsCanonicalPathNames) {
  TempDir other{"vorlith-other"};
  fs::create_directory_symlink(project_.path(), other.path() / "link");
  EXPECT_TRUE(check_thread_project(other / "link", c_));
  EXPECT_TRUE(check_thread_project(c_ + "/", other / "link"));
  auto elsewhere = check_thread_project(other.path().string(), c_);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().display(), "Codex thread belongs to another project");
  auto gone = check_thread_project(other / "gone", c_);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().display().find("No such file"), std::string::npos);
}

TEST_F(ThreadScopeTest, StartsAThreadOnlyOnceItsProjectAndLimitsAreAcknowledged) {
  // Lets the fake report a cwd that differs from c_ as text but resolves to it, so a plain string
  // comparison would wrongly refuse the thread.
  fs::create_directory_symlink(project_.path(), scratch_.path() / "project-link");
  FakeAppServer fake(json::array(
      {{{"on", "thread/start"},
        {"reply", {{"result", thread_ack("th1", s_ + "/project-link", write_sandbox({c_, s_}))}}}},
       model(json::array())[0]}));
  auto controller = bound_controller(fake, scratch_.path());
  auto started = asio.run(controller.start_thread(ThreadScope{c_, "m1", true, ApprovalPolicy::OnRequest}));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->id, "th1");
  // The request asked for "m1" and the fake answered "m": the snapshot keeps what the server
  // reported, not what was requested.
  EXPECT_EQ(started->acknowledgement["model"], "m");
  auto requests = requests_after_initialize(fake);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "thread/start");
  // start_thread() adds this member itself; the exact comparison of build()'s result earlier has
  // no "ephemeral".
  EXPECT_EQ(requests[0]["params"]["ephemeral"], false);
  EXPECT_EQ(requests[0]["params"]["model"], "m1");
  EXPECT_EQ(requests[0]["params"]["config"], expected_write_config(s_, c_));
  EXPECT_EQ(requests[0]["params"]["permissions"], "vorlith-branch");
  EXPECT_FALSE(requests[0]["params"].contains("sandbox"));
}

// The replies are well-formed results, not server errors, so each refusal comes from the
// controller's own checks after thread/start has been answered.
TEST_F(ThreadScopeTest, StartRefusesWhatTheServerGotWrong) {
  TempDir other{"vorlith-other"};
  struct Case {
    const char* name;
    json result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another project", thread_ack("th", other.path().string(), write_sandbox({c_, s_})),
       "Codex thread belongs to another project"},
      {"network on", thread_ack("th", c_, [&] {
         // The lambda is called on the spot: it edits a fresh sandbox, so the table row holds the
         // finished value.
         auto s = write_sandbox({c_, s_});
         s["networkAccess"] = true;
         return s;
       }()),
       "Codex did not enforce the isolated workspace sandbox"},
      {"no profile in force", [&] {
         auto ack = thread_ack("th", c_, write_sandbox({c_, s_}));
         ack["activePermissionProfile"] = nullptr;
         return ack;
       }(),
       "Codex did not enforce the workspace permission profile"},
      {"no thread", {{"approvalPolicy", "on-request"}}, "invalid thread acknowledgement: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new fake and controller, as the scripted reply differs. The bound scratch
    // directory can be shared, since no controller removes it.
    FakeAppServer fake(json::array({{{"on", "thread/start"}, {"reply", {{"result", c.result}}}}, model(json::array())[0]}));
    auto controller = bound_controller(fake, scratch_.path());
    auto started = asio.run(controller.start_thread(ThreadScope{c_, std::nullopt, true, ApprovalPolicy::OnRequest}));
    ASSERT_FALSE(started);
    // Compared as a prefix because the "invalid thread acknowledgement: " message goes on with a
    // detail that is not pinned here.
    EXPECT_EQ(started.error().display().rfind(c.error, 0), 0u) << started.error().display();
  }
}

// The file and the missing path are absolute, so they fail for what is on disk; the empty and
// relative ones fail on their form.
TEST_F(ThreadScopeTest, ACwdThatIsNotAnAbsoluteDirectoryIsRefusedBeforeAnyRequest) {
  std::ofstream(project_ / "file") << "x";
  FakeAppServer fake(model({model_thread("t", json::array(), {{"cwd", c_}})}));
  auto controller = bound_controller(fake, scratch_.path());
  for (const std::string& cwd : {std::string(), std::string("relative"), project_ / "file", project_ / "missing"}) {
    SCOPED_TRACE(cwd);
    auto started = asio.run(controller.start_thread(ThreadScope{cwd, std::nullopt, true, ApprovalPolicy::OnRequest}));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), CodexError::Kind::InvalidInput);
    EXPECT_EQ(started.error().display(), "Codex cwd must be an existing absolute project directory");
    // The fake knows thread "t" and its cwd is the checkout, so the scope's cwd is the one thing
    // left to refuse.
    auto resumed =
        asio.run(controller.resume_thread("t", ThreadScope{cwd, std::nullopt, true, ApprovalPolicy::OnRequest}));
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().display(), "Codex cwd must be an existing absolute project directory");
  }
  // The reverse case: a good cwd with an empty thread id, refused with its own message.
  auto bad_id = asio.run(controller.resume_thread("", ThreadScope{c_, std::nullopt, true, ApprovalPolicy::OnRequest}));
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().display(), "invalid Codex task identity");
  // Covers all the attempts above at once, since they share one fake: not even a read of the
  // thread was sent.
  EXPECT_TRUE(requests_after_initialize(fake).empty());
}

TEST_F(ThreadScopeTest, ResumeReturnsTheHistoryReadAfterTheResumeWithItsAcknowledgement) {
  // The second read sees a turn the first did not.
  FakeAppServer fake(json::array(
      {{{"on", "thread/resume"}, {"reply", {{"result", thread_ack("t", c_, write_sandbox({c_, s_}))}}}},
       model({model_thread("t", json::array(), {{"cwd", c_}})},
             json::array({{{"after", 1}, {"method", "thread/resume"}, {"thread", "t"},
                           {"set", {{"turns", {model_turn("u1", {"a1"})}}}}}}))[0]}));
  // The script adds turn "u1" after the first thread/resume, and the reply to the resume has no
  // turns. A turn in the result therefore proves that the history was read again afterwards.
  auto controller = bound_controller(fake, scratch_.path());
  auto resumed = asio.run(controller.resume_thread("t", ThreadScope{c_, std::nullopt, true, ApprovalPolicy::OnRequest}));
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_TRUE(resumed->fully_hydrated);
  ASSERT_EQ(resumed->turns.size(), 1u);
  EXPECT_EQ(resumed->turns[0].id, "u1");
  // These members come from the reply to the resume, while the turns come from the read, so the
  // returned snapshot joins both sources.
  EXPECT_EQ(resumed->acknowledgement["approvalPolicy"], "on-request");
  EXPECT_EQ(resumed->acknowledgement["modelProvider"], "p");
  for (const auto& request : requests_after_initialize(fake)) {
    // Skips the reads around the resume, which carry different parameters.
    if (request["method"] != "thread/resume") continue;
    EXPECT_EQ(request["params"]["threadId"], "t");
    // The server is asked to leave the turns out of its reply, which fits with the history being
    // read separately.
    EXPECT_EQ(request["params"]["excludeTurns"], true);
    EXPECT_EQ(request["params"]["config"], expected_write_config(s_, c_));
    EXPECT_EQ(request["params"]["permissions"], "vorlith-branch");
  }
}

// The stored thread "t" belongs to the right project, so the request goes out; the mismatch shows
// only in the id of the reply.
TEST_F(ThreadScopeTest, ResumeAnsweredForAnotherThreadFailsAfterTheRequest) {
  FakeAppServer fake(json::array(
      {{{"on", "thread/resume"}, {"reply", {{"result", thread_ack("other", c_, write_sandbox({c_, s_}))}}}},
       model({model_thread("t", json::array(), {{"cwd", c_}})})[0]}));
  auto controller = bound_controller(fake, scratch_.path());
  auto resumed = asio.run(controller.resume_thread("t", ThreadScope{c_, std::nullopt, true, ApprovalPolicy::OnRequest}));
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().display(), "thread/resume returned another thread");
  auto methods = vorlith_codex_test::methods_after_initialize(fake);
  // back() on an empty list is undefined, hence the ASSERT. The resume being the last request
  // shows that no history is read once the reply names another thread.
  ASSERT_FALSE(methods.empty());
  EXPECT_EQ(methods.back(), "thread/resume");
}

// The stored cwd of "t" is enough to refuse it, so the server is never asked to load the thread
// under this project's limits.
TEST_F(ThreadScopeTest, ResumeOfAThreadOfAnotherProjectSendsNoResume) {
  TempDir other{"vorlith-other"};
  FakeAppServer fake(model({model_thread("t", json::array(), {{"cwd", other.path().string()}})}));
  auto controller = bound_controller(fake, scratch_.path());
  auto resumed = asio.run(controller.resume_thread("t", ThreadScope{c_, std::nullopt, true, ApprovalPolicy::OnRequest}));
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().display(), "Codex thread belongs to another project");
  for (const auto& method : vorlith_codex_test::methods_after_initialize(fake)) EXPECT_NE(method, "thread/resume");
}

// Ownership is looked up by thread and item and yields the turn, so restoring ("t", "u", "i")
// makes owner("t", "i") return "u".
TEST(CommandLedgerRestore, RecordsAJournalledOwnerOnlyForValidIds) {
  app_server::HostCommandLedger host;
  ASSERT_TRUE(app_server::CommandLedger::restore_owner(host, "t", "u", "i"));
  EXPECT_EQ(host.owner("t", "i"), "u");
  // One bad id in each position: an empty thread, a turn with a newline, and an item of 257
  // characters.
  for (auto [thread, turn, item] : std::vector<std::array<std::string, 3>>{{"", "u", "i"}, {"t", "u\n", "i"}, {"t", "u", std::string(257, 'x')}}) {
    auto refused = app_server::CommandLedger::restore_owner(host, thread, turn, item);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid Codex task identity");
  }
  // Refusing a malformed id leaves the ledger usable, unlike the conflict that follows.
  EXPECT_FALSE(host.broken());
  // Names turn "v" for an item already owned by "u". Two owners for one item contradict each
  // other, so the call fails and the ledger is also marked as broken.
  auto second = app_server::CommandLedger::restore_owner(host, "t", "v", "i");
  ASSERT_FALSE(second);
  EXPECT_TRUE(host.broken());
}

}  // namespace
