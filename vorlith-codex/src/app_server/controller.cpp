#include "vorlith_codex/app_server/controller.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/io.hpp"
#include "platform/path.hpp"

namespace vorlith_codex::app_server {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, CodexError>> CodexController::initialize() {
  if (initialized_) co_return std::expected<void, CodexError>();
  nlohmann::json params = {
      {"capabilities", {{"experimentalApi", true}}},
      {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
  };
  auto response = co_await connection_.request("initialize", std::move(params), kInitializeTimeout);
  if (!response) co_return std::unexpected(CodexError::protocol(std::move(response.error())));
  if (response->error)
    co_return std::unexpected(
        CodexError::protocol(fmt::format("initialize rejected ({}): {}", response->error->code, response->error->message)));
  if (!response->result) co_return std::unexpected(CodexError::protocol("initialize response missing result"));
  if (!co_await connection_.send_text(R"({"method":"initialized"})"))
    co_return std::unexpected(CodexError::protocol("writer channel closed before initialized notification"));
  initialized_ = true;
  co_return std::expected<void, CodexError>();
}

std::expected<void, CodexError> bind_server_scratch(CodexController& controller, std::string path) {
  struct stat st {};
  if (controller.initialized_ || controller.scratch_ || path.empty() || path.front() != '/' ||
      ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(CodexError::protocol("server scratch must be bound before initialization"));
  auto canonical = vorlith_platform::canonical_path(path);
  if (!canonical) return std::unexpected(CodexError::protocol(vorlith_platform::describe_os_error(canonical.error())));
  controller.scratch_ = std::move(*canonical);
  return {};
}

}  // namespace vorlith_codex::app_server
