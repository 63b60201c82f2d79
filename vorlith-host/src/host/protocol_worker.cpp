#include "vorlith_build/seams.hpp"
#include "vorlith_host/protocol_worker.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "platform/run_loop.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_host/router.hpp"
#include "vorlith_host/runtime.hpp"

namespace vorlith_host {

ResultChannel::Sender::~Sender() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex_);
    channel_->sender_alive_ = false;
  }
  vorlith_platform::wake_run_loop();
}

void ResultChannel::Sender::send(ProtocolOutcome outcome) {
  {
    std::lock_guard lock(channel_->mutex_);
    if (!channel_->value_) channel_->value_ = std::move(outcome);
  }
  vorlith_platform::wake_run_loop();
}

ResultChannel::Poll ResultChannel::try_take(std::optional<ProtocolOutcome>& out) {
  std::lock_guard lock(mutex_);
  if (value_) {
    out = std::move(value_);
    value_.reset();
    return Poll::Value;
  }
  return sender_alive_ ? Poll::Empty : Poll::Disconnected;
}

namespace {

std::string new_instance_id() {
  auto bytes = vorlith_core::uuid::new_v4();
  if (!bytes) {
    // Without entropy the host cannot name itself; this ends the thread
    // like any other failure of its body.
    throw std::runtime_error(fmt::format("could not retrieve random bytes for uuid: {}", bytes.error().message()));
  }
  return vorlith_core::uuid::format_hyphenated(*bytes);
}

ProtocolOutcome write_failure(const router::FrameError& error) {
  return std::unexpected(fmt::format("failed to write response frame: {}", error.display()));
}

ProtocolOutcome serve(router::HostRouter& router, router::FrameReader& reader) {
  auto& output = *router.output();
  // The stop after the transport closed runs within its own bounds: no
  // writer may hold it up waiting for a front end that reads no more.
  auto transport_closed = [&] {
    output.close_transport();
    router.shutdown_after_transport_closed();
  };
  // Answers already made leave even when a request ends the thread.
  struct FlushOnExit {
    router::HostOutput& output;
    ~FlushOnExit() { (void)output.flush(); }
  } flush_on_exit{output};
  // One request, read into again and again: its strings keep their
  // buffers, and the id an answer took from it comes back after the answer
  // is written, so a request of the usual shape allocates nothing.
  router::RequestFrame request;
  for (;;) {
    // Answers wait in the batch only while another request is already at
    // hand; before the thread can block on input, they leave.
    if (!reader.has_buffered_frame()) {
      if (auto f = output.flush(); !f) {
        transport_closed();
        return write_failure(f.error());
      }
    }
    auto read = reader.read_request_frame(request);
    if (!read) {
      // The answers before the bad frame go out first; failing that, the
      // failed write is what ended the host.
      auto flushed = output.flush();
      transport_closed();
      if (!flushed) return write_failure(flushed.error());
      return std::unexpected(read.error().display());
    }
    if (!*read) {
      transport_closed();
      return {};
    }
    auto response = router.dispatch(request);
    if (response) {
      if (auto w = router::write_response_or_refusal(output, *response, request.method,
                                                     router::HostOutput::Send::Batched);
          !w) {
        transport_closed();
        return write_failure(w.error());
      }
      // Whichever of the two holds the id's buffer now, the request keeps it.
      request.id.swap(response->id);
    }
    if (router.shutting_down()) {
      if (auto f = output.flush(); !f) return write_failure(f.error());
      return {};
    }
  }
}

}  // namespace

namespace {
std::chrono::milliseconds output_write_deadline() {
#ifdef VORLITH_TEST_SEAMS
  if (const char* ms = std::getenv("VORLITH_TEST_OUTPUT_DEADLINE_MS"))
    return std::chrono::milliseconds(std::strtoull(ms, nullptr, 10));
#endif
  return router::HostOutput::kWriteDeadline;
}
}  // namespace

void run_protocol_worker(ResultChannel::Sender sender, ProtocolIo io) {
  auto output = std::make_shared<router::HostOutput>(io.output_fd, output_write_deadline());
  router::FrameReader reader(io.input_fd);
  std::string instance_id = new_instance_id();
  auto analytics = runtime::start_analytics_writer(output, instance_id);
  if (!analytics) {
    output.reset();
    sender.send(std::unexpected(analytics.error()));
    return;
  }
  // Stops the writer on every way out, a panic of the loop included.
  struct StopWriter {
    runtime::AnalyticsWriterHandle& handle;
    ~StopWriter() { runtime::stop_analytics_writer(handle); }
  } stop_writer{*analytics};
  ProtocolOutcome outcome;
  {
    auto router = std::make_unique<router::HostRouter>(output);
#ifdef VORLITH_TEST_SEAMS
    if (const char* presume = std::getenv("VORLITH_TEST_PRESUME_HANDSHAKE"); presume && std::string_view(presume) == "1")
      router->presume_handshake_for_tests();
#endif
    outcome = serve(*router, reader);
    runtime::stop_analytics_writer(*analytics);
    router.reset();
  }
  output.reset();
  sender.send(std::move(outcome));
}

}  // namespace vorlith_host
