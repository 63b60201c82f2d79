/*
 * Saves and loads the chat history, canvas state and configuration of a profile. Chat and canvas
 * requests become jobs on a bounded queue, and one worker thread runs them in order and writes
 * their responses itself; configuration requests are answered directly by their handlers. Both
 * paths verify that the profile lock is still owned before touching a file. A shared pending count
 * rises before a job is queued and falls once it has been dealt with, which is what a flush waits
 * on. Shutdown closes the queue first and then joins the thread, so accepted jobs are still run.
 */
#include "vorlith_build/seams.hpp"
#include "persistence/persistence.hpp"

#include "platform/thread.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/types/config.hpp"
#include "vorlith_host/families.hpp"
#include "host/router_state.hpp"
#include "vorlith_host/registry.hpp"
#include "vorlith_persistence/profile/private_file.hpp"
#include "vorlith_persistence/profile_store.hpp"

namespace vorlith_host::router {
namespace {

namespace profile = vorlith_persistence::profile;
namespace profile_store = vorlith_persistence::profile_store;
using vorlith_core::types::PersistedConfig;

// In bytes, 1024 times 1024. The checks refuse only larger sizes, so a document of exactly this
// size passes.
constexpr std::uint64_t kDocumentLimit = 1'048'576;
constexpr std::string_view kConfigFile = "config.json";

// Accepts any JSON value as the state; queue_save limits its size.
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

// There is no default case, so compilers that warn about unhandled enumerators can point here when
// a kind is added. A value outside the cases gives an empty name.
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

// Turns ChatSave into "persistence_chat_save", the method name the worker passes along when it
// writes the response.
std::string method_of(PersistenceKind kind) { return "persistence_" + std::string(operation_of(kind)); }

// Every kind other than the two chat ones maps to the canvas file, so a new kind with a file of
// its own needs a case here.
std::string_view file_of(PersistenceKind kind) {
  return kind == PersistenceKind::ChatSave || kind == PersistenceKind::ChatLoad ? "chat-history.json"
                                                                                : "canvas-state.json";
}

HostResponse unavailable(std::string id, std::string_view operation) {
  return HostResponse::from_error(std::move(id), catalogue_unavailable(Catalogue::Persistence, operation));
}

// The compact size of a value, or none when it cannot be written.
std::optional<std::size_t> compact_size(const nlohmann::json& value) {
  // The strict dump reports text it cannot write as an empty result, which queue_save treats like
  // an oversized state.
  auto text = vorlith_core::json::dump_compact_strict(value);
  if (!text) return std::nullopt;
  return text->size();
}

}  // namespace

// Takes no cause, so callers log the details themselves before they answer with it.
HostResponse persistence_error_response(std::string id, std::string_view operation) {
  return HostResponse::from_error(std::move(id), catalogue_error(Catalogue::Persistence, operation));
}

HostResponse persistence_invalid_params_response(std::string id, std::string_view operation) {
  return HostResponse::from_error(
      std::move(id), ResponseError::make("invalid_params", "Profile persistence parameters are invalid", false)
                         .with_operation(operation));
}

// Runs on the worker thread and turns expected failures into responses. Exceptions are left to the
// worker loop, which answers them as well.
HostResponse PersistenceJob::run(const profile::ProfileLayout& layout, const profile::SharedRuntimeLock& lock) const {
  auto operation = operation_of(kind);
#ifdef VORLITH_TEST_SEAMS
  if (kind == PersistenceKind::TestHold) {
    hold();
    return HostResponse::make_success(request_id, nullptr);
  }
#endif
  // Checked when the job runs, not when it is queued, because the lock may have been lost while
  // the job waited. The queueing handlers do not check it themselves.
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
  // Nothing saved yet is a success with null, so a first start is not an error.
  return HostResponse::make_success(request_id, loaded->value_or(nullptr));
}

// Never waits for room: a full queue is reported at once, so the calling thread is not held up by
// slow file work. The job is taken by value and is gone if it is refused.
PersistenceQueue::Offer PersistenceQueue::try_send(PersistenceJob job) {
  {
    std::lock_guard lock(mutex_);
    // Tested before the capacity, so a queue that is both closed and full reports Closed, and the
    // caller answers unavailable rather than busy.
    if (closed_) return Offer::Closed;
    if (jobs_.size() >= kPersistenceQueueCapacity) return Offer::Full;
    jobs_.push_back(std::move(job));
  }
  // Sent after the mutex is released, so the woken worker does not run straight into a lock still
  // held here.
  cv_.notify_one();
  return Offer::Accepted;
}

std::optional<PersistenceJob> PersistenceQueue::take() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
  // Looks at the jobs, not at the closed flag, so jobs accepted before the close are still handed
  // out in order. None is returned only when the queue is both closed and empty, and that ends the
  // worker.
  if (jobs_.empty()) return std::nullopt;
  PersistenceJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void PersistenceQueue::close() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a worker between testing its condition and going to sleep cannot
    // miss the change.
    closed_ = true;
  }
  cv_.notify_all();
}

PersistenceWorkerHandle::~PersistenceWorkerHandle() {
  // Must come before the join: a worker waiting in take() on an open, empty queue would never
  // return, and the join would hang.
  if (queue) queue->close();
  thread.join();
}

std::expected<std::unique_ptr<PersistenceWorkerHandle>, std::string> start_persistence_worker(
    profile::ProfileLayout layout, profile::SharedRuntimeLock lock, SharedOutput output) {
  auto handle = std::make_unique<PersistenceWorkerHandle>();
  handle->queue = std::make_shared<PersistenceQueue>();
  auto thread = vorlith_platform::spawn_named_thread(
      "vorlith-persistence",
      [queue = handle->queue, pending = handle->pending, layout = std::move(layout), lock = std::move(lock),
       output = std::move(output)] {
        while (auto job = queue->take()) {
          // The pending count drops once the job is answered, whatever
          // happened to it, so a flush never waits for a lost job.
          try {
            HostResponse response;
            // The inner try turns an exception from the job into an error response, so the client
            // still gets an answer. The outer one covers whatever escapes that, including a
            // failure while writing, and keeps the thread alive for the next job.
            try {
              response = job->run(layout, lock);
            } catch (const std::exception& e) {
              vorlith_core::log::error("vorlith_persistence::profile_store", "[persistence] {} failed: {}",
                                       operation_of(job->kind), e.what());
              response = persistence_error_response(job->request_id, operation_of(job->kind));
            }
            (void)write_response_or_refusal(*output, response, method_of(job->kind));
          } catch (...) {
            vorlith_core::log::error("vorlith_persistence::profile_store", "[persistence] {} could not be answered",
                                     operation_of(job->kind));
          }
          // Comes after the answer was written, so a flush that sees zero knows no response is
          // still on its way.
          pending->fetch_sub(1, std::memory_order_acq_rel);
        }
      },
      log_panic);
  if (!thread) return std::unexpected(std::string("persistence worker could not start"));
  handle->thread = std::move(*thread);
  return handle;
}

// Returns a pointer into the session's own layout, without a copy, so it is meant for use within
// the current request.
std::expected<const profile::ProfileLayout*, HostResponse> require_persistence_authority(MethodContext& ctx,
                                                                                        std::string_view operation) {
  const auto& session = ctx.profile();
  if (!session || !session->profile_authority || !session->runtime_lock)
    return std::unexpected(unavailable(ctx.id(), operation));
  const auto& layout = *session->profile_authority;
  // Holding a lock object is not enough; ownership is verified anew for each request, and losing
  // it gives the same answer as having no profile.
  if (!profile::verify_profile_lock_owner(layout, session->runtime_lock))
    return std::unexpected(unavailable(ctx.id(), operation));
  return &layout;
}

namespace {

// Hands a job to the worker: none when queued, else the response to send.
std::optional<HostResponse> queue_job(MethodContext& ctx, PersistenceJob job) {
  auto* worker = ctx.persistence();
  if (!worker) return unavailable(ctx.id(), ctx.operation());
  // Filled in here, so the callers set only the kind and the payload.
  job.request_id = ctx.id();
  // Raised before sending, because the worker may finish the job before try_send returns. Counting
  // afterwards would let its decrement come first and let a flush see zero with a job in the
  // queue. Each refusal below takes the count back.
  worker->pending->fetch_add(1, std::memory_order_acq_rel);
  switch (worker->queue->try_send(std::move(job))) {
    // No response now; the worker writes it when the job is done.
    case PersistenceQueue::Offer::Accepted: return std::nullopt;
    case PersistenceQueue::Offer::Full:
      worker->pending->fetch_sub(1, std::memory_order_acq_rel);
      return ctx.fail(catalogue_busy(Catalogue::Persistence, ctx.operation()));
    case PersistenceQueue::Offer::Closed: break;
  }
  worker->pending->fetch_sub(1, std::memory_order_acq_rel);
  return unavailable(ctx.id(), ctx.operation());
}

std::optional<HostResponse> queue_save(MethodContext& ctx, PersistenceKind kind, StateParams params) {
  // Measured before queueing, so a state that is too large never takes up a place in the queue.
  auto size = compact_size(params.state);
  if (!size || *size > kDocumentLimit) return persistence_invalid_params_response(ctx.id(), ctx.operation());
  PersistenceJob job;
  job.kind = kind;
  job.state = std::move(params.state);
  return queue_job(ctx, std::move(job));
}

std::optional<HostResponse> handle_canvas_save(MethodContext& ctx, StateParams params) {
  return queue_save(ctx, PersistenceKind::CanvasSave, std::move(params));
}
std::optional<HostResponse> handle_chat_save(MethodContext& ctx, StateParams params) {
  return queue_save(ctx, PersistenceKind::ChatSave, std::move(params));
}
std::optional<HostResponse> handle_canvas_load(MethodContext& ctx, EmptyParams) {
  // The state stays at its default, since run() does not read it for a load.
  PersistenceJob job;
  job.kind = PersistenceKind::CanvasLoad;
  return queue_job(ctx, std::move(job));
}
std::optional<HostResponse> handle_chat_load(MethodContext& ctx, EmptyParams) {
  PersistenceJob job;
  job.kind = PersistenceKind::ChatLoad;
  return queue_job(ctx, std::move(job));
}

#ifdef VORLITH_TEST_SEAMS
// Occupies the worker until the test latch opens.
std::optional<HostResponse> handle_test_hold(MethodContext& ctx) {
  PersistenceJob job;
  job.kind = PersistenceKind::TestHold;
  // The wait happens in run() on the worker thread, not here, so this handler returns at once
  // while later jobs pile up behind it.
  job.hold = [latch = ctx.test_latch()] { latch->enter_and_wait(); };
  return queue_job(ctx, std::move(job));
}
#endif

HostResponse handle_persistence_config_save(MethodContext& ctx, ConfigParams params) {
  constexpr std::string_view kOperation = "config_save";
  std::string compact = vorlith_core::record::to_text(params.config);
  // The compact size judges what the caller sent, hence invalid parameters.
  if (compact.size() > kDocumentLimit) return persistence_invalid_params_response(ctx.id(), kOperation);
  auto layout = require_persistence_authority(ctx, kOperation);
  if (!layout) return std::move(layout.error());
  std::string pretty = vorlith_core::record::to_pretty_text(params.config);
  // The file holds the indented text, which is longer, so it is measured again. A configuration of
  // 1,000,000 compact bytes passes the first check, but if indenting brings it to 1,100,000 it is
  // refused here as a failed save.
  if (pretty.size() > kDocumentLimit) return persistence_error_response(ctx.id(), kOperation);
  if (auto written = profile::write_private_file(**layout, kConfigFile, pretty); !written) {
    vorlith_core::log::error("vorlith_persistence::profile_store", "[persistence] config_save failed: {}",
                             written.error().display());
    return persistence_error_response(ctx.id(), kOperation);
  }
  return HostResponse::make_success(ctx.id(), nullptr);
}

HostResponse handle_persistence_config_load(MethodContext& ctx, EmptyParams) {
  constexpr std::string_view kOperation = "config_load";
  auto layout = require_persistence_authority(ctx, kOperation);
  if (!layout) return std::move(layout.error());
  auto config = profile_store::load_profile_record<PersistedConfig>(**layout, kConfigFile);
  if (!config) {
    vorlith_core::log::error("vorlith_persistence::profile_store", "[persistence] config_load failed: {}",
                             config.error().describe());
    return persistence_error_response(ctx.id(), kOperation);
  }
  // No saved configuration gives null rather than a record of defaults, so the caller can tell the
  // two apart.
  if (!*config) return HostResponse::make_success(ctx.id(), nullptr);
  return HostResponse::make_success(ctx.id(), vorlith_core::record::to_value(**config));
}


}  // namespace

std::span<const MethodRow> persistence_rows() {
  // Chat and canvas rows carry both flags because they need the worker as well as the profile; the
  // configuration rows never use the worker and carry only kProfile.
  constexpr std::uint16_t kWorker = kProfile | kPersistence;
  static const MethodRow rows[] = {
      family_row("persistence_canvas_save", Family::Persistence, "canvas_save", bind<&handle_canvas_save>(), kWorker),
      family_row("persistence_canvas_load", Family::Persistence, "canvas_load", bind<&handle_canvas_load>(), kWorker),
      sync_row("persistence_config_save", Catalogue::Persistence, "config_save",
               bind<&handle_persistence_config_save>(), kProfile),
      sync_row("persistence_config_load", Catalogue::Persistence, "config_load",
               bind<&handle_persistence_config_load>(), kProfile),
      family_row("persistence_chat_save", Family::Persistence, "chat_save", bind<&handle_chat_save>(), kWorker),
      family_row("persistence_chat_load", Family::Persistence, "chat_load", bind<&handle_chat_load>(), kWorker),
#ifdef VORLITH_TEST_SEAMS
      test_row(family_row("test_persistence_hold", Family::Persistence, "test_hold", bind<&handle_test_hold>(),
                          kPersistence | kTestSeams)),
#endif
  };
  return rows;
}

}  // namespace vorlith_host::router
