#pragma once
// One cloud sandbox record per project directory, for the life of the
// process: the agent session and PTY lease in use, whether the project's
// files are in the sandbox, the diff summary of the sandbox's work, how its
// coding agents sign in, and the last failure. Terminals of one project
// share the record and take its lock (held across network calls, waiters
// served in arrival order) so one project never provisions two sandboxes.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "vorlith_cloud_sandbox/cloud_pty.hpp"

namespace vorlith_http {
class Client;
}

namespace vorlith_cloud_sandbox::cloud_pty {

// A lock for coroutines: one holder at a time, waiters resumed in the order
// they asked, each on its own executor. Never blocks a thread.
class AsyncFifoMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncFifoMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    void release();
    bool owns() const { return mutex_ != nullptr; }

   private:
    AsyncFifoMutex* mutex_ = nullptr;
  };

  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void unlock();
  // A waiter whose command is dropped leaves the queue at once, so the lock
  // never passes to a command that no longer exists.
  void cancel_waiter(std::uint64_t id);
  std::mutex state_;
  bool locked_ = false;
  struct Waiter {
    std::uint64_t id = 0;
    boost::asio::any_io_executor executor;
    std::move_only_function<void(boost::system::error_code)> resume;
  };
  std::deque<Waiter> waiters_;
  std::uint64_t next_waiter_ = 0;
};

enum class CloudAuthMode { Gateway, Byok };

// Byok exactly when the trimmed text is "byok"; any other text is Gateway.
bool is_gateway_auth_mode(std::string_view mode);
// "vorlith-gateway" or "byok", as the front end sees it.
std::string_view auth_mode_text(CloudAuthMode mode);

// The fields of a project's record; only the holder of its lock touches them.
struct CloudSandboxFields {
  std::filesystem::path project_path;
  std::vector<std::string> synced_credentials;
  std::vector<nlohmann::json> changed_files;  // entries as the commands report them
  std::uint64_t insertions = 0;
  std::uint64_t deletions = 0;
  std::uint64_t synced_at_ms = 0;  // the last completed upload
  std::optional<std::string> base_oid;
  std::optional<PtyLease> lease;
  std::optional<std::string> last_error;
  std::string status = "idle";  // "idle", "provisioning", "connected", "paused"
  bool synced = false;          // the project's files are in /workspace
  CloudAuthMode auth_mode = CloudAuthMode::Gateway;
};

class ProjectCloudSandbox {
 public:
  // The record's fields while its lock is held.
  class Locked {
   public:
    Locked(ProjectCloudSandbox& record, AsyncFifoMutex::Guard guard) : record_(&record), guard_(std::move(guard)) {}
    CloudSandboxFields* operator->() const { return &record_->fields_; }
    CloudSandboxFields& operator*() const { return record_->fields_; }

   private:
    ProjectCloudSandbox* record_;
    AsyncFifoMutex::Guard guard_;
  };

  ProjectCloudSandbox(std::filesystem::path project_path, std::optional<std::string> base_oid);
  boost::asio::awaitable<Locked> lock();
  std::optional<Locked> try_lock();
  const std::filesystem::path& project_path() const { return path_; }

 private:
  const std::filesystem::path path_;
  AsyncFifoMutex mutex_;
  CloudSandboxFields fields_;
};

// The record of `project_path` (absolute; compared as a path, so a trailing
// separator or a "." component makes no difference), made on first use with
// base_oid from `git_head_oid`. "project cloud sandbox registry lock
// poisoned" once a creation has failed half-way.
std::expected<std::shared_ptr<ProjectCloudSandbox>, std::string> project_cloud_sandbox(
    const std::filesystem::path& project_path);

// HEAD's commit id in `directory` (at least 7 hex digits), or none when git
// is missing, fails or prints anything else. Blocking.
std::optional<std::string> git_head_oid(const std::filesystem::path& directory);

// The process's client for the cloud terminal commands: every request
// bounded to 8 s as a whole. Built once; a failure to build is remembered:
// "failed to build cloud status HTTP client: {}".
std::expected<vorlith_http::Client, std::string> cloud_status_http_client();

}  // namespace vorlith_cloud_sandbox::cloud_pty
