/*
 * Opens the session with the server through a one-time handshake and settles on one scratch
 * directory. That directory is either an existing one bound before the handshake or a temporary
 * one made on first demand. Both routes store it in scratch_, so the first choice stands. A
 * directory made here is also held in owned_scratch_, which marks it as ours to delete.
 */
#include "vorlith_codex/app_server/controller.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/io.hpp"
#include "platform/path.hpp"

namespace vorlith_codex::app_server {

namespace asio = boost::asio;

// The flag is set only after the reply has been checked and the initialized notification is sent.
// A failure at any step leaves it false, so a later call runs the whole handshake again.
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
  auto announced = co_await connection_.send_text(R"({"method":"initialized"})");
  if (!announced)
    co_return std::unexpected(CodexError::protocol("writer channel closed before initialized notification"));
  initialized_ = true;
  co_return std::expected<void, CodexError>();
}

std::expected<void, CodexError> bind_server_scratch(CodexController& controller, std::string path) {
  struct stat st {};
  // Refused once a scratch exists, whether bound earlier or made by ensure_scratch. stat follows
  // links, so a link to a directory passes, and its canonical path is what gets stored.
  if (controller.initialized_ || controller.scratch_ || path.empty() || path.front() != '/' ||
      ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(CodexError::protocol("server scratch must be bound before initialization"));
  auto canonical = vorlith_platform::canonical_path(path);
  if (!canonical) return std::unexpected(CodexError::protocol(vorlith_platform::describe_os_error(canonical.error())));
  controller.scratch_ = std::move(*canonical);
  return {};
}

}  // namespace vorlith_codex::app_server

namespace vorlith_codex::app_server {

void OwnedScratchDirectory::remove() noexcept {
  // An empty path means nothing is owned. Clearing it below makes a second call do nothing.
  if (path_.empty()) return;
  std::error_code ec;
  // remove_all takes a link away without following it.
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

std::expected<std::string, std::string> CodexController::ensure_scratch() {
  if (scratch_) return *scratch_;
  const char* tmpdir = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp, which also keeps back() below valid.
  std::string pattern = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  if (pattern.back() != '/') pattern += '/';
  // mkdtemp overwrites the six X in place, so pattern then holds the real path. With
  // TMPDIR=/var/tmp it starts as /var/tmp/vorlith-codex-XXXXXX.
  pattern += "vorlith-codex-XXXXXX";
  // mkdtemp picks another name when one is taken.
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(vorlith_platform::describe_os_error(std::error_code(errno, std::generic_category())));
  owned_scratch_ = OwnedScratchDirectory(pattern);
  scratch_ = pattern;
  return pattern;
}

}  // namespace vorlith_codex::app_server
