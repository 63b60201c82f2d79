// Pipelines small requests through the real host binary over pipes and
// reports requests per second and the median round trip, beside the same
// exchange with minimal programs written apart from the project that frame
// bytes back (the floors): one writes each frame as it finds it, one writes
// all the frames of one read at once. The client writes its requests in
// batches of up to 64, as a front end that queues them does. The host is
// measured after a handshake, with its native execution service up.
// Prints one JSON line per program and the ratios against the targets:
// at least the per-frame echo's throughput and half the batching one's.
// A third floor shows what a host_status answer cannot avoid: it reads
// each frame's id and writes, for all the frames of one read at once, an
// answer of the host's own bytes with that id, so the client reads and
// the pipe carries what they carry from the host. Another build of the
// host (`--baseline <binary>`) can be measured in the same rounds.
//
// A second part times single requests one after another on one host, with
// the service up and a terminal open: host_status, a pty_write of one byte
// to a terminal whose shell has become a silent `cat`, and a backend_invoke
// of list_personas, each beside the per-frame echo of the same frame (the
// floor), and prints the median round trip of each.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_host.hpp"
#include "vorlith_host_client/host_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace client = vorlith_host_client;

std::string request(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "123e4567-e89b-42d3-a456-%012d", i);
  return client::frame(std::string("{\"v\":3,\"id\":\"") + id +
                       "\",\"method\":\"host_status\",\"deadlineMs\":1000,\"params\":{}}");
}

// The floors: read what standard input holds and write back each whole
// frame in it, one write per frame or all of them in one write.
int echo_main(bool batched) {
  std::vector<char> buf(1 << 16);
  std::size_t have = 0;
  for (;;) {
    ssize_t r = read(0, buf.data() + have, buf.size() - have);
    if (r <= 0) return 0;
    have += static_cast<std::size_t>(r);
    std::size_t off = 0;
    while (have - off >= 4) {
      auto* b = reinterpret_cast<unsigned char*>(buf.data() + off);
      std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
      if (have - off < 4 + n) break;
      if (!batched && write(1, buf.data() + off, 4 + n) < 0) return 1;
      off += 4 + n;
    }
    if (batched && off > 0 && write(1, buf.data(), off) < 0) return 1;
    std::memmove(buf.data(), buf.data() + off, have - off);
    have -= off;
  }
}

// The answer floor: for each whole frame, the answer `head` + its id +
// `tail`, all the answers of one read in one write. The id is the string
// after the first "id": member name, found by a plain search; nothing else
// of the frame is read.
int answer_main(const std::string& head, const std::string& tail) {
  std::vector<char> buf(1 << 16);
  std::string out;
  std::size_t have = 0;
  constexpr std::string_view kId = "\"id\":\"";
  for (;;) {
    ssize_t r = read(0, buf.data() + have, buf.size() - have);
    if (r <= 0) return 0;
    have += static_cast<std::size_t>(r);
    std::size_t off = 0;
    out.clear();
    while (have - off >= 4) {
      auto* b = reinterpret_cast<unsigned char*>(buf.data() + off);
      std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
      if (have - off < 4 + n) break;
      std::string_view payload(buf.data() + off + 4, n);
      std::string_view id;
      if (auto at = payload.find(kId); at != std::string_view::npos) {
        auto rest = payload.substr(at + kId.size());
        id = rest.substr(0, rest.find('"'));
      }
      const std::size_t length = head.size() + id.size() + tail.size();
      const char prefix[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                              static_cast<char>(length >> 8), static_cast<char>(length)};
      out.append(prefix, 4);
      out += head;
      out += id;
      out += tail;
      off += 4 + n;
    }
    if (!out.empty() && write(1, out.data(), out.size()) < 0) return 1;
    std::memmove(buf.data(), buf.data() + off, have - off);
    have -= off;
  }
}

// The first machine command waits for the service the handshake started.
void wait_for_native_service(client::HostClient& peer) {
  auto up = peer.call("backend_invoke", {{"command", "machine_list_interactions"}, {"args", nlohmann::json::object()}},
                      std::chrono::seconds(30));
  if (!up || !up->value("ok", false))
    bench_support::fail("native execution service did not come up: " + (up ? up->dump() : std::string("no answer")));
}

struct Result {
  double requests_per_second;
  double median_round_trip_us;
  // The host's protocol thread's time on a processor per request, from the
  // kernel's account of it; not known for the floors.
  double protocol_cpu_us = 0;
};

// Nanoseconds the host's protocol thread has run, as the scheduler counts
// them (its sum_exec_runtime, in milliseconds with six decimals); -1 when
// the thread or the count is not found.
double protocol_thread_ns(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "vorlith-host-pr") continue;
    std::ifstream sched(entry.path() / "sched");
    for (std::string line; std::getline(sched, line);) {
      if (!line.starts_with("se.sum_exec_runtime")) continue;
      const auto colon = line.find(':');
      if (colon == std::string::npos) return -1;
      return std::strtod(line.c_str() + colon + 1, nullptr) * 1e6;
    }
    return -1;
  }
  return -1;
}

// A handshake into a fresh profile, so that host_status reaches its
// handler; the floors echo it like any frame.
Result run(const std::string& program, std::vector<std::string> args, int count, int window, bool is_host) {
  bench_support::PipedPeer piped(program, std::move(args), true, is_host);
  client::HostClient& peer = piped.client();
  if (is_host) wait_for_native_service(peer);
  std::vector<std::string> reqs;
  for (int i = 0; i < count; ++i) reqs.push_back(request(i));
  std::vector<Clock::time_point> sent(count);
  std::vector<double> rtt;
  rtt.reserve(count);
  int next = 0, done = 0;
  std::string batch;
  const double cpu_before = is_host ? protocol_thread_ns(peer.pid()) : -1;
  auto start = Clock::now();
  while (done < count) {
    // Refill the window in one write once half of it has been answered.
    if (next < count && next - done <= window / 2) {
      batch.clear();
      auto now = Clock::now();
      while (next < count && next - done < window) {
        sent[next] = now;
        batch += reqs[next];
        ++next;
      }
      if (peer.write_raw(batch)) bench_support::fail("a batch could not be written");
    }
    // Frames already read come out of the client's buffer without a system call.
    if (!peer.read_payload(std::chrono::seconds(30))) bench_support::fail("an answer did not come");
    rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[done]).count());
    ++done;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu_after = is_host ? protocol_thread_ns(peer.pid()) : -1;
  piped.finish();
  std::nth_element(rtt.begin(), rtt.begin() + rtt.size() / 2, rtt.end());
  Result result{count / seconds, rtt[rtt.size() / 2]};
  if (cpu_before >= 0 && cpu_after >= 0) result.protocol_cpu_us = (cpu_after - cpu_before) / 1000.0 / count;
  return result;
}

// ---- single requests, one after another

struct Single {
  const char* name;
  std::string payload;
};

std::vector<Single> singles() {
  return {{"host_status", client::request_json(client::random_uuid(), "host_status", nlohmann::json::object(), 1000)},
          {"pty_write", client::request_json(client::random_uuid(), "pty_write", {{"id", "b1"}, {"data", "x"}}, 1000)},
          {"backend_invoke_list_personas",
           client::request_json(client::random_uuid(), "backend_invoke",
                                {{"command", "list_personas"}, {"args", nlohmann::json::object()}}, 10'000)}};
}

// Median round trip in µs of each single request, `rounds` times each, on
// one program: the host (handshaken, service up, terminal open) or an echo.
std::vector<double> single_medians(const std::string& program, std::vector<std::string> args, bool is_host,
                                   int rounds) {
  bench_support::PipedPeer piped(program, std::move(args), true, is_host);
  client::HostClient& peer = piped.client();
  if (is_host) {
    wait_for_native_service(peer);
    auto created = peer.call("pty_create", {{"id", "b1"}, {"cwd", "/tmp"}, {"cols", 80}, {"rows", 24}});
    if (!created || !created->value("ok", false)) bench_support::fail("pty_create failed");
    auto setup = peer.call("pty_write", {{"id", "b1"}, {"data", "stty -echo; exec cat >/dev/null\n"}});
    if (!setup || !setup->value("ok", false)) bench_support::fail("pty_write failed");
    // The prompt and the setup line drain before anything is timed.
    while (peer.read_frame(std::chrono::milliseconds(500))) {
    }
  }
  std::vector<double> medians;
  for (const auto& single : singles()) {
    const std::string frame = client::frame(single.payload);
    std::vector<double> us;
    us.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      if (peer.write_raw(frame)) bench_support::fail(std::string(single.name) + " could not be written");
      if (is_host) {
        // Events met on the way are not the answer.
        for (;;) {
          auto got = peer.read_frame(std::chrono::seconds(30));
          if (!got) bench_support::fail(std::string(single.name) + " got no answer");
          if (got->is_response()) {
            if (!got->json.value("ok", false))
              bench_support::fail(std::string(single.name) + " failed: " + got->payload);
            break;
          }
        }
      } else if (!peer.read_payload(std::chrono::seconds(30))) {
        bench_support::fail(std::string(single.name) + " got no answer");
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    medians.push_back(us[us.size() / 2]);
  }
  if (is_host) (void)peer.call("pty_kill", {{"id", "b1"}});
  piped.finish();
  return medians;
}

}  // namespace

// The host's answer to request(0), after a handshake with the service up,
// cut around its id: what the answer floor writes for every frame.
std::pair<std::string, std::string> host_answer_around_id(const std::string& host_binary) {
  bench_support::PipedPeer piped(host_binary, {}, true, true);
  client::HostClient& peer = piped.client();
  wait_for_native_service(peer);
  if (peer.write_raw(request(0))) bench_support::fail("host_status could not be written");
  auto answer = peer.read_payload(std::chrono::seconds(30));
  if (!answer) bench_support::fail("host_status got no answer");
  const std::string text(*answer);
  piped.finish();
  char id[40];
  std::snprintf(id, sizeof id, "123e4567-e89b-42d3-a456-%012d", 0);
  const std::string quoted = std::string("\"id\":\"") + id + "\"";
  const auto at = text.find(quoted);
  if (at == std::string::npos || text.find("\"ok\":true") == std::string::npos)
    bench_support::fail("host_status did not succeed: " + text);
  const std::size_t id_at = at + quoted.size() - 1 - std::strlen(id);
  return {text.substr(0, id_at), text.substr(id_at + std::strlen(id))};
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) return echo_main(false);
  if (argc > 1 && std::strcmp(argv[1], "--echo-batched") == 0) return echo_main(true);
  if (argc > 3 && std::strcmp(argv[1], "--answer-batched") == 0) return answer_main(argv[2], argv[3]);
  // Another build of the host may be measured in place of this tree's
  // (--host), and one beside it in the same rounds (--baseline); the single
  // requests can be left out (--pipelined-only).
  std::string host_binary = VORLITH_HOST_BINARY;
  std::optional<std::string> baseline_binary;
  bool pipelined_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc) host_binary = argv[++i];
    else if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) baseline_binary = argv[++i];
    else if (std::strcmp(argv[i], "--pipelined-only") == 0) pipelined_only = true;
    else {
      std::fprintf(stderr, "usage: %s [--host <binary>] [--baseline <binary>] [--pipelined-only]\n", argv[0]);
      return 2;
    }
  }
  const int count = 200'000, window = 64;
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) bench_support::fail("its own path is unreadable");
  self[len] = '\0';
  const auto [answer_head, answer_tail] = host_answer_around_id(host_binary);
  // Rounds alternate between the programs and the median of each is kept,
  // so that a burst of other load on the machine does not decide the
  // comparison.
  const int rounds = 5;
  std::vector<Result> floors, batched_floors, answer_floors, hosts, baselines;
  for (int r = 0; r < rounds; ++r) {
    floors.push_back(run(self, {"--echo"}, count, window, false));
    batched_floors.push_back(run(self, {"--echo-batched"}, count, window, false));
    answer_floors.push_back(run(self, {"--answer-batched", answer_head, answer_tail}, count, window, false));
    hosts.push_back(run(host_binary, {}, count, window, true));
    if (baseline_binary) baselines.push_back(run(*baseline_binary, {}, count, window, true));
  }
  auto median_of = [](std::vector<Result> v) {
    std::sort(v.begin(), v.end(),
              [](const Result& a, const Result& b) { return a.requests_per_second < b.requests_per_second; });
    return v[v.size() / 2];
  };
  Result floor = median_of(floors);
  Result batched_floor = median_of(batched_floors);
  Result answer_floor = median_of(answer_floors);
  Result host = median_of(hosts);
  std::vector<std::pair<const char*, Result>> rows = {{"echo-floor", floor},
                                                      {"echo-batched", batched_floor},
                                                      {"answer-batched", answer_floor},
                                                      {"vorlith-host", host}};
  if (baseline_binary) rows.emplace_back("baseline-host", median_of(baselines));
  // The protocol thread's processor time per request is the median over the
  // rounds: it depends less on the machine's other load than the rates.
  auto median_cpu = [](const std::vector<Result>& v) {
    std::vector<double> us;
    for (const auto& r : v) us.push_back(r.protocol_cpu_us);
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
  };
  rows[3].second.protocol_cpu_us = median_cpu(hosts);
  if (baseline_binary) rows.back().second.protocol_cpu_us = median_cpu(baselines);
  // Each program's own figures; the ratios below are what is judged.
  for (const auto& [program, result] : rows)
    bench_support::print_result(
        {.benchmark = std::string("protocol_roundtrip: ") + program,
         .figure = result.requests_per_second,
         .unit = "requests_per_second",
         .target = bench_support::Target::none(),
         .floor = "",
         .floor_figure = 0,
         .fields = bench_support::field("requests", count, "%.0f") + bench_support::field("window", window, "%.0f") +
                   "\"client\":\"batched\"," +
                   bench_support::field("median_round_trip_us", result.median_round_trip_us, "%.1f") +
                   (result.protocol_cpu_us > 0
                        ? bench_support::field("protocol_thread_cpu_us_per_request", result.protocol_cpu_us, "%.3f")
                        : std::string())});
  double ratio = host.requests_per_second / floor.requests_per_second;
  double batched_ratio = host.requests_per_second / batched_floor.requests_per_second;
  // The answer floor against the batching echo is the most any host could
  // reach: the same I/O, with the answer's bytes in place of the request's.
  bench_support::print_result({.benchmark = "host_vs_floor_throughput",
                               .figure = ratio,
                               .unit = "host / floor requests_per_second",
                               .target = bench_support::Target::at_least(1.0),
                               .floor = "",
                               .floor_figure = 0,
                               .fields = ""});
  bench_support::print_result(
      {.benchmark = "host_vs_batched_echo_throughput",
       .figure = batched_ratio,
       .unit = "host / batched echo requests_per_second",
       .target = bench_support::Target::at_least(0.5),
       .floor = "",
       .floor_figure = 0,
       .fields = bench_support::field("host_vs_answer_floor_throughput",
                                      host.requests_per_second / answer_floor.requests_per_second, "%.2f") +
                 bench_support::field("answer_floor_vs_batched_echo_throughput",
                                      answer_floor.requests_per_second / batched_floor.requests_per_second, "%.2f") +
                 bench_support::field("answer_bytes", static_cast<double>(answer_head.size() + answer_tail.size() + 36),
                                      "%.0f")});
  if (baseline_binary)
    bench_support::print_result({.benchmark = "host_vs_baseline_throughput",
                                 .figure = host.requests_per_second / rows.back().second.requests_per_second,
                                 .unit = "host / baseline requests_per_second",
                                 .target = bench_support::Target::none(),
                                 .floor = "",
                                 .floor_figure = 0,
                                 .fields = ""});
  if (pipelined_only) return 0;

  // Single requests: host and floor alternate, the median of the rounds'
  // medians is kept.
  const int single_rounds = 3, per_round = 3'000;
  std::vector<std::vector<double>> host_singles, echo_singles;
  for (int r = 0; r < single_rounds; ++r) {
    echo_singles.push_back(single_medians(self, {"--echo"}, false, per_round));
    host_singles.push_back(single_medians(host_binary, {}, true, per_round));
  }
  const auto names = singles();
  for (std::size_t k = 0; k < names.size(); ++k) {
    std::vector<double> h, e;
    for (int r = 0; r < single_rounds; ++r) {
      h.push_back(host_singles[r][k]);
      e.push_back(echo_singles[r][k]);
    }
    std::sort(h.begin(), h.end());
    std::sort(e.begin(), e.end());
    const double host_us = h[h.size() / 2], echo_us = e[e.size() / 2];
    // Recorded beside the floor, before and after a change; no bound is set.
    bench_support::print_result({.benchmark = std::string("single: ") + names[k].name,
                                 .figure = host_us,
                                 .unit = "us",
                                 .target = bench_support::Target::none(),
                                 .floor = "echo_floor",
                                 .floor_figure = echo_us,
                                 .fields = bench_support::field("requests", per_round, "%.0f")});
  }
  return 0;
}
