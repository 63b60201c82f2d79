// envd_run_command receiving 64 MiB of standard output in 64 KiB messages
// from the loopback TLS fake envd, beside its floor: the same request sent
// bare through one HTTP client, the body read chunk by chunk and each
// message's base64 text decoded, nothing more. The command adds the message
// reassembly, the JSON of each message, the UTF-8 check of the output and
// its run time. Prints one JSON line with the medians and their ratio;
// exits 1 when the command takes more than 1.3 times its floor.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "vorlith_cloud_sandbox/cloud_pty.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_http/client.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/fake_cloud.hpp"

namespace {

namespace pty = vorlith_cloud_sandbox::cloud_pty;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::FakeCloud;

constexpr int kRounds = 11;
constexpr double kTarget = 1.3;
// Must stay a multiple of the message size, since the loop below adds whole messages: 64 MiB in 64
// KiB pieces makes 1024 of them.
constexpr std::size_t kOutputBytes = 64 * 1024 * 1024;
constexpr std::size_t kMessageBytes = 64 * 1024;
constexpr std::size_t kSendPiece = 1024 * 1024;

using bench_support::fail;

// Frames a payload as the Connect protocol does: one flag byte, the length in four bytes with the
// highest first, then the payload. A payload of 300 bytes has the length bytes 0, 0, 1, 44.
std::string envelope(std::uint8_t flags, const std::string& payload) {
  std::string out(1, static_cast<char>(flags));
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out += payload;
  return out;
}

}  // namespace

int main() {
  bench_support::ScratchDir dir("vorlith-bench-cloud-envd-command");
  // The certificate authority is given this directory, so it is made first.
  std::filesystem::create_directories(dir.base / "ca");
  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy;
  vorlith_testkit::http::TestCertificateAuthority ca(dir.base / "ca");
  FakeCloud fake(ca, {"127.0.0.1", "*.sandbox.test"});
  vorlith_http::test_seams::set_ca_file(ca.ca_file());
  // The port is known only once the fake exists, so the redirection follows its construction and
  // comes before the client's first request.
  vorlith_http::test_seams::set_connect_to("sandbox.test", "127.0.0.1", fake.port());
  vorlith_cloud_session::test_seams::set_deployment(
      {"https://api.cloud.test", "https://relay.cloud.test", "sandbox.test"});

  // Printable output, as a build log would be.
  std::vector<std::string> encoded;
  std::string body;
  {
    std::mt19937 random(11);
    std::string piece(kMessageBytes, 'x');
    // Base64 turns 3 bytes into 4. The 64 bytes added per message cover the frame header, the JSON
    // around the text and the base64 padding, so the body grows without a reallocation.
    body.reserve(kOutputBytes / 3 * 4 + kOutputBytes / kMessageBytes * 64);
    for (std::size_t sent = 0; sent < kOutputBytes; sent += kMessageBytes) {
      // The codes run from 32 to 125, space to "}", so each character is one byte of valid UTF-8
      // and a cut between messages never splits one.
      for (auto& c : piece) c = static_cast<char>(' ' + random() % 94);
      // The encoded text is kept apart from the body, so that the bare side can decode it without
      // parsing JSON.
      encoded.push_back(vorlith_core::base64::encode(piece));
      body += envelope(0, nlohmann::json{{"event", {{"data", {{"stdout", encoded.back()}}}}}}.dump());
    }
    // The process's exit is an ordinary message; the one after it, with flag 2, is Connect's end
    // of stream.
    body += envelope(0, R"({"event":{"end":{"exitCode":0,"exited":true}}})");
    body += envelope(2, "{}");
  }
  // The handler holds `body` by reference and ignores the request, so both sides receive the same
  // bytes. The body must not change from here on.
  fake.route("POST", "/process.Process/Start", [&body](Exchange& exchange) {
    exchange.start_stream(200, "application/connect+json");
    // The 1 MiB pieces do not line up with the messages, which are about 87 KB each, so a message
    // can be split between two chunks. `substr` shortens the last piece.
    for (std::size_t at = 0; at < body.size(); at += kSendPiece) exchange.send_chunk(body.substr(at, kSendPiece));
    exchange.end_stream();
  });

  vorlith_http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(15);
  // Both sides use this one client, so its options and any connection it keeps are the same for
  // each.
  auto client = vorlith_http::Client::build(options);
  if (!client) fail(client.error());
  pty::PtyLease lease;
  lease.agent_session_id = "sid-bench";
  lease.sandbox_id = "sbx-bench";
  lease.envd_access_token = "bench-token";

  auto ours = [&] {
    return bench_support::timed_ms([&] {
      // Each run has its own context, driven by this thread. `run()` must come before `get()`:
      // nothing else would advance the coroutine, and the wait would never end.
      boost::asio::io_context context(1);
      auto done = boost::asio::co_spawn(
          context, pty::envd_run_command(*client, lease, "make all", std::chrono::seconds(120)),
          boost::asio::use_future);
      context.run();
      auto out = done.get();
      if (!out) fail(out.error());
      if (out->stdout_text.size() != kOutputBytes) fail("short output");
    });
  };

  // The request is prepared once, outside the timing, with the same command text as the other
  // side.
  const std::string request_body = *pty::connect_json_frame(pty::command_start_message("make all"));
  std::vector<vorlith_http::Header> headers;
  for (auto& [name, value] : pty::envd_headers(lease, pty::EnvdCall::Stream)) headers.push_back({name, value});
  const std::string url = pty::envd_base_url(lease) + "/process.Process/Start";
  auto bare = [&] {
    return bench_support::timed_ms([&] {
      auto response = client->post(vorlith_http::Request{url, headers, request_body}, nullptr);
      if (!response) fail(response.error().message);
      std::size_t received = 0;
      while (true) {
        auto chunk = response->next_chunk();
        if (!chunk) fail(chunk.error().message);
        // The outer value carries a read error, the inner one a chunk; an empty inner value is the
        // end of the body.
        if (!*chunk) break;
        received += (*chunk)->size();
      }
      if (received != body.size()) fail("short body");
      std::string output;
      // Decoding starts from the kept texts and not from the received chunks, which were only
      // counted. This leaves reassembly and JSON out of the floor.
      for (const auto& text : encoded) {
        auto bytes = vorlith_core::base64::decode(text);
        if (!bytes) fail("bad base64");
        output += *bytes;
      }
      if (output.size() != kOutputBytes) fail("short output");
    });
  };

  const auto timed = bench_support::alternate(kRounds, ours, bare);
  const double ratio = timed.baseline > 0 ? timed.ours / timed.baseline : 0;
  bench_support::report_ratio_ms("cloud_envd_command", "the same request sent bare, its body read and decoded", timed,
                                 kTarget);
  vorlith_http::test_seams::clear_connect_to();
  vorlith_http::test_seams::set_ca_file("");
  return ratio <= kTarget ? 0 : 1;
}
