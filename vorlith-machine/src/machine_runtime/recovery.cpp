#include "vorlith_machine/machine_runtime/recovery.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "machine_runtime/deadline.hpp"
#include "platform/build_deadline.hpp"
#include "vorlith_machine/machine_runtime/native_connection.hpp"

namespace vorlith_machine::machine_runtime::recovery {

namespace asio = boost::asio;
namespace app_server = vorlith_codex::app_server;

namespace {

// Runs `request` unless the host-stop signal is set already, and drops it
// as soon as the signal changes; a change seen when the request has also
// finished still wins.
template <class T>
asio::awaitable<std::expected<T, std::string>> until_stop(
    HostStopWatcher& stop, asio::awaitable<std::expected<T, app_server::CodexError>> request) {
  using Result = std::expected<T, std::string>;
  if (stop.value()) co_return Result(std::unexpect, std::string(kHostStoppedText));
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (stop.changed() || std::move(request));
  if (first.index() == 0 || stop.has_changed()) {
    stop.mark_seen();
    co_return Result(std::unexpect, std::string(kHostStoppedText));
  }
  auto& done = std::get<1>(first);
  if (!done) co_return Result(std::unexpect, done.error().display());
  if constexpr (std::is_void_v<T>) {
    co_return Result();
  } else {
    co_return Result(std::move(*done));
  }
}

// A server that was running answers its initialization at once; one that
// does not within the answer bound never will (it is stopped, or hangs).
asio::awaitable<std::expected<void, app_server::CodexError>> initialize_within_bound(
    app_server::CodexController& controller) {
  const auto deadline =
      std::chrono::steady_clock::now() +
      vorlith_platform::build_deadline(native_connection::kAnswerBound, "VORLITH_TEST_NATIVE_ANSWER_MS");
  auto initializing = controller.initialize();
  auto done = co_await detail::before_deadline(deadline, std::move(initializing));
  if (!done) co_return std::unexpected(app_server::CodexError::protocol(std::string(kInitializeUnansweredText)));
  co_return std::move(*done);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> initialize_until_stop(HostStopWatcher& stop,
                                                                        app_server::CodexController& controller) {
  co_return co_await until_stop<void>(stop, initialize_within_bound(controller));
}

asio::awaitable<std::expected<app_server::ThreadSnapshot, std::string>> read_history_until_stop(
    HostStopWatcher& stop, app_server::CodexController& controller, std::string thread_id) {
  co_return co_await until_stop<app_server::ThreadSnapshot>(stop, controller.read_history(std::move(thread_id)));
}

asio::awaitable<std::expected<app_server::ThreadSnapshot, std::string>> resume_thread_until_stop(
    HostStopWatcher& stop, app_server::CodexController& controller, std::string thread_id,
    vorlith_codex::controller::scope::ThreadScope scope) {
  co_return co_await until_stop<app_server::ThreadSnapshot>(
      stop, controller.resume_thread(std::move(thread_id), std::move(scope)));
}

}  // namespace vorlith_machine::machine_runtime::recovery
