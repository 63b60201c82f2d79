#include "vorlith_cloud_sandbox/sandbox_registry.hpp"

#include <algorithm>
#include <string_view>
#include <map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vorlith_core/utf8.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_http/client.hpp"

namespace vorlith_cloud_sandbox::cloud_pty {

// ------------------------------------------------------------- the lock

AsyncFifoMutex::Guard& AsyncFifoMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncFifoMutex::Guard::release() {
  if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

boost::asio::awaitable<AsyncFifoMutex::Guard> AsyncFifoMutex::lock() {
  // A wait cancelled by the command's run time ends with operation_aborted,
  // which the awaiting coroutine receives as an exception and unwinds from.
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [this](auto handler) {
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::unique_lock held(state_);
        if (locked_) {
          const std::uint64_t id = ++next_waiter_;
          if (slot.is_connected())
            slot.assign([this, id](boost::asio::cancellation_type) { cancel_waiter(id); });
          // A waiter keeps its run time running until the lock or its
          // cancellation reaches it: either posts there.
          waiters_.push_back({id, boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked),
                              [resume = std::move(handler)](boost::system::error_code ec) mutable {
                                std::move(resume)(ec);
                              }});
          return;
        }
        locked_ = true;
        held.unlock();
        boost::asio::post(executor, [resume = std::move(handler)]() mutable {
          std::move(resume)(boost::system::error_code());
        });
      },
      boost::asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncFifoMutex::Guard> AsyncFifoMutex::try_lock() {
  std::lock_guard held(state_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncFifoMutex::unlock() {
  Waiter next;
  {
    std::lock_guard held(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the first waiter: a newcomer cannot slip
    // in between.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  boost::asio::post(next.executor,
                    [resume = std::move(next.resume)]() mutable { std::move(resume)(boost::system::error_code()); });
}

void AsyncFifoMutex::cancel_waiter(std::uint64_t id) {
  Waiter gone;
  {
    std::lock_guard held(state_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    // Already granted: the lock is on its way and the command unwinds
    // after taking it.
    if (it == waiters_.end()) return;
    gone = std::move(*it);
    waiters_.erase(it);
  }
  boost::asio::post(gone.executor, [resume = std::move(gone.resume)]() mutable {
    std::move(resume)(boost::asio::error::operation_aborted);
  });
}

// ------------------------------------------------------------- the record

bool is_gateway_auth_mode(std::string_view mode) { return vorlith_core::utf8::trim_white_space(mode) != "byok"; }

std::string_view auth_mode_text(CloudAuthMode mode) {
  return mode == CloudAuthMode::Byok ? "byok" : "vorlith-gateway";
}

ProjectCloudSandbox::ProjectCloudSandbox(std::filesystem::path project_path, std::optional<std::string> base_oid)
    : path_(project_path) {
  fields_.project_path = std::move(project_path);
  fields_.base_oid = std::move(base_oid);
}

boost::asio::awaitable<ProjectCloudSandbox::Locked> ProjectCloudSandbox::lock() {
  auto guard = co_await mutex_.lock();
  co_return Locked(*this, std::move(guard));
}

std::optional<ProjectCloudSandbox::Locked> ProjectCloudSandbox::try_lock() {
  auto guard = mutex_.try_lock();
  if (!guard) return std::nullopt;
  return Locked(*this, std::move(*guard));
}

namespace {

// A value query that has not answered by then will not.
constexpr std::chrono::seconds kHeadReadTimeout{10};

struct Registry {
  std::mutex mutex;
  bool poisoned = false;
  std::map<std::string, std::shared_ptr<ProjectCloudSandbox>> records;
};

Registry& registry() {
  static Registry* instance = new Registry();  // lives as long as the process
  return *instance;
}

// "/p/proj", "/p/proj/" and "/p/./proj" name one record.
// An absolute path without empty, "." or ".." components and without a
// final separator: what lexically_normal would return unchanged, as every
// canonical path is.
bool is_plainly_normal(std::string_view path) {
  if (path == "/") return true;
  if (!path.starts_with('/') || path.ends_with('/')) return false;
  for (std::size_t at = 1; at <= path.size();) {
    const auto end = std::min(path.find('/', at), path.size());
    const auto part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

std::filesystem::path registry_key(const std::filesystem::path& path) {
  // The commands pass canonical paths: normalised again, each would be
  // split into components, each copied, on every call.
  if (is_plainly_normal(path.native())) return path;
  auto normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

bool is_hex_oid(std::string_view text) {
  if (text.size() < 7) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

std::expected<std::shared_ptr<ProjectCloudSandbox>, std::string> project_cloud_sandbox(
    const std::filesystem::path& project_path) {
  auto& reg = registry();
  std::lock_guard held(reg.mutex);
  if (reg.poisoned) return std::unexpected("project cloud sandbox registry lock poisoned");
  auto key = registry_key(project_path);
  auto found = reg.records.find(key.string());
  if (found != reg.records.end()) return found->second;
  try {
    auto record = std::make_shared<ProjectCloudSandbox>(key, git_head_oid(key));
    reg.records.emplace(key.string(), record);
    return record;
  } catch (...) {
    reg.poisoned = true;
    return std::unexpected("project cloud sandbox registry lock poisoned");
  }
}

std::optional<std::string> git_head_oid(const std::filesystem::path& directory) {
  auto supervision = vorlith_git::GitSupervision::start([] { return false; }, kHeadReadTimeout);
  if (!supervision) return std::nullopt;
  auto text = vorlith_git::read_git_value(directory.string(), {"rev-parse", "HEAD"}, &*supervision);
  if (!text) return std::nullopt;
  auto trimmed = vorlith_core::utf8::trim_white_space(*text);
  if (!is_hex_oid(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::expected<vorlith_http::Client, std::string> cloud_status_http_client() {
  static const std::expected<vorlith_http::Client, std::string> client =
      []() -> std::expected<vorlith_http::Client, std::string> {
    vorlith_http::ClientOptions options;
    options.total_timeout = std::chrono::seconds(8);
    auto built = vorlith_http::Client::build(options);
    if (!built) return std::unexpected(fmt::format("failed to build cloud status HTTP client: {}", built.error()));
    return built;
  }();
  return client;
}

}  // namespace vorlith_cloud_sandbox::cloud_pty
