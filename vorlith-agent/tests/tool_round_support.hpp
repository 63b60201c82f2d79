/*
 * Gives each test a fresh temporary data root and a synchronous way to run one tool round. Set-up
 * points the process at that root and resets the hooks, and tear-down undoes both, because this
 * state belongs to the whole process. A test therefore writes its hooks file after set-up and
 * before its first round. The round's outcome is returned to the caller, while log lines are
 * drained separately from the shared captured log.
 */
#pragma once
// What the tool-round and hook tests share: a data root of their own for
// hooks.json (read again for each test), and a round run to its end on an
// io_context of the test's own.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_db_support.hpp"
#include "test_support.hpp"
#include "vorlith_agent/hooks.hpp"
#include "vorlith_agent/runtime/tool_round.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace vorlith_agent::testing {

class ToolRoundFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    process_agent_db();
    ASSERT_TRUE(vorlith_persistence::profile::set_process_data_root(root.path().string()));
    hooks::reset_for_tests();
    // Drops what earlier tests logged, so messages() reports this test's lines.
    if (auto* log = captured_log()) log->take();
  }
  void TearDown() override {
    hooks::reset_for_tests();
    vorlith_persistence::profile::reset_process_data_root_for_tests();
  }

  void write_hooks(const nlohmann::json& config) const { write(root / "hooks.json", config.dump()); }

  static void write(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  static runtime::agent_loop::ToolRoundOutcome run_round(const std::vector<vorlith_providers::ToolCall>& calls,
                                                         runtime::agent_loop::TurnToolContext& turn,
                                                         std::uint64_t round = 1) {
    boost::asio::io_context io;
    std::optional<runtime::agent_loop::ToolRoundOutcome> outcome;
    std::exception_ptr failure;
    // The rows and the caller's calls outlive io.run(), so the coroutine can refer to them until
    // it ends.
    const auto rows = runtime::agent_loop::find_call_rows(calls);
    boost::asio::co_spawn(io, runtime::agent_loop::execute_tool_round(calls, rows, round, turn),
                          [&](std::exception_ptr e, runtime::agent_loop::ToolRoundOutcome o) {
                            failure = e;
                            outcome = std::move(o);
                          });
    io.run();
    // Has to come before the outcome is used: after an exception the handler gets no real outcome.
    if (failure) std::rethrow_exception(failure);
    return std::move(*outcome);
  }

  // Messages logged at `level` since the last take.
  static std::vector<std::string> messages(vorlith_core::log::Level level) {
    std::vector<std::string> out;
    // take() empties the log, so lines of the other levels are gone too after this call.
    for (auto& line : captured_log()->take())
      if (line.level == level) out.push_back(line.message);
    return out;
  }

  vorlith_testkit::TempDir root{"vorlith-round"};
};

}  // namespace vorlith_agent::testing
