/*
 * Runs the voice capture worker on a real thread over a scripted audio device, and tests the
 * stream error reports and the sample buffer without a worker. In the worker tests, start, stop
 * and cancel go through the runtime's request channel, while samples and device errors enter
 * through the scripted input. Results are read from the replies, the device's stream counters, the
 * event sink, the last recording slot and the captured log. Reading the log also empties it, so
 * the point at which a test reads it decides which lines the next check can see.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_input.hpp"
#include "platform/thread.hpp"
#include "voice_test_support.hpp"
#include "vorlith_testkit/captured_log.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_voice/capture.hpp"

namespace {

using namespace vorlith_voice::capture;
using vorlith_platform::AudioErrorKind;
using vorlith_platform::AudioInputConfig;
using vorlith_platform::AudioOpenError;
using vorlith_platform::SampleFormat;
using vorlith_platform::ScriptedAudioInput;
using vorlith_testkit::LogLine;
using Level = vorlith_core::log::Level;

// Log lines from other targets are left out of the comparisons, so unrelated logging cannot upset
// an exact match.
constexpr std::string_view kTarget = "vorlith_voice::capture";

// A worker over the scripted device, on a thread the test joins.
class VoiceWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = vorlith_testkit::captured_log();
    ASSERT_NE(log_, nullptr);
    // Drops lines that were logged before this test, since some tests compare the complete list of
    // lines at a level.
    log_->take();
    auto [sender, receiver] = RequestChannel::make();
    runtime_.worker_requests = sender;
    // The shared_ptr lets the closure be copied without copying the receiver. The body moves the
    // receiver and the sender out, so the closure is good for one run.
    auto thread = vorlith_platform::spawn_named_thread(
        "vorlith-voice-worker", [this, receiver = std::make_shared<RequestReceiver>(std::move(receiver)),
                                 sender]() mutable {
          run_voice_capture_worker(
              std::move(*receiver), std::move(sender), input_,
              [this](float level) { emit_voice_level(sink_, level); },
              [this](const std::string& text) { emit_voice_stream_error(sink_, text); });
        });
    ASSERT_TRUE(thread);
    worker_ = std::move(*thread);
  }

  // The worker's closure uses the fixture through this, so the thread must be joined before the
  // members go. After a failed SetUp, or a test that ended the worker itself, the handle is not
  // joinable and the join is skipped.
  void TearDown() override { end_worker(); }

  void end_worker() {
    // The release has to come before the join: a worker that is still serving requests would keep
    // the join waiting.
    runtime_.release_worker();
    if (worker_.joinable()) worker_.join();
  }

  std::vector<LogLine> lines_at(Level level) {
    std::vector<LogLine> out;
    // Takes the whole log and then filters it, so lines at other levels are lost too. A second
    // call sees just what was logged after the first.
    for (auto& line : log_->take())
      if (line.level == level && line.target == kTarget) out.push_back(line);
    return out;
  }

  void deliver_i16(const std::vector<std::int16_t>& samples) {
    // The count is in samples, not frames: 2,400 stereo frames are passed as 4,800. A failed
    // assertion here leaves this helper but not the calling test.
    ASSERT_TRUE(input_->deliver(samples.data(), samples.size()));
  }

  // Writes the shared slot directly, which lets a test plant a value and see whether a request
  // clears it, keeps it or replaces it.
  void set_last_recording(std::vector<float> samples) { *runtime_.last_recording.lock() = std::move(samples); }
  // The copy is made while the temporary guard still holds the lock.
  std::optional<std::vector<float>> last_recording() { return *runtime_.last_recording.lock(); }

  vorlith_testkit::CapturedLog* log_ = nullptr;
  std::shared_ptr<ScriptedAudioInput> input_ = std::make_shared<ScriptedAudioInput>();
  voice_test::RecordingSink sink_;
  VoiceRuntime runtime_;
  vorlith_platform::ThreadHandle worker_;
};

TEST_F(VoiceWorkerTest, StartTwiceRunsOneStreamAndEmptiesTheLastRecording) {
  input_->set_open_result(AudioInputConfig{48000, 2, SampleFormat::I16});
  ASSERT_TRUE(start_voice_recording(runtime_));
  // Planted between the two starts, so the empty slot below is the work of the second start, even
  // though a stream was already running.
  set_last_recording({0.5f});
  ASSERT_TRUE(start_voice_recording(runtime_));
  EXPECT_EQ(input_->streams_started(), 1);
  EXPECT_TRUE(input_->running());
  EXPECT_EQ(last_recording(), std::nullopt);
  // A single line also shows that the second start did not open the device again.
  EXPECT_EQ(lines_at(Level::Info), (std::vector<LogLine>{{Level::Info, std::string(kTarget),
                                                          "[voice] opened input stream: 48000 Hz, 2 ch, fmt=I16"}}));
}

TEST_F(VoiceWorkerTest, StopReturnsSixteenKilohertzMonoAndKeepsIt) {
  input_->set_open_result(AudioInputConfig{48000, 2, SampleFormat::I16});
  ASSERT_TRUE(start_voice_recording(runtime_));
  // Two buffers of 2,400 stereo frames; left and right average to frame / 32768.
  std::vector<float> expected;
  for (int buffer = 0; buffer < 2; ++buffer) {
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 2400; ++i) {
      const int frame = buffer * 2400 + i;
      // Left and right lie 100 above and below the wanted value, so using one channel alone would
      // show. Frame 1203 gives 303 and 103, whose average is 203.
      samples.push_back(static_cast<std::int16_t>(frame % 1000 + 100));
      samples.push_back(static_cast<std::int16_t>(frame % 1000 - 100));
      // Going from 48,000 to 16,000 Hz keeps one frame in three: 0, 3, 6 and so on, 1,600 of the
      // 4,800. Frame numbers run on across the buffers, and the second starts at 2400, again a
      // kept frame.
      if (frame % 3 == 0) expected.push_back(static_cast<float>(frame % 1000) / 32768.0f);
    }
    deliver_i16(samples);
  }
  auto out = stop_voice_recording(runtime_);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 1600u);
  for (std::size_t i = 0; i < out->size(); ++i) ASSERT_FLOAT_EQ((*out)[i], expected[i]) << i;
  EXPECT_EQ(last_recording(), *out);
  EXPECT_FALSE(input_->running());
  EXPECT_EQ(input_->streams_released(), 1);
  // One level per buffer, as a JSON-ready text.
  EXPECT_EQ(sink_.payloads("voice-level").size(), 2u);

  // Nothing recording: an empty list, the last recording kept.
  auto again = stop_voice_recording(runtime_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(last_recording(), *out);
  cancel_voice_recording(runtime_);
  EXPECT_EQ(last_recording(), *out);
}

TEST_F(VoiceWorkerTest, FewerSamplesThanChannelsStopEmptyAndKeepTheLastRecording) {
  input_->set_open_result(AudioInputConfig{48000, 2, SampleFormat::I16});
  ASSERT_TRUE(start_voice_recording(runtime_));
  set_last_recording({0.75f});
  // One sample does not fill a two-channel frame, so no mono sample comes of it. The 0.75 is
  // planted after the start because a start clears the slot; the empty result must not overwrite
  // it.
  deliver_i16({1000});
  auto out = stop_voice_recording(runtime_);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(last_recording(), std::vector<float>{0.75f});
}

TEST_F(VoiceWorkerTest, CancelDropsTheRecording) {
  ASSERT_TRUE(start_voice_recording(runtime_));
  const std::vector<float> samples(1600, 0.5f);
  ASSERT_TRUE(input_->deliver(samples.data(), samples.size()));
  cancel_voice_recording(runtime_);
  // Checked without a wait, so cancel may not return before the worker has let go of the stream.
  EXPECT_FALSE(input_->running());
  EXPECT_EQ(last_recording(), std::nullopt);
}

TEST_F(VoiceWorkerTest, StartFailuresAnswerTheirTexts) {
  struct Case {
    std::string what;
    std::function<void(ScriptedAudioInput&)> arrange;
    std::string text;
    // True where the device opened and its configuration was logged before the failure. Zero
    // channels and a zero rate belong here: they are refused when the stream is built, after that
    // line.
    bool opened_line;
  };
  using Stage = AudioOpenError::Stage;
  const std::vector<Case> cases{
      {"no default input", [](auto& in) { in.set_open_result(std::unexpected(AudioOpenError{Stage::NoDefaultInput, {}})); },
       "No default input (microphone) device available", false},
      {"unusable format",
       [](auto& in) {
         in.set_open_result(std::unexpected(
             AudioOpenError{Stage::Config, "Sample format is not supported; supported formats are F32 and I16"}));
       },
       "Audio config error: Sample format is not supported; supported formats are F32 and I16", false},
      {"device busy",
       [](auto& in) {
         // Without a message of its own, an error displays as a fixed sentence for its kind; a
         // given message is shown instead.
         in.set_open_result(std::unexpected(AudioOpenError{
             Stage::BuildStream, vorlith_platform::AudioStreamError{AudioErrorKind::DeviceBusy, {}}.display()}));
       },
       "Failed to build input stream: The requested device is temporarily busy. Another application or stream may "
       "be using it.",
       false},
      {"no channels", [](auto& in) { in.set_open_result(AudioInputConfig{48000, 0, SampleFormat::F32}); },
       "Failed to build input stream: channel count must be at least 1", true},
      {"no rate", [](auto& in) { in.set_open_result(AudioInputConfig{0, 1, SampleFormat::F32}); },
       "Failed to build input stream: sample rate must be at least 1 Hz", true},
      {"start refused", [](auto& in) { in.set_start_error("Failed to start audio unit: Device or resource busy"); },
       "Failed to start stream: Failed to start audio unit: Device or resource busy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a working device. Without this reset, the refused start would inherit
    // the 0 Hz configuration of the case before it and fail earlier, with another text.
    input_->set_open_result(AudioInputConfig{16000, 1, SampleFormat::F32});
    input_->set_start_error(std::nullopt);
    c.arrange(*input_);
    // Shows that a start clears the last recording even when it then fails.
    set_last_recording({0.5f});
    auto started = start_voice_recording(runtime_);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.text);
    EXPECT_FALSE(input_->running());
    EXPECT_EQ(last_recording(), std::nullopt);
    EXPECT_EQ(lines_at(Level::Info).size(), c.opened_line ? 1u : 0u);
    // A failed start leaves nothing recording, so stop answers with an empty list and not with an
    // error.
    auto stopped = stop_voice_recording(runtime_);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->empty());
  }
  // The worker goes on serving: a start that can succeed does.
  input_->set_open_result(AudioInputConfig{16000, 1, SampleFormat::F32});
  input_->set_start_error(std::nullopt);
  EXPECT_TRUE(start_voice_recording(runtime_));
  EXPECT_TRUE(input_->running());
}

TEST_F(VoiceWorkerTest, ATerminalErrorEndsTheStreamWithOneEvent) {
  ASSERT_TRUE(start_voice_recording(runtime_));
  const std::vector<float> samples(320, 0.5f);
  ASSERT_TRUE(input_->deliver(samples.data(), samples.size()));
  ASSERT_TRUE(input_->report({AudioErrorKind::DeviceNotAvailable, "Device disconnected"}));
  // The report is handled on the worker thread, so the test waits for the event. The checks after
  // it do not wait, which means the worker must release the stream and write its log line before
  // it emits the event.
  ASSERT_TRUE(sink_.wait_for([](const auto& s) { return s.count_locked("voice-stream-error") >= 1; }));
  EXPECT_EQ(sink_.payloads("voice-stream-error"), std::vector<std::string>{"Device disconnected"});
  EXPECT_EQ(input_->streams_released(), 1);
  EXPECT_EQ(lines_at(Level::Error), (std::vector<LogLine>{{Level::Error, std::string(kTarget),
                                                           "[voice] terminal audio stream error: Device disconnected"}}));
  auto out = stop_voice_recording(runtime_);
  ASSERT_TRUE(out);
  // The 320 samples delivered before the failure are dropped with the stream, and the stop adds no
  // second event.
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(sink_.payloads("voice-stream-error").size(), 1u);
}

TEST_F(VoiceWorkerTest, ReportsOfAnEarlierStreamAreDropped) {
  // The failed attempt takes stream id 1, so the running stream is 2.
  input_->set_start_error("Failed to start audio unit: x");
  ASSERT_FALSE(start_voice_recording(runtime_));
  input_->set_start_error(std::nullopt);
  ASSERT_TRUE(start_voice_recording(runtime_));
  const std::vector<float> samples(320, 0.5f);
  ASSERT_TRUE(input_->deliver(samples.data(), samples.size()));
  // The send answers with an error when it fails, so false means that the request was queued. Both
  // requests carry id 1 while stream 2 is running.
  ASSERT_FALSE(runtime_.worker_requests.send(
      {VoiceWorkerRequest::StreamFailed{1, {AudioErrorKind::DeviceNotAvailable, "Device disconnected"}}}));
  ASSERT_FALSE(runtime_.worker_requests.send(
      {VoiceWorkerRequest::StreamWarning{1, {AudioErrorKind::BufferUnderrunOrOverrun, std::nullopt}}}));
  // Requests are served in order, so the stop's answer comes after both.
  auto out = stop_voice_recording(runtime_);
  ASSERT_TRUE(out);
  // Getting back the full 320 samples shows that the stale failure neither ended stream 2 nor cost
  // it audio.
  EXPECT_EQ(*out, samples);
  EXPECT_TRUE(sink_.payloads("voice-stream-error").empty());
  EXPECT_TRUE(lines_at(Level::Warn).empty());

  // The same report with the running stream's id ends it.
  ASSERT_TRUE(start_voice_recording(runtime_));  // stream 3
  ASSERT_FALSE(runtime_.worker_requests.send(
      {VoiceWorkerRequest::StreamFailed{3, {AudioErrorKind::StreamInvalidated, std::nullopt}}}));
  ASSERT_TRUE(sink_.wait_for([](const auto& s) { return s.count_locked("voice-stream-error") >= 1; }));
  EXPECT_EQ(sink_.payloads("voice-stream-error"),
            std::vector<std::string>{"The stream configuration is no longer valid and must be rebuilt."});
}

TEST_F(VoiceWorkerTest, ARecoverableErrorIsLoggedOnceAtATimeAndRecordingGoesOn) {
  ASSERT_TRUE(start_voice_recording(runtime_));
  const std::string warning = "[voice] recoverable audio stream warning: A buffer underrun or overrun occurred.";
  auto is_warning = [&](const LogLine& line) { return line.level == Level::Warn && line.message == warning; };
  ASSERT_TRUE(input_->report({AudioErrorKind::BufferUnderrunOrOverrun, std::nullopt}));
  ASSERT_TRUE(log_->wait_for(is_warning, vorlith_testkit::kLongWait));
  // Removes the first warning, which would otherwise satisfy the looser wait below at once.
  log_->take();
  // Logged, so the next warning comes through as well.
  ASSERT_TRUE(input_->report({AudioErrorKind::RouteChanged, std::nullopt}));
  ASSERT_TRUE(log_->wait_for([](const LogLine& line) { return line.level == Level::Warn; }, vorlith_testkit::kLongWait));
  EXPECT_TRUE(input_->running());
  const std::vector<float> samples(16, 0.25f);
  ASSERT_TRUE(input_->deliver(samples.data(), samples.size()));
  auto out = stop_voice_recording(runtime_);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, samples);
  EXPECT_TRUE(sink_.payloads("voice-stream-error").empty());
}

// The worker is busy until it reads the channel; here nobody reads it.
TEST(VoiceStreamReports, OnlyOneWarningIsInFlightUntilTheWorkerHasLoggedIt) {
  auto [sender, receiver] = RequestChannel::make();
  auto pending = std::make_shared<std::atomic<bool>>(false);
  auto report = report_stream_error(sender, 7, pending);
  // The first report sets the flag and is sent; the other two find it set and are dropped.
  for (int i = 0; i < 3; ++i) report({AudioErrorKind::BufferUnderrunOrOverrun, std::nullopt});
  // A terminal error does not depend on the flag, so it gets through while a warning is still
  // pending.
  report({AudioErrorKind::DeviceNotAvailable, "Device disconnected"});
  // Another kind of warning is dropped as well, because the one flag covers warnings of different
  // kinds.
  report({AudioErrorKind::RealtimeSchedulingRefused, std::nullopt});
  // Reading ends once the senders are gone. With one left, the loop below would block after the
  // last value, as no other thread would send or close anything.
  sender.reset();

  std::vector<std::string> seen;
  // The report holds a sender too; without it, reading ends at the last value.
  report = nullptr;
  while (auto request = receiver.recv()) {
    if (auto* w = std::get_if<VoiceWorkerRequest::StreamWarning>(&request->kind)) {
      EXPECT_EQ(w->stream_id, 7u);
      seen.push_back("warning: " + w->error.display());
    } else if (auto* f = std::get_if<VoiceWorkerRequest::StreamFailed>(&request->kind)) {
      EXPECT_EQ(f->stream_id, 7u);
      seen.push_back("failed: " + f->error.display());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"warning: A buffer underrun or overrun occurred.",
                                            "failed: Device disconnected"}));
  // Taking the warning off the channel does not clear the flag; that is left to the worker once it
  // has logged it.
  EXPECT_TRUE(pending->load());
}

TEST(VoiceStreamReports, AWarningThatCannotBeSentLeavesTheFlagClear) {
  auto pending = std::make_shared<std::atomic<bool>>(false);
  {
    auto [sender, receiver] = RequestChannel::make();
    auto report = report_stream_error(sender, 1, pending);
    { RequestReceiver gone = std::move(receiver); }
    // The receiver is already destroyed, so the send fails. No worker will log this warning and
    // clear the flag, and a flag left set would hold back later warnings.
    report({AudioErrorKind::BufferUnderrunOrOverrun, std::nullopt});
  }
  EXPECT_FALSE(pending->load());
}

TEST_F(VoiceWorkerTest, ShutdownReleasesTheRunningStream) {
  ASSERT_TRUE(start_voice_recording(runtime_));
  ASSERT_TRUE(input_->running());
  // This joins the thread, so the checks below need no wait. Ending the worker during a recording
  // is not a stream error and emits no event.
  end_worker();
  EXPECT_FALSE(input_->running());
  EXPECT_EQ(input_->streams_released(), 1);
  EXPECT_TRUE(sink_.payloads("voice-stream-error").empty());
}

TEST_F(VoiceWorkerTest, AfterTheWorkerHasEndedStopFailsAndCancelDoesNot) {
  // A sender kept past the runtime's release, as a command might hold one.
  RequestSender kept = runtime_.worker_requests;
  // The kept sender still holds the channel open, so the worker must end on the release itself. If
  // it waited for the last sender to go, this join would hang.
  end_worker();
  auto stopped = voice_worker_request(kept);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "Voice worker thread is unavailable");
  // Puts the sender back so that the calls below meet a channel whose worker has gone, not a
  // runtime that has been released.
  runtime_.worker_requests = kept;
  auto out = stop_voice_recording(runtime_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Voice worker thread is unavailable");
  auto started = start_voice_recording(runtime_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Voice worker thread is unavailable");
  // Cancel has no result to carry the failure; it just has to return.
  cancel_voice_recording(runtime_);
}

TEST(VoiceCaptureBuffer, StopsAppendingAtItsLimitWithOneWarning) {
  auto* log = vorlith_testkit::captured_log();
  ASSERT_NE(log, nullptr);
  log->take();
  // One sample a second of one channel: thirty minutes are 1,800 samples.
  CaptureBuffer buffer(1, 1);
  ASSERT_EQ(buffer.limit(), 1800u);
  const std::vector<float> chunk(1000, 0.5f);
  // The first chunk fits, the second is cut to 800 samples to reach 1,800, and the third is
  // dropped whole. The limit is met twice but must be logged once.
  buffer.append(chunk);
  buffer.append(chunk);
  buffer.append(chunk);
  EXPECT_EQ(buffer.take().size(), 1800u);
  std::size_t warnings = 0;
  for (const auto& line : log->take())
    warnings += line.level == Level::Warn &&
                line.message == "[voice] recording reached its 30-minute limit; later audio is dropped";
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
