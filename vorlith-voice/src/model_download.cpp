#include "vorlith_build/seams.hpp"
#include "vorlith_voice/model_download.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/io.hpp"
#include "platform/thread.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/sync.hpp"
#include "vorlith_http/client.hpp"
#include "vorlith_voice/model_check.hpp"
#include "vorlith_voice/transcription.hpp"

#ifndef VORLITH_VOICE_MODEL_BASE_URL
#error "VORLITH_VOICE_MODEL_BASE_URL must be defined by the build"
#endif

namespace vorlith_voice::model_download {
namespace {

// A server that sends fewer bytes than this within the window has stalled;
// one that keeps moving may take as long as it needs.
constexpr std::size_t kStallBytes = 1024;
constexpr std::chrono::milliseconds kStallWindow{60000};

std::string errno_text(int error) { return vorlith_platform::describe_os_error(std::error_code(error, std::system_category())); }

#ifdef VORLITH_TEST_SEAMS
vorlith_core::PoisonMutex<std::string> base_url_override;
std::atomic<std::int64_t> stall_window_ms{0};
std::atomic<std::size_t> exit_after_bytes{0};
std::atomic<int> exit_status{0};
#endif

std::chrono::milliseconds stall_window() {
#ifdef VORLITH_TEST_SEAMS
  if (auto ms = stall_window_ms.load(); ms > 0) return std::chrono::milliseconds(ms);
#endif
  return kStallWindow;
}

// The final paths being downloaded in this process: a second download of
// one would truncate and interleave the first one's temporary file. Never
// destroyed: a download's detached thread can still be leaving it while the
// process exits.
vorlith_core::PoisonMutex<std::set<std::filesystem::path>>& in_flight() {
  static auto* paths = new vorlith_core::PoisonMutex<std::set<std::filesystem::path>>();
  return *paths;
}

class InFlight {
 public:
  explicit InFlight(std::filesystem::path path) : path_(std::move(path)) {
    auto paths = in_flight().lock();
    owned_ = paths->insert(path_).second;
  }
  ~InFlight() {
    if (owned_) in_flight().lock()->erase(path_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  bool owned() const { return owned_; }

 private:
  std::filesystem::path path_;
  bool owned_ = false;
};

class Reporter {
 public:
  explicit Reporter(const VoiceModelDownloadJob& job) : job_(job) {}

  void progress(std::uint64_t done, std::optional<std::uint64_t> total) const {
    nlohmann::json payload{{"model", job_.model}, {"done", done}, {"total", nullptr}};
    if (total) payload["total"] = *total;
    emit("voice-model-progress", payload);
  }
  void ready(const std::filesystem::path& path) const {
    emit("voice-model-ready", nlohmann::json{{"model", job_.model}, {"path", path.native()}});
  }
  void error(std::string text) const {
    emit("voice-model-error", nlohmann::json{{"model", job_.model}, {"error", std::move(text)}});
  }

 private:
  void emit(std::string_view name, const nlohmann::json& payload) const {
    // Bytes of a path that are not UTF-8 become U+FFFD here rather than
    // losing the event.
    job_.events->emit(name, vorlith_core::json::dump_compact(payload));
  }
  const VoiceModelDownloadJob& job_;
};

vorlith_http::ClientOptions download_options() {
  vorlith_http::ClientOptions options;
  options.total_timeout = std::nullopt;
  options.stall_limit = vorlith_http::ClientOptions::StallLimit{kStallBytes, stall_window()};
  options.max_redirects = 10;
  options.proxy_in_variable_order = true;
  options.accept_gzip = true;
  options.fail_on_error_status = true;
  return options;
}

void download(const VoiceModelDownloadJob& job, const Reporter& report) {
  const std::filesystem::path final_path = transcription::voice_model_path(job.models_dir, job.model);
  const std::filesystem::path temporary = voice_model_temporary_path(job.models_dir, job.model);

  std::error_code ec;
  std::filesystem::create_directories(job.models_dir, ec);
  if (ec) return report.error("mkdir models/: " + vorlith_platform::describe_os_error(ec));

  auto client = vorlith_http::Client::build(download_options());
  if (!client) return report.error("download request: " + client.error());
  auto response = client->get(vorlith_http::Request{voice_model_download_url(job.model), {}, {}}, nullptr);
  if (!response) return report.error("download request: " + response.error().message);
  const std::optional<std::uint64_t> total = response->gzip() ? std::nullopt : response->content_length();

  vorlith_platform::UniqueFd file(vorlith_platform::retry_eintr(
      [&] { return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
  if (!file) return report.error("create tmp file: " + errno_text(errno));

  std::uint64_t done = 0;
  while (true) {
    auto piece = response->next_chunk();
    if (!piece) return report.error("read body: " + piece.error().message);
    if (!*piece) break;
    if (std::error_code error = vorlith_platform::write_all(file.get(), **piece)) {
      return report.error("write tmp: " + vorlith_platform::describe_os_error(error));
    }
    done += (*piece)->size();
#ifdef VORLITH_TEST_SEAMS
    // Every thread ends at once, as in a crash: exit_group runs no exit
    // hook (a sanitizer's thread-leak check) the way _exit does.
    if (auto after = exit_after_bytes.load(); after > 0 && done >= after)
      ::syscall(SYS_exit_group, exit_status.load());
#endif
    report.progress(done, total);
  }
  // A failed close may have lost written bytes: the file is not the model.
  if (::close(file.release()) != 0 && errno != EINTR) return report.error("write tmp: " + errno_text(errno));
  // A model that arrived damaged or cut short stays in the temporary file:
  // only a file that passes the loader's own check replaces the model.
  if (auto checked = model_check::check_whisper_model_file(temporary); !checked)
    return report.error("check model: " + checked.error());
  if (::rename(temporary.c_str(), final_path.c_str()) != 0) return report.error("rename: " + errno_text(errno));
  report.ready(final_path);
}

}  // namespace

std::string voice_model_base_url() {
#ifdef VORLITH_TEST_SEAMS
  if (auto url = *base_url_override.lock(); !url.empty()) return url;
#endif
  return VORLITH_VOICE_MODEL_BASE_URL;
}

std::string voice_model_download_url(std::string_view name) {
  return fmt::format("{}ggml-{}.bin", voice_model_base_url(), name);
}

std::filesystem::path voice_model_temporary_path(const std::filesystem::path& dir, std::string_view name) {
  return std::filesystem::path(transcription::voice_model_path(dir, name)).replace_extension("download");
}

void download_voice_model(const VoiceModelDownloadJob& job) {
  Reporter report(job);
  if (!transcription::is_whisper_model_name(job.model)) {
    return report.error(transcription::unknown_whisper_model_text(job.model));
  }
  InFlight claim(transcription::voice_model_path(job.models_dir, job.model));
  if (!claim.owned()) return;
  download(job, report);
}

std::expected<void, std::string> start_voice_model_download(VoiceModelDownloadJob job) {
  // A NUL cannot be part of a thread's name, and no model is called so.
  if (job.model.find('\0') != std::string::npos) {
    Reporter(job).error(transcription::unknown_whisper_model_text(job.model));
    return {};
  }
  std::string name = "vorlith-voice-model-" + job.model;
  auto thread = vorlith_platform::spawn_named_thread(
      std::move(name), [job = std::move(job)] { download_voice_model(job); });
  if (!thread) return std::unexpected("start voice model download: " + vorlith_platform::describe_os_error(thread.error()));
  // Detached: the thread ends after its last event.
  return {};
}

#ifdef VORLITH_TEST_SEAMS
void test_seams::set_base_url(std::string url) { *base_url_override.lock() = std::move(url); }
void test_seams::set_stall_window(std::chrono::milliseconds window) { stall_window_ms = window.count(); }
void test_seams::exit_after_body_bytes(std::size_t bytes, int status) {
  exit_status = status;
  exit_after_bytes = bytes;
}
#endif

}  // namespace vorlith_voice::model_download
