/*
 * Saves and loads the profile's chat, canvas and config documents as JSON files. Chat and canvas
 * requests become PersistenceJobs: handle_persistence_request checks them, a bounded queue carries
 * them, and one worker thread runs them in order and writes the responses itself. Config requests
 * skip the queue and do their file work on the calling thread. Both paths verify the profile's
 * runtime lock before they touch a file. A pending counter rises before a job is offered and falls
 * once it is answered or refused, and closing the queue lets accepted jobs finish before the
 * thread ends.
 */
#include "vorlith_host/persistence.hpp"

#include "platform/thread.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/types/config.hpp"
#include "vorlith_host/families.hpp"
#include "vorlith_host/router.hpp"
#include "vorlith_persistence/profile/private_file.hpp"
#include "vorlith_persistence/profile_store.hpp"

namespace vorlith_host::router {
namespace {

namespace profile = vorlith_persistence::profile;
namespace profile_store = vorlith_persistence::profile_store;
using vorlith_core::types::PersistedConfig;

// 1 MiB, measured in bytes of serialized text; a document of exactly this size still passes.
constexpr std::uint64_t kDocumentLimit = 1'048'576;
constexpr std::string_view kConfigFile = "config.json";

struct StateParams {
  nlohmann::json state;
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<StateParams>("PersistenceStateParams", r::UnknownKeys::Reject,
                                                   r::field("state", &StateParams::state));
    return d;
  }
};

struct ConfigParams {
  PersistedConfig config;
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<ConfigParams>("PersistenceConfigParams", r::UnknownKeys::Reject,
                                                    r::field("config", &ConfigParams::config));
    return d;
  }
};

// These names go into the worker's responses and logs, while refusals on the request path use the
// method's own operation, so the two spellings have to agree.
std::string_view operation_of(PersistenceKind kind) {
  switch (kind) {
    case PersistenceKind::ChatSave: return "chat_save";
    case PersistenceKind::ChatLoad: return "chat_load";
    case PersistenceKind::CanvasSave: return "canvas_save";
    case PersistenceKind::CanvasLoad: return "canvas_load";
#ifdef VORLITH_TEST_SEAMS
    case PersistenceKind::TestHold: return "test_hold";
#endif
  }
  return "";
}

std::string method_of(PersistenceKind kind) { return "persistence_" + std::string(operation_of(kind)); }

// A kind that isn't chat falls to the canvas file, so a new document kind needs its own case here,
// or its saves would overwrite the canvas.
std::string_view file_of(PersistenceKind kind) {
  return kind == PersistenceKind::ChatSave || kind == PersistenceKind::ChatLoad ? "chat-history.json"
                                                                                : "canvas-state.json";
}

HostResponse unavailable(std::string id, std::string_view operation) {
  return HostResponse::from_error(
      std::move(id),
      ResponseError::make("persistence_unavailable", "Profile persistence authority is unavailable", false)
          .with_operation(operation));
}

// The compact size of a value, or none when it cannot be written.
std::optional<std::size_t> compact_size(const nlohmann::json& value) {
  try {
    // The strict handler throws on invalid UTF-8 instead of replacing it, so a state that can't be
    // written exactly as given yields an empty result.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict).size();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

HostResponse persistence_error_response(std::string id, std::string_view operation) {
  return HostResponse::from_error(
      std::move(id), ResponseError::make("persistence_error", "Profile persistence operation failed", false)
                         .with_operation(operation));
}

HostResponse persistence_invalid_params_response(std::string id, std::string_view operation) {
  return HostResponse::from_error(
      std::move(id), ResponseError::make("invalid_params", "Profile persistence parameters are invalid", false)
                         .with_operation(operation));
}

HostResponse PersistenceJob::run(const profile::ProfileLayout& layout, const profile::SharedRuntimeLock& lock) const {
  auto operation = operation_of(kind);
#ifdef VORLITH_TEST_SEAMS
  if (kind == PersistenceKind::TestHold) {
    hold();
    return HostResponse::make_success(request_id, nullptr);
  }
#endif
  // Ownership is checked when the job runs, whatever held when it was queued, because the lock's
  // state may have changed while the job waited.
  if (!profile::verify_profile_lock_owner(layout, lock)) return unavailable(request_id, operation);
  if (kind == PersistenceKind::ChatSave || kind == PersistenceKind::CanvasSave) {
    if (auto saved = profile_store::save_profile_json(layout, file_of(kind), state); !saved) {
      vorlith_core::log::error("vorlith_persistence::profile_store", "[persistence] {} failed: {}", operation,
                               saved.error().describe());
      return persistence_error_response(request_id, operation);
    }
    return HostResponse::make_success(request_id, nullptr);
  }
  auto loaded = profile_store::load_profile_json(layout, file_of(kind));
  if (!loaded) {
    vorlith_core::log::error("vorlith_persistence::profile_store", "[persistence] {} failed: {}", operation,
                             loaded.error().describe());
    return persistence_error_response(request_id, operation);
  }
  // The load has two layers: an error was answered above, and a success that holds no document
  // becomes null.
  return HostResponse::make_success(request_id, loaded->value_or(nullptr));
}

// Doesn't wait for room: on Closed or Full the job is not queued, and the caller has to answer the
// request. Closed is tested first, so a closed queue that is also full doesn't invite a retry.
PersistenceQueue::Offer PersistenceQueue::try_send(PersistenceJob job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Offer::Closed;
    if (jobs_.size() >= kPersistenceQueueCapacity) return Offer::Full;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return Offer::Accepted;
}

std::optional<PersistenceJob> PersistenceQueue::take() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
  // Empty here means closed. Jobs still queued at the close are handed out first: with two left,
  // take returns both and then none, which ends the worker's loop.
  if (jobs_.empty()) return std::nullopt;
  PersistenceJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void PersistenceQueue::close() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a worker between its test and its sleep can't miss the change.
    closed_ = true;
  }
  cv_.notify_all();
}

// The close has to come before the join, or a worker waiting in take would never wake and the join
// would hang. The join also waits for the jobs already accepted, whose responses are still
// written.
PersistenceWorkerHandle::~PersistenceWorkerHandle() {
  if (queue) queue->close();
  if (thread.joinable()) thread.join();
}

std::expected<std::unique_ptr<PersistenceWorkerHandle>, std::string> start_persistence_worker(
    profile::ProfileLayout layout, profile::SharedRuntimeLock lock, SharedOutput output) {
  auto handle = std::make_unique<PersistenceWorkerHandle>();
  handle->queue = std::make_shared<PersistenceQueue>();
  try {
    // The closure holds the queue and the counter by value and doesn't point at the handle. If the
    // thread can't be created, std::thread throws std::system_error, and the handle's destructor
    // then finds nothing to join.
    handle->thread = std::thread([queue = handle->queue, pending = handle->pending, layout = std::move(layout),
                                  lock = std::move(lock), output = std::move(output)] {
      vorlith_platform::set_current_thread_name("vorlith-persistence");
      while (auto job = queue->take()) {
        HostResponse response;
        // An exception that left the thread function would end the whole process, so a
        // std::exception from one job becomes its error response and the loop goes on.
        try {
          response = job->run(layout, lock);
        } catch (const std::exception& e) {
          vorlith_core::log::error("vorlith_persistence::profile_store", "[persistence] {} failed: {}",
                                   operation_of(job->kind), e.what());
          response = persistence_error_response(job->request_id, operation_of(job->kind));
        }
        (void)write_response_or_refusal(*output, response, method_of(job->kind));
        // Lowered only after the response has been handed to the output, so a job counts as
        // pending until then.
        pending->fetch_sub(1, std::memory_order_acq_rel);
      }
    });
  } catch (const std::system_error&) {
    return std::unexpected(std::string("persistence worker could not start"));
  }
  return handle;
}

std::expected<const profile::ProfileLayout*, HostResponse> require_persistence_authority(const HostRouter& router,
                                                                                        const std::string& id,
                                                                                        std::string_view operation) {
  if (!router.profile || !router.profile->profile_authority || !router.profile->runtime_lock)
    return std::unexpected(unavailable(id, operation));
  // The returned pointer refers into the router's profile, so it is good only while that profile
  // stays in place.
  const auto& layout = *router.profile->profile_authority;
  if (!profile::verify_profile_lock_owner(layout, router.profile->runtime_lock))
    return std::unexpected(unavailable(id, operation));
  return &layout;
}

std::optional<HostResponse> handle_persistence_async(HostRouter& router, const std::string& id,
                                                     std::string_view operation, PersistenceJob job) {
  if (!router.persistence) return unavailable(id, operation);
  auto& worker = *router.persistence;
  // Counted before the offer, since the worker could otherwise finish the job and lower the count
  // first. A refused offer takes its own count back, as no worker will.
  worker.pending->fetch_add(1, std::memory_order_acq_rel);
  switch (worker.queue->try_send(std::move(job))) {
    case PersistenceQueue::Offer::Accepted: return std::nullopt;
    case PersistenceQueue::Offer::Full:
      worker.pending->fetch_sub(1, std::memory_order_acq_rel);
      return HostResponse::from_error(
          id, ResponseError::make("persistence_busy", "Profile persistence queue is full; retry the operation", true)
                  .with_operation(operation));
    case PersistenceQueue::Offer::Closed:
      worker.pending->fetch_sub(1, std::memory_order_acq_rel);
      return unavailable(id, operation);
  }
  return unavailable(id, operation);
}

std::optional<HostResponse> handle_persistence_request(HostRouter& router, const AsyncMethod& method,
                                                       const RequestFrame& request) {
  PersistenceJob job;
  job.request_id = request.id;
#ifdef VORLITH_TEST_SEAMS
  if (method.method == "test_persistence_hold") {
    job.kind = PersistenceKind::TestHold;
    job.hold = [latch = router.test_latch] {
      std::unique_lock lock(latch->mutex);
      latch->cv.wait(lock, [&] { return latch->open; });
    };
    return handle_persistence_async(router, request.id, method.operation, std::move(job));
  }
#endif
  if (method.method == "persistence_canvas_save" || method.method == "persistence_chat_save") {
    job.kind = method.method == "persistence_chat_save" ? PersistenceKind::ChatSave : PersistenceKind::CanvasSave;
    auto params = decode_params<StateParams>(request.params);
    if (!params) return HostResponse::from_error(request.id, params.error());
    // Measured before queueing, so an oversized or unwritable state never takes a queue slot.
    auto size = compact_size(params->state);
    if (!size || *size > kDocumentLimit) return persistence_invalid_params_response(request.id, method.operation);
    job.state = std::move(params->state);
  } else {
    // Whatever isn't a save or a chat load is treated as a canvas load, so a new method routed
    // here needs its own branch.
    job.kind = method.method == "persistence_chat_load" ? PersistenceKind::ChatLoad : PersistenceKind::CanvasLoad;
    if (auto err = invalid_params_error(request.params)) return HostResponse::from_error(request.id, *err);
  }
  return handle_persistence_async(router, request.id, method.operation, std::move(job));
}

HostResponse handle_persistence_config_save(HostRouter& router, const RequestFrame& request) {
  constexpr std::string_view kOperation = "config_save";
  auto params = decode_params<ConfigParams>(request.params);
  if (!params) return HostResponse::from_error(request.id, params.error());
  // The limit applies twice. Compact text over it is answered as invalid parameters. A config of
  // 1,000,000 compact bytes passes here but may grow past 1,048,576 with indentation, and is then
  // refused as a persistence error before the file is written.
  std::string compact = vorlith_core::record::to_text(params->config);
  if (compact.size() > kDocumentLimit) return persistence_invalid_params_response(request.id, kOperation);
  auto layout = require_persistence_authority(router, request.id, kOperation);
  if (!layout) return std::move(layout.error());
  std::string pretty = vorlith_core::record::to_pretty_text(params->config);
  if (pretty.size() > kDocumentLimit) return persistence_error_response(request.id, kOperation);
  if (auto written = profile::write_private_file(**layout, kConfigFile, pretty); !written) {
    vorlith_core::log::error("vorlith_persistence::profile_store", "[persistence] config_save failed: {}",
                             written.error().display());
    return persistence_error_response(request.id, kOperation);
  }
  return HostResponse::make_success(request.id, nullptr);
}

HostResponse handle_persistence_config_load(HostRouter& router, const RequestFrame& request) {
  constexpr std::string_view kOperation = "config_load";
  if (auto err = invalid_params_error(request.params)) return HostResponse::from_error(request.id, *err);
  auto layout = require_persistence_authority(router, request.id, kOperation);
  if (!layout) return std::move(layout.error());
  auto config = profile_store::load_profile_record<PersistedConfig>(**layout, kConfigFile);
  if (!config) {
    vorlith_core::log::error("vorlith_persistence::profile_store", "[persistence] config_load failed: {}",
                             config.error().describe());
    return persistence_error_response(request.id, kOperation);
  }
  // No stored config is a success with null, which the client can tell apart from a file that
  // failed to load.
  if (!*config) return HostResponse::make_success(request.id, nullptr);
  return HostResponse::make_success(request.id, vorlith_core::record::to_value(**config));
}

}  // namespace vorlith_host::router
