#pragma once
// The front end's canvas, chat and configuration documents: the queued
// canvas and chat operations run on the persistence worker, the
// configuration methods on the protocol thread.
#include "vorlith_build/seams.hpp"
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/thread.hpp"
#include "vorlith_host/frame.hpp"
#include "vorlith_host/registry.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/profile/runtime_lock.hpp"

namespace vorlith_host::router {


inline constexpr std::size_t kPersistenceQueueCapacity = 8;

enum class PersistenceKind {
  ChatSave,
  ChatLoad,
  CanvasSave,
  CanvasLoad,
#ifdef VORLITH_TEST_SEAMS
  // Occupies the worker until `hold` returns; tests use it to fill the queue.
  TestHold,
#endif
};

struct PersistenceJob {
  std::string request_id;
  PersistenceKind kind = PersistenceKind::ChatLoad;
  nlohmann::json state;  // the save kinds only
#ifdef VORLITH_TEST_SEAMS
  std::function<void()> hold;
#endif

  // The complete response for the job's request; never fails without one.
  HostResponse run(const vorlith_persistence::profile::ProfileLayout& layout,
                   const vorlith_persistence::profile::SharedRuntimeLock& lock) const;
};

// A bounded first-in first-out queue with a non-blocking offer and a
// blocking take that reports closure.
class PersistenceQueue {
 public:
  enum class Offer { Accepted, Full, Closed };
  Offer try_send(PersistenceJob job);
  std::optional<PersistenceJob> take();  // none once closed and empty
  // No more offers are accepted; jobs already waiting are still taken.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<PersistenceJob> jobs_;
  bool closed_ = false;
};

struct PersistenceWorkerHandle {
  std::shared_ptr<PersistenceQueue> queue;
  std::shared_ptr<std::atomic<std::uint64_t>> pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  vorlith_platform::ThreadHandle thread;

  PersistenceWorkerHandle() = default;
  PersistenceWorkerHandle(PersistenceWorkerHandle&&) = default;
  PersistenceWorkerHandle& operator=(PersistenceWorkerHandle&&) = default;
  // Closes the queue and joins the worker, which first answers the jobs
  // still waiting.
  ~PersistenceWorkerHandle();
};

std::expected<std::unique_ptr<PersistenceWorkerHandle>, std::string> start_persistence_worker(
    vorlith_persistence::profile::ProfileLayout layout, vorlith_persistence::profile::SharedRuntimeLock lock,
    SharedOutput output);

HostResponse persistence_error_response(std::string id, std::string_view operation);
HostResponse persistence_invalid_params_response(std::string id, std::string_view operation);

// The verified layout of the open profile, or the response to send.
std::expected<const vorlith_persistence::profile::ProfileLayout*, HostResponse> require_persistence_authority(
    MethodContext& ctx, std::string_view operation);

// The registry rows of the canvas, config and chat methods, in digest
// order.
std::span<const MethodRow> persistence_rows();

}  // namespace vorlith_host::router
