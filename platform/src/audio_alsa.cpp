// The ALSA capture backend. ALSA has no default format of its own, so the
// stream takes the first usable one the "default" PCM accepts: 32-bit float,
// else 16-bit integer; its own rate, or the nearest to 48 kHz when it takes
// a range; the fewest channels; its own period size. A reading thread stands
// in for a render callback: one read per period, woken by the PCM's poll
// descriptors or by the stop descriptor.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio_input.hpp"
#include "platform/io.hpp"
#include "platform/thread.hpp"
#include "platform/unique_fd.hpp"

namespace vorlith_platform {
namespace {

constexpr unsigned kPreferredRate = 48000;

// The library prints its own diagnostics to standard error, where the host's
// log lines go; every failure we care about comes back as a return code.
void silent_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

std::string alsa_text(int err) { return snd_strerror(err); }

AudioStreamError open_failure(int err) {
  switch (-err) {
    case EBUSY: return {AudioErrorKind::DeviceBusy, std::nullopt};
    case EACCES:
    case EPERM: return {AudioErrorKind::PermissionDenied, std::nullopt};
    default: return {AudioErrorKind::BackendError, std::nullopt};
  }
}

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

class AlsaStream final : public AudioInputStream {
 public:
  AlsaStream(PcmHandle pcm, AudioInputConfig config, snd_pcm_uframes_t period, AudioInputCallback on_buffer,
             AudioErrorCallback on_error)
      : pcm_(std::move(pcm)),
        config_(config),
        period_(period),
        on_buffer_(std::move(on_buffer)),
        on_error_(std::move(on_error)) {}

  ~AlsaStream() override {
    if (thread_.joinable()) {
      stopping_.store(true, std::memory_order_release);
      const std::uint64_t one = 1;
      (void)retry_eintr([&] { return ::write(stop_fd_.get(), &one, sizeof one); });
      thread_.join();
    }
    if (pcm_) snd_pcm_drop(pcm_.get());
  }

  std::expected<void, std::string> start() override {
    auto failed = [](int err) { return std::unexpected("Failed to start audio unit: " + alsa_text(err)); };
    stop_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop_fd_.get() < 0) return failed(-errno);
    if (int err = snd_pcm_prepare(pcm_.get()); err < 0) return failed(err);
    if (int err = snd_pcm_start(pcm_.get()); err < 0) return failed(err);
    auto thread = spawn_named_thread("vorlith-audio-input", [this] { read_loop(); });
    if (!thread) {
      snd_pcm_drop(pcm_.get());
      return std::unexpected("Failed to start audio unit: " + thread.error().message());
    }
    thread_ = std::move(*thread);
    return {};
  }

 private:
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Waits until the PCM has data or the stream is stopping; false when stopping.
  bool wait_for_data() {
    int count = snd_pcm_poll_descriptors_count(pcm_.get());
    if (count < 0) count = 0;
    fds_.resize(static_cast<std::size_t>(count) + 1);
    if (count > 0) count = snd_pcm_poll_descriptors(pcm_.get(), fds_.data(), static_cast<unsigned>(count));
    if (count < 0) count = 0;
    fds_[static_cast<std::size_t>(count)] = {stop_fd_.get(), POLLIN, 0};
    for (;;) {
      int ready = ::poll(fds_.data(), static_cast<nfds_t>(count) + 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (stopping()) return false;
      if (ready < 0) return true;  // the read that follows reports what went wrong
      unsigned short revents = 0;
      if (snd_pcm_poll_descriptors_revents(pcm_.get(), fds_.data(), static_cast<unsigned>(count), &revents) < 0 ||
          revents != 0)
        return true;
    }
  }

  void read_loop() {
    const std::size_t samples_per_period = static_cast<std::size_t>(period_) * config_.channels;
    std::vector<unsigned char> buffer(samples_per_period * sample_width(config_.format));
    while (!stopping()) {
      snd_pcm_sframes_t got = snd_pcm_readi(pcm_.get(), buffer.data(), period_);
      if (stopping()) return;
      if (got > 0) {
        on_buffer_(buffer.data(), static_cast<std::size_t>(got) * config_.channels);
        continue;
      }
      if (got == 0 || got == -EAGAIN) {
        if (!wait_for_data()) return;
        continue;
      }
      if (got == -EINTR) continue;
      if (got == -EPIPE) {
        on_error_({AudioErrorKind::BufferUnderrunOrOverrun, std::nullopt});
        if (int err = snd_pcm_prepare(pcm_.get()); err < 0) return fail(err);
        if (int err = snd_pcm_start(pcm_.get()); err < 0) return fail(err);
        continue;
      }
      if (got == -ESTRPIPE) {
        on_error_({AudioErrorKind::RouteChanged, std::nullopt});
        int err;
        while ((err = snd_pcm_resume(pcm_.get())) == -EAGAIN) {
          if (stopping()) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (err < 0 && (err = snd_pcm_prepare(pcm_.get())) < 0) return fail(err);
        if (snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PREPARED && (err = snd_pcm_start(pcm_.get())) < 0)
          return fail(err);
        continue;
      }
      return fail(static_cast<int>(got));
    }
  }

  void fail(int err) {
    if (err == -ENODEV || err == -EBADFD) {
      on_error_({AudioErrorKind::DeviceNotAvailable, "Device disconnected"});
    } else {
      on_error_({AudioErrorKind::BackendError, std::nullopt});
    }
  }

  PcmHandle pcm_;
  AudioInputConfig config_;
  snd_pcm_uframes_t period_;
  AudioInputCallback on_buffer_;
  AudioErrorCallback on_error_;
  UniqueFd stop_fd_;
  std::atomic<bool> stopping_{false};
  std::vector<pollfd> fds_;
  ThreadHandle thread_;
};

class AlsaDevice final : public AudioInputDevice {
 public:
  AlsaDevice(PcmHandle pcm, AudioInputConfig config, snd_pcm_uframes_t period)
      : pcm_(std::move(pcm)), config_(config), period_(period) {}

  AudioInputConfig config() const override { return config_; }

  std::expected<std::unique_ptr<AudioInputStream>, AudioStreamError> build_stream(
      AudioInputCallback on_buffer, AudioErrorCallback on_error) override {
    if (config_.channels == 0)
      return std::unexpected(AudioStreamError{AudioErrorKind::InvalidInput, "channel count must be at least 1"});
    if (config_.sample_rate == 0)
      return std::unexpected(AudioStreamError{AudioErrorKind::InvalidInput, "sample rate must be at least 1 Hz"});
    if (!pcm_ || period_ == 0) return std::unexpected(AudioStreamError{AudioErrorKind::InvalidInput, std::nullopt});
    return std::make_unique<AlsaStream>(std::move(pcm_), config_, period_, std::move(on_buffer), std::move(on_error));
  }

 private:
  PcmHandle pcm_;
  AudioInputConfig config_;
  snd_pcm_uframes_t period_;
};

class AlsaInput final : public AudioInput {
 public:
  std::expected<std::unique_ptr<AudioInputDevice>, AudioOpenError> open_default_input() override {
    using Stage = AudioOpenError::Stage;
    snd_pcm_t* raw = nullptr;
    if (int err = snd_pcm_open(&raw, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK); err < 0) {
      // A missing default PCM, or one whose card is gone, is no default input.
      if (err == -ENOENT || err == -ENODEV || err == -EINVAL) return std::unexpected(AudioOpenError{Stage::NoDefaultInput, {}});
      return std::unexpected(AudioOpenError{Stage::BuildStream, open_failure(err).display()});
    }
    PcmHandle pcm(raw);
    auto config_error = [](std::string text) { return std::unexpected(AudioOpenError{Stage::Config, std::move(text)}); };

    snd_pcm_hw_params_t* hw = nullptr;
    if (int err = snd_pcm_hw_params_malloc(&hw); err < 0) return config_error(alsa_text(err));
    std::unique_ptr<snd_pcm_hw_params_t, void (*)(snd_pcm_hw_params_t*)> hw_guard(hw, snd_pcm_hw_params_free);
    if (int err = snd_pcm_hw_params_any(pcm.get(), hw); err < 0) return config_error(alsa_text(err));
    if (int err = snd_pcm_hw_params_set_access(pcm.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED); err < 0)
      return config_error(alsa_text(err));

    AudioInputConfig config;
    snd_pcm_format_t format;
    if (snd_pcm_hw_params_test_format(pcm.get(), hw, SND_PCM_FORMAT_FLOAT_LE) == 0) {
      config.format = SampleFormat::F32;
      format = SND_PCM_FORMAT_FLOAT_LE;
    } else if (snd_pcm_hw_params_test_format(pcm.get(), hw, SND_PCM_FORMAT_S16_LE) == 0) {
      config.format = SampleFormat::I16;
      format = SND_PCM_FORMAT_S16_LE;
    } else {
      return config_error("Sample format is not supported; supported formats are F32 and I16");
    }
    if (int err = snd_pcm_hw_params_set_format(pcm.get(), hw, format); err < 0) return config_error(alsa_text(err));

    unsigned channels = 0;
    if (int err = snd_pcm_hw_params_set_channels_first(pcm.get(), hw, &channels); err < 0)
      return config_error(alsa_text(err));

    unsigned rate_min = 0, rate_max = 0;
    int dir = 0;
    if (int err = snd_pcm_hw_params_get_rate_min(hw, &rate_min, &dir); err < 0) return config_error(alsa_text(err));
    if (int err = snd_pcm_hw_params_get_rate_max(hw, &rate_max, &dir); err < 0) return config_error(alsa_text(err));
    unsigned rate = rate_min == rate_max ? rate_min : kPreferredRate;
    if (int err = snd_pcm_hw_params_set_rate_near(pcm.get(), hw, &rate, nullptr); err < 0)
      return config_error(alsa_text(err));

    if (int err = snd_pcm_hw_params(pcm.get(), hw); err < 0) return config_error(alsa_text(err));
    snd_pcm_uframes_t period = 0;
    if (int err = snd_pcm_hw_params_get_period_size(hw, &period, &dir); err < 0) return config_error(alsa_text(err));

    config.sample_rate = rate;
    config.channels = static_cast<std::uint16_t>(channels > 0xffff ? 0xffff : channels);
    return std::make_unique<AlsaDevice>(std::move(pcm), config, period);
  }
};

}  // namespace

std::shared_ptr<AudioInput> alsa_audio_input() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { snd_lib_error_set_handler(&silent_alsa_errors); });
  return std::make_shared<AlsaInput>();
}

}  // namespace vorlith_platform
