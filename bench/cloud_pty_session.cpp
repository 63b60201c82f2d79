// A cloud terminal's session against the loopback TLS fake envd, beside its
// floors, in alternating rounds.
//
// Keystrokes: bursts of 8 keys typed back to back into a streaming session;
// each key's latency runs from its send on the command channel to the
// arrival at the fake of the SendInput that holds it. Beside it, one bare
// envd_send_input per key through a client built with the same options,
// timed from the call to its arrival. p50 and p99 of all keys of each side.
// A third side is the floor of sending one SendInput at a time: each burst
// sent bare as its first key alone, then the other seven in one POST, each
// key timed from the burst's start.
//
// Output: a `yes`-like stream of 8 KiB frames (16 MiB) from the attach
// process's Start stream to "pty.output" frames written to /dev/null, timed
// from the moment the fake starts sending until the session has emitted the
// exit. Beside it, the same body read bare through envd_pty_start and the
// same number of frames, built beforehand, written to /dev/null.
//
// Prints one JSON line per measurement; exits 1 when a ratio passes its
// target (1.5 for keystrokes, 1.3 for output).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "vorlith_cloud_sandbox/cloud_pty.hpp"
#include "vorlith_cloud_sandbox/pty_session.hpp"
#include "vorlith_cloud_sandbox/sandbox_registry.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_http/client.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/fake_cloud.hpp"

namespace {

namespace asio = boost::asio;
namespace pty = vorlith_cloud_sandbox::cloud_pty;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using vorlith_terminal::CloudPtyCommand;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::FakeCloud;

constexpr int kKeyRounds = 11;
constexpr int kBursts = 20;
constexpr int kBurstKeys = 8;
constexpr int kOutputRounds = 31;
constexpr std::size_t kFrameBytes = 8192;
constexpr std::size_t kFrames = 2048;  // 16 MiB
constexpr double kKeyTarget = 1.5;
constexpr double kOutputTarget = 1.3;
constexpr std::uint32_t kPid = 7;

using bench_support::fail;

std::string envelope(std::string_view payload) {
  std::string out(1, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out += payload;
  return out;
}
std::string event_message(const json& event) { return envelope(json{{"event", event}}.dump()); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

double ms_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// envd: the attach stream sends its start and then either holds (the
// keystroke session) or waits for `go` and sends the whole output body;
// SendInput arrivals are recorded with their time.
class BenchEnvd {
 public:
  std::string output_body;  // data frames and the end, sent after `go`
  std::atomic<bool> hold_streams{true};

  void start(Exchange& exchange) {
    auto body = json::parse(exchange.request().body.substr(5));
    exchange.start_stream(200, "application/connect+json");
    if (!body.contains("pty")) {
      exchange.send_chunk(event_message({{"start", {{"pid", 90}}}}) +
                          event_message({{"end", {{"exitCode", 0}, {"exited", true}}}}));
      exchange.end_stream();
      return;
    }
    exchange.send_chunk(event_message({{"start", {{"pid", kPid}}}}));
    std::unique_lock lock(mutex_);
    if (hold_streams) {
      changed_.wait(lock, [&] { return released_; });
      return;
    }
    at_gate_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return go_; });
    go_ = false;
    lock.unlock();
    constexpr std::size_t kPiece = 256 * 1024;
    for (std::size_t at = 0; at < output_body.size(); at += kPiece)
      exchange.send_chunk(output_body.substr(at, kPiece));
    exchange.end_stream();
  }

  void input(Exchange& exchange) {
    const auto arrived = Clock::now();
    auto body = json::parse(exchange.request().body);
    auto bytes = vorlith_core::base64::decode(body.at("input").at("pty").get<std::string>());
    {
      std::lock_guard lock(mutex_);
      received_ += bytes ? bytes->size() : 0;
      arrivals_.push_back({arrived, received_});
      changed_.notify_all();
    }
    exchange.respond(200, "application/json", "{}");
  }

  // Waits until the attach stream is at its gate, then opens it; the time
  // it was opened.
  Clock::time_point open_gate() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return at_gate_; });
    at_gate_ = false;
    go_ = true;
    changed_.notify_all();
    return Clock::now();
  }

  void reset_inputs() {
    std::lock_guard lock(mutex_);
    received_ = 0;
    arrivals_.clear();
  }
  // Waits until `bytes` bytes have arrived in all; the arrival of the
  // request holding each byte.
  std::vector<Clock::time_point> wait_inputs(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return received_ >= bytes; }))
      fail("keystrokes did not arrive");
    std::vector<Clock::time_point> out;
    for (const auto& a : arrivals_)
      while (out.size() < a.total) out.push_back(a.at);
    return out;
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  struct Arrival {
    Clock::time_point at;
    std::size_t total;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t received_ = 0;
  std::vector<Arrival> arrivals_;
  bool released_ = false, at_gate_ = false, go_ = false;
};

// The front end's side of a terminal: each output event becomes the
// "pty.output" frame the host writes, written to /dev/null.
class FrameSink final : public vorlith_core::EventSink {
 public:
  explicit FrameSink(int fd) : fd_(fd) {}
  void emit(std::string_view name, const std::optional<std::string>& payload) override {
    if (name == "pty-exit-t1") {
      exited.set_value();
      return;
    }
    if (name != "pty-output-t1") return;
    std::string frame = R"({"stream":"pty:t1","kind":"pty.output","payload":{"data":")";
    frame += payload.value_or("");
    frame += "\",\"encoding\":\"base64\"}}\n";
    if (::write(fd_, frame.data(), frame.size()) < 0) fail("frame write failed");
    ++frames;
  }
  std::promise<void> exited;
  std::size_t frames = 0;

 private:
  int fd_;
};

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-cloud-pty-session");
  std::filesystem::create_directories(dir.base / "ca");
  std::filesystem::create_directories(dir.base / "project");
  const auto project = std::filesystem::canonical(dir.base / "project");
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy;
  vorlith_testkit::http::TestCertificateAuthority ca(dir.base / "ca");
  FakeCloud fake(ca, {"127.0.0.1", "api.cloud.test", "*.sandbox.test"});
  vorlith_http::test_seams::set_ca_file(ca.ca_file());
  vorlith_http::test_seams::set_connect_to("sandbox.test", "127.0.0.1", fake.port());
  vorlith_http::test_seams::set_connect_to("cloud.test", "127.0.0.1", fake.port());
  vorlith_cloud_session::test_seams::set_deployment(
      {"https://api.cloud.test", "https://relay.cloud.test", "sandbox.test"});
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) fail("cannot open /dev/null");

  BenchEnvd envd;
  fake.route("POST", "/process.Process/Start", [&envd](Exchange& e) { envd.start(e); });
  fake.route("POST", "/process.Process/SendInput", [&envd](Exchange& e) { envd.input(e); });
  for (const char* call : {"Update", "SendSignal"})
    fake.route("POST", std::string("/process.Process/") + call,
               [](Exchange& e) { e.respond(200, "application/json", "{}"); });
  fake.reply("POST", "/v1/agent-sessions/sid-bench/pty-lease", 200,
             R"({"sandboxId":"sbx-bench","envdAccessToken":"bench-token","domain":""})");

  pty::PtyLease lease;
  lease.agent_session_id = "sid-bench";
  lease.sandbox_id = "sbx-bench";
  lease.envd_access_token = "bench-token";
  // The record as a terminal left it: synced, with a fresh lease, so a
  // session attaches at once.
  auto seed = [&] {
    auto record = pty::project_cloud_sandbox(project);
    if (!record) fail(record.error());
    auto fields = (*record)->try_lock();
    if (!fields) fail("record busy");
    lease.obtained_at = Clock::now();
    (*fields)->lease = lease;
    (*fields)->synced = true;
    (*fields)->status = "connected";
  };

  asio::io_context io(2);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  struct Running {
    std::shared_ptr<vorlith_terminal::CloudPtyCells> cells = std::make_shared<vorlith_terminal::CloudPtyCells>();
    std::shared_ptr<vorlith_terminal::CloudCommandChannel> commands =
        std::make_shared<vorlith_terminal::CloudCommandChannel>();
    std::shared_ptr<FrameSink> sink;
    std::future<void> done;
  };
  auto start_session = [&](int fd) {
    seed();
    auto run = std::make_shared<Running>();
    run->cells->cols = 100;
    run->cells->rows = 30;
    run->sink = std::make_shared<FrameSink>(fd);
    vorlith_terminal::CloudPtyTask task{.tile_id = "t1",
                                        .cwd = project.string(),
                                        .remote_session_key = "bench",
                                        .agent_type = std::nullopt,
                                        .cloud_base_url = std::string("https://api.cloud.test"),
                                        .access_token = std::string("cloud-key"),
                                        .auth_mode = std::nullopt,
                                        .cells = run->cells,
                                        .commands = run->commands,
                                        .sink = run->sink};
    run->done = asio::co_spawn(asio::make_strand(io), pty::run_cloud_pty_session(std::move(task)), asio::use_future);
    return run;
  };

  vorlith_http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  options.total_timeout.reset();
  auto built = vorlith_http::Client::build(options);
  if (!built) fail("client: " + built.error());
  vorlith_http::Client client = std::move(*built);
  bool ok = true;

  // --------------------------------------------------------------- keystrokes
  {
    auto session = start_session(devnull);
    // The session has its pid once a first key goes through.
    envd.reset_inputs();
    (void)session->commands->send(CloudPtyCommand{CloudPtyCommand::Input{"x"}});
    (void)envd.wait_inputs(1);
    std::vector<double> ours_keys, bare_keys;
    std::vector<double> ours_p50, bare_p50;
    auto typed = [&] {
      std::vector<double> round;
      for (int b = 0; b < kBursts; ++b) {
        envd.reset_inputs();
        std::vector<Clock::time_point> sent;
        for (int k = 0; k < kBurstKeys; ++k) {
          sent.push_back(Clock::now());
          (void)session->commands->send(CloudPtyCommand{CloudPtyCommand::Input{std::string(1, char('a' + k))}});
        }
        auto arrived = envd.wait_inputs(kBurstKeys);
        for (int k = 0; k < kBurstKeys; ++k) round.push_back(ms_since(sent[k], arrived[k]));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the typist's pause
      }
      return round;
    };
    auto bare = [&] {
      std::vector<double> round;
      for (int b = 0; b < kBursts; ++b) {
        for (int k = 0; k < kBurstKeys; ++k) {
          envd.reset_inputs();
          const auto t0 = Clock::now();
          auto sent = asio::co_spawn(io, pty::envd_send_input(client, lease, kPid, std::string(1, char('a' + k))),
                                     asio::use_future)
                          .get();
          if (!sent) fail("bare SendInput: " + sent.error());
          round.push_back(ms_since(t0, envd.wait_inputs(1).at(0)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return round;
    };
    // The floor of the one-SendInput-in-flight rule, bare: a burst typed at
    // once goes out as its first key alone and then the rest in one POST.
    auto bare_batched = [&] {
      std::vector<double> round;
      for (int b = 0; b < kBursts; ++b) {
        envd.reset_inputs();
        const auto t0 = Clock::now();
        std::string rest;
        for (int k = 1; k < kBurstKeys; ++k) rest.push_back(char('a' + k));
        for (std::string bytes : {std::string("a"), rest}) {
          auto sent = asio::co_spawn(io, pty::envd_send_input(client, lease, kPid, std::move(bytes)), asio::use_future)
                          .get();
          if (!sent) fail("bare SendInput: " + sent.error());
        }
        for (auto at : envd.wait_inputs(kBurstKeys)) round.push_back(ms_since(t0, at));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return round;
    };
    std::vector<double> batched_keys;
    (void)typed(), (void)bare(), (void)bare_batched();
    for (int i = 0; i < kKeyRounds; ++i) {
      // Each round starts one side further along.
      for (int k = 0; k < 3; ++k) {
        switch ((i + k) % 3) {
          case 0: {
            auto a = typed();
            ours_p50.push_back(percentile(a, 0.5));
            ours_keys.insert(ours_keys.end(), a.begin(), a.end());
            break;
          }
          case 1: {
            auto b = bare();
            bare_p50.push_back(percentile(b, 0.5));
            bare_keys.insert(bare_keys.end(), b.begin(), b.end());
            break;
          }
          default: {
            auto c = bare_batched();
            batched_keys.insert(batched_keys.end(), c.begin(), c.end());
          }
        }
      }
    }
    for (auto [name, p] : {std::pair{"p50", 0.5}, std::pair{"p99", 0.99}}) {
      const double ours = percentile(ours_keys, p), floor = percentile(bare_keys, p);
      const double batched = percentile(batched_keys, p);
      const double ratio = floor > 0 ? ours / floor : 0;
      bench_support::report_ratio_ms(
          std::string("cloud_pty_keystroke_to_send_input_") + name, "bare_post", {ours, floor}, kKeyTarget,
          bench_support::field("bare_one_in_flight_ms", batched, "%.4f") +
              bench_support::field("ratio_to_one_in_flight", batched > 0 ? ours / batched : 0, "%.2f") +
              bench_support::field("keys", static_cast<double>(ours_keys.size()), "%.0f"));
      if (ratio > kKeyTarget) ok = false;
    }
    // The rounds' own p50s, shown beside the judged percentiles above.
    bench_support::report_untargeted("cloud_pty_keystroke_round_p50_median", bench_support::median(ours_p50), "ms",
                                     "bare_post", bench_support::median(bare_p50));
    session->cells->stop = true;
    (void)session->commands->send(CloudPtyCommand{CloudPtyCommand::Detach{}});
    envd.release();
    if (session->done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) fail("session did not end");
  }

  // ------------------------------------------------------------------- output
  envd.hold_streams = false;
  const std::string frame_bytes = [] {
    std::string yes;
    while (yes.size() < kFrameBytes) yes += "y\n";
    return yes;
  }();
  const std::string frame_base64 = vorlith_core::base64::encode(frame_bytes);
  for (std::size_t i = 0; i < kFrames; ++i) envd.output_body += event_message({{"data", {{"pty", frame_base64}}}});
  envd.output_body += event_message({{"end", {{"exitCode", 0}, {"exited", true}}}});
  std::vector<std::string> prebuilt(kFrames);
  for (auto& frame : prebuilt)
    frame = R"({"stream":"pty:t1","kind":"pty.output","payload":{"data":")" + frame_base64 +
            "\",\"encoding\":\"base64\"}}\n";

  auto session_output = [&] {
    auto session = start_session(devnull);
    const auto t0 = envd.open_gate();
    if (session->sink->exited.get_future().wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      fail("session output did not end");
    const auto t1 = Clock::now();
    if (session->done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) fail("session did not end");
    if (session->sink->frames != kFrames) fail("session wrote " + std::to_string(session->sink->frames) + " frames");
    return ms_since(t0, t1);
  };
  auto bare_output = [&] {
    json message = pty::cloud_pty_start_message("bench", std::nullopt, pty::CloudAuthMode::Gateway, 100, 30);
    std::promise<Clock::time_point> ended;
    auto reading = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::size_t> {
          auto start_task = pty::envd_pty_start(client, lease, message);
          auto started = co_await std::move(start_task);
          if (!started) fail("bare start: " + started.error());
          std::size_t written = 0;
          while (true) {
            auto next = started->next_events();
            auto events = co_await std::move(next);
            if (events.empty()) break;
            for (auto& event : events) {
              if (std::holds_alternative<pty::EnvdPtyOutput>(event)) {
                const auto& frame = prebuilt[written++ % kFrames];
                if (::write(devnull, frame.data(), frame.size()) < 0) fail("frame write failed");
              } else if (!std::holds_alternative<pty::EnvdPtyStarted>(event)) {
                ended.set_value(Clock::now());
                co_return written;
              }
            }
          }
          fail("bare stream ended without its end");
        },
        asio::use_future);
    const auto t0 = envd.open_gate();
    const auto t1 = ended.get_future().get();
    if (reading.get() != kFrames) fail("bare read a short stream");
    return ms_since(t0, t1);
  };
  const auto output = bench_support::alternate(kOutputRounds, session_output, bare_output);
  const double mib = static_cast<double>(kFrames * kFrameBytes) / (1024.0 * 1024.0);
  const double ratio = output.baseline > 0 ? output.ours / output.baseline : 0;
  bench_support::report_ratio_ms("cloud_pty_output_16MiB_8KiB_frames", "bare_read_with_prebuilt_frames", output,
                                 kOutputTarget,
                                 bench_support::field("MiB_per_s", mib / (output.ours / 1000), "%.1f") +
                                     bench_support::field("bare_MiB_per_s", mib / (output.baseline / 1000), "%.1f"));
  if (ratio > kOutputTarget) ok = false;

  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  ::close(devnull);
  vorlith_http::test_seams::clear_connect_to();
  vorlith_http::test_seams::set_ca_file("");
  return ok ? 0 : 1;
}
