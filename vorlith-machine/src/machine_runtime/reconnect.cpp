#include "vorlith_machine/machine_runtime/reconnect.hpp"
namespace vorlith_machine::machine_runtime::reconnect {
boost::asio::awaitable<std::expected<void, std::string>> replay_controls(
    const machine_attempts::SessionDb&, std::string, machine_attempts::MachineAttempt,
    NativeLaunchSettings, NativeServerHandle&, HostStopWatcher&, BlockingPool&) {
  co_return std::unexpected(std::string("reconnect not built"));
}
}
