#pragma once
// A profile with a loaded workspace authority and a folder of user files.
#include <gtest/gtest.h>

#include "support.hpp"
#include "vorlith_persistence/profile/grants.hpp"
#include "vorlith_persistence/profile/runtime_lock.hpp"

namespace persist_test {

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree.work());
    auto acquired = vorlith_persistence::profile::acquire_runtime_lock(layout);
    ASSERT_TRUE(acquired) << acquired.error().display();
    lock = *acquired;
    auto loaded = vorlith_persistence::profile::load_workspace_grants(layout, *lock);
    ASSERT_TRUE(loaded) << loaded.error().describe();
    authority.emplace(std::move(*loaded));
  }
  std::string work(std::string_view rest = {}) const {
    return rest.empty() ? tree.work().string() : (tree.work() / rest).string();
  }

  TempTree tree;
  vorlith_persistence::profile::ProfileLayout layout =
      vorlith_persistence::profile::ProfileLayout::primary(tree.data_root());
  vorlith_persistence::profile::SharedRuntimeLock lock;
  std::optional<vorlith_persistence::profile::WorkspaceAuthority> authority;
};

}  // namespace persist_test
