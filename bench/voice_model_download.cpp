// A speech-model download from a loopback HTTPS repository into the models
// directory (the generated test model, about 2.4 MB, as a fixed-length
// body: the download checks the file is a model before it keeps it), beside a bare libcurl easy
// transfer that writes the same file and renames it into place (target:
// within 1.2x). Also the rate of progress events the download emits, counted by a
// sink that formats nothing further, and the rate at which they come through
// this tree's host as frames on its standard output (voice_download_model,
// read until its ready event). Medians of alternating rounds; one JSON line
// per measurement.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "vorlith_host_client/host_client.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/http_server.hpp"
#include "vorlith_testkit/test_ca.hpp"
#include "vorlith_testkit/whisper_test_model.hpp"
#include "vorlith_voice/model_download.hpp"

namespace {

namespace md = vorlith_voice::model_download;
constexpr int kRounds = 9;

using bench_support::fail;

class CountingSink final : public vorlith_core::EventSink {
 public:
  void emit(std::string_view name, const std::optional<std::string>& payload) override {
    if (name == "voice-model-progress") {
      ++progress;
    } else if (name == "voice-model-error") {
      fail(payload.value_or("error"));
    }
  }
  std::atomic<std::size_t> progress{0};
};

std::size_t write_to_fd(char* data, std::size_t size, std::size_t count, void* fd) {
  std::size_t length = size * count;
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(*static_cast<int*>(fd), data + done, length - done);
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  return length;
}

// Trusts the test CA on top of the system's store, as the download does
// through the client's seam, so both sides pay for the same store.
CURLcode add_test_ca(CURL*, void* ssl_ctx, void* path) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  return X509_STORE_load_file(store, static_cast<const std::string*>(path)->c_str()) == 1 ? CURLE_OK
                                                                                         : CURLE_SSL_CACERT_BADFILE;
}

void bare_download(const std::string& url, const std::string& ca_file, const std::filesystem::path& dir) {
  const auto temporary = dir / "bare.download";
  const auto final_path = dir / "bare.bin";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail("bare open");
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_test_ca);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &ca_file);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_to_fd);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fd);
  CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  ::close(fd);
  if (code != CURLE_OK) fail(curl_easy_strerror(code));
  if (::rename(temporary.c_str(), final_path.c_str()) != 0) fail("bare rename");
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-model-download");
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy;
  vorlith_testkit::http::TestCertificateAuthority ca(scratch.base);
  const std::string body = vorlith_testkit::whisper_test_model_bytes();
  vorlith_testkit::http::LoopbackServer repository(
      [&](vorlith_testkit::http::Exchange& exchange) { exchange.respond(200, "application/octet-stream", body); },
      "127.0.0.1", ca.issue({"127.0.0.1"}));
  vorlith_http::test_seams::set_ca_file(ca.ca_file());
  md::test_seams::set_base_url(repository.origin() + "/models/");
  const auto models = scratch.base / "voice-models";
  std::filesystem::create_directories(models);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::vector<double> rates;
  auto run = bench_support::alternate(
      kRounds,
      [&] {
        auto sink = std::make_shared<CountingSink>();
        const double ms = bench_support::timed_ms([&] { md::download_voice_model({"tiny", models, sink}); });
        if (std::filesystem::file_size(models / "ggml-tiny.bin") != body.size()) fail("short model file");
        rates.push_back(static_cast<double>(sink->progress.load()) / (ms / 1000));
        return ms;
      },
      [&] {
        return bench_support::timed_ms(
            [&] { bare_download(repository.origin() + "/models/ggml-tiny.bin", ca.ca_file(), models); });
      });
  // The same download through the host: its events as the front end reads
  // them, from the request until the ready event.
  vorlith_host_client::ClientOptions options;
  options.binary = VORLITH_HOST_BINARY;
  options.stderr_mode = vorlith_host_client::StderrMode::Discard;
  options.env["VORLITH_TEST_VOICE_MODEL_BASE_URL"] = repository.origin() + "/models/";
  options.env["VORLITH_TEST_VOICE_MODEL_CA_FILE"] = ca.ca_file();
  auto started = vorlith_host_client::HostClient::start(options);
  if (!started) fail("cannot start the host");
  vorlith_host_client::HostClient host = std::move(*started);
  const auto profile = scratch.base / "profile";
  auto shaken = host.call("handshake", {{"protocolVersion", 3},
                                        {"appVersion", "bench"},
                                        {"profileKind", "primary"},
                                        {"profileId", "electron-primary-v1"},
                                        {"dataRoot", profile.string()}});
  if (!shaken || !shaken->value("ok", false)) fail("handshake failed");
  std::vector<double> host_rates;
  std::vector<double> host_ms;
  for (int round = 0; round < kRounds; ++round) {
    std::size_t progress = 0;
    const double ms = bench_support::timed_ms([&] {
      if (!host.send_request("backend_invoke", {{"command", "voice_download_model"}, {"args", {{"name", "tiny"}}}}))
        fail("request not sent");
      for (;;) {
        auto payload = host.read_payload(std::chrono::seconds(120));
        if (!payload) fail("no ready event from the host");
        if (payload->find("\"voice-model-progress\"") != std::string_view::npos) ++progress;
        else if (payload->find("\"voice-model-ready\"") != std::string_view::npos) break;
        else if (payload->find("\"voice-model-error\"") != std::string_view::npos) fail(std::string(*payload));
      }
    });
    host_rates.push_back(static_cast<double>(progress) / (ms / 1000));
    host_ms.push_back(ms);
  }
  host.stop();

  bench_support::report_ratio_ms(
      "voice_model_download", "bare", run, 1.2,
      bench_support::field("body_bytes", static_cast<double>(body.size()), "%.0f") +
          bench_support::field("progress_events_per_s", bench_support::median(rates), "%.0f") +
          bench_support::field("host_download_ms", bench_support::median(host_ms), "%.1f") +
          bench_support::field("host_progress_frames_per_s", bench_support::median(host_rates), "%.0f"));
  return 0;
}
