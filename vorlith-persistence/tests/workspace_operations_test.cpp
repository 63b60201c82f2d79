// vorlith-tests: one thread
// The front end's workspace operations need the runtime lock of the
// authority's own profile before they touch a grant or a file.
#include "vorlith_persistence/profile/workspace_operations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "workspace_support.hpp"

namespace {

using namespace vorlith_persistence::profile;
using namespace persist_test;
using WKind = WorkspaceAuthorityError::Kind;

class WorkspaceOperations : public WorkspaceTest {};

TEST_F(WorkspaceOperations, EveryOperationNeedsThisProfilesLock) {
  fs::create_directories(tree.work() / "project");
  write_file(tree.work() / "project" / "a.txt", "original");
  write_file(tree.work() / "dropped.txt", "dropped");
  ASSERT_TRUE(grant_directory(*authority, *lock, work("project")));
  ASSERT_TRUE(register_save_target(*authority, *lock, work("project/a.txt")));
  const GrantRegistry before = authority->registry();
  const std::string registry_file = read_file(layout.profile_root() / std::string(kGrantRegistryFile));

  auto other = *ProfileLayout::isolated(tree.data_root(), "other");
  auto other_lock = *acquire_runtime_lock(other);

  struct Case {
    const char* name;
    std::function<std::optional<WKind>(const RuntimeLock&)> run;  // the error's kind, none on success
  };
  auto error_of = [](const auto& result) { return result ? std::nullopt : std::optional(result.error().kind); };
  const Case cases[] = {
      {"register_save",
       [&](const RuntimeLock& l) { return error_of(register_save_target(*authority, l, work("project/b.txt"))); }},
      {"register_drop",
       [&](const RuntimeLock& l) { return error_of(register_dropped_path(*authority, l, work("dropped.txt"))); }},
      {"register_git",
       [&](const RuntimeLock& l) { return error_of(register_git_workspace(*authority, l, work("project"))); }},
      {"list_directory",
       [&](const RuntimeLock& l) { return error_of(list_workspace_directory(*authority, l, work("project"))); }},
      {"read_text_file",
       [&](const RuntimeLock& l) { return error_of(read_workspace_text_file(*authority, l, work("project/a.txt"))); }},
      {"save_text_file",
       [&](const RuntimeLock& l) {
         return error_of(save_workspace_text_file(*authority, l, work("project/a.txt"), "changed"));
       }},
      {"ensure_demo", [&](const RuntimeLock& l) { return error_of(ensure_demo_workspace(*authority, l)); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(*other_lock), WKind::NotLockOwner) << c.name;
  EXPECT_EQ(authority->registry(), before);
  EXPECT_EQ(read_file(layout.profile_root() / std::string(kGrantRegistryFile)), registry_file);
  EXPECT_EQ(read_file(tree.work() / "project" / "a.txt"), "original");

  // The same calls with the profile's own lock go through (the demo, which
  // would write to the shared temporary folder, aside).
  for (const auto& c : cases) {
    if (std::string_view(c.name) == "ensure_demo") continue;
    EXPECT_EQ(c.run(*lock), std::nullopt) << c.name;
  }
  EXPECT_EQ(read_file(tree.work() / "project" / "a.txt"), "changed");
}

}  // namespace
