// Model downloads from a loopback HTTPS repository whose certificate the
// test makes: progress, ready and error events, the files left behind, the
// proxy and the stall limit.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/thread.hpp"
#include "voice_test_support.hpp"
#include "vorlith_http/test_seams.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/http_server.hpp"
#include "vorlith_testkit/test_ca.hpp"
#include "vorlith_testkit/waits.hpp"
#include "vorlith_testkit/whisper_test_model.hpp"
#include "vorlith_voice/model_download.hpp"

namespace {

namespace fs = std::filesystem;
namespace md = vorlith_voice::model_download;
using namespace std::chrono_literals;
using nlohmann::json;
using voice_test::Event;
using voice_test::RecordingSink;
using vorlith_testkit::http::Exchange;
using vorlith_testkit::http::LoopbackServer;

// Xorshift with a 32-bit state: each step mixes the state by shifts of 13, 17 and 5 and keeps its
// low byte, so one seed gives the same bytes on every run. The seed must not be 0, because every
// step would leave the state at 0 and the result would be all zeros.
std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x & 0xFF);
  }
  return bytes;
}

// A body the download takes for a model: the generated one, with weights
// of its own seed.
std::string model_body(std::uint64_t seed) { return vorlith_testkit::whisper_test_model_bytes({.seed = seed}); }

std::string gzip_of(const std::string& plain) {
  // Zeroed so that zlib finds null allocator pointers and falls back to its own malloc and free.
  z_stream stream{};
  // 15 is the largest window; the added 16 makes zlib write a gzip header and trailer instead of
  // its own, which "Content-Encoding: gzip" needs.
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives room for the worst case, so the single deflate call with Z_FINISH below can
  // end with Z_STREAM_END without a loop that grows the buffer.
  std::string out(deflateBound(&stream, plain.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case; cutting it to total_out keeps zero padding from
  // following the gzip trailer.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A file that is missing or can't be opened reads as an empty string, not as a failure, so the
// tests check fs::exists separately where the difference matters.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates an existing file in place and doesn't create directories, so the parent must exist. A
// failed open goes unreported here.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Only the head is built, so the caller decides how much of the promised length really follows.
// The broken-body cases announce the full size and then send less.
std::string fixed_head(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

// Sends `body` after a fixed-length head in `writes` roughly equal writes.
void send_in_writes(Exchange& exchange, const std::string& body, std::size_t writes) {
  exchange.send(fixed_head(body.size()));
  // Rounded up so that no remainder needs an extra write: 10 bytes in 3 writes give (10 + 2) / 3 =
  // 4, sent as 4, 4 and 2. `writes` must not be 0; an empty body sends the head alone.
  std::size_t step = (body.size() + writes - 1) / writes;
  for (std::size_t at = 0; at < body.size(); at += step) exchange.send(std::string_view(body).substr(at, step));
}

// The progress events end in one ready or error event; checks the shape of
// every progress payload and returns the last event.
struct Outcome {
  std::vector<json> progress;
  // Empty when there were no events or only progress events, so tests assert it before they look
  // inside.
  std::optional<Event> last;
};

Outcome outcome_of(const std::vector<Event>& events) {
  Outcome outcome;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].name == "voice-model-progress") {
      EXPECT_LT(i + 1, events.size()) << "a progress event came last";
      outcome.progress.push_back(json::parse(events[i].payload.value()));
    } else {
      // With progress, progress, ready, the ready event has i = 2 and i + 1 equals the size of 3.
      // A ready or error event with anything behind it fails here, which also catches two closing
      // events.
      EXPECT_EQ(i + 1, events.size()) << "events after " << events[i].name;
      outcome.last = events[i];
    }
  }
  return outcome;
}

// Gives nothing for a ready event or for no closing event, so a test that expects a failure can
// assert on the result before it reads the text.
std::optional<std::string> error_text(const Outcome& outcome) {
  if (!outcome.last || outcome.last->name != "voice-model-error") return std::nullopt;
  return json::parse(outcome.last->payload.value()).at("error").get<std::string>();
}

// SetUp makes a directory and a certificate authority, serve() starts a repository signed by it
// and points the downloads there, and download() runs one to its end and returns the events. The
// CA file, base URL and stall window are set through functions outside the fixture, so TearDown
// has to put them back for the next test. SetUp doesn't create models_: the download makes it, or
// a test that needs files there first.
class ModelDownloadTest : public ::testing::Test {
 protected:
  // Set by the process-ending test alone. Its restarted child inherits the variable and learns
  // from it which directory holds the parent's models.
  static constexpr const char* kParentDirEnv = "VORLITH_TEST_MODEL_DOWNLOAD_PARENT";

  void SetUp() override {
    if (const char* parent = std::getenv(kParentDirEnv)) {
      // A process-ending test's child, started afresh: its own server and
      // authority in a directory inside the parent's, the parent's models.
      dir_ = fs::path(parent) / "child";
      fs::create_directories(dir_);
    } else {
      char pattern[] = "/tmp/vorlith-model-download-XXXXXX";
      // mkdtemp writes the chosen name over the X characters, so `pattern` has to be a writable
      // array and not a pointer to a literal.
      ASSERT_NE(::mkdtemp(pattern), nullptr);
      dir_ = pattern;
    }
    fs::create_directory(dir_ / "ca");
    ca_.emplace(dir_ / "ca");
    // The certificate names the address serve() listens on; with another name the client's host
    // check would refuse the connection.
    identity_ = ca_->issue({"127.0.0.1"});
    vorlith_http::test_seams::set_ca_file(ca_->ca_file());
    const char* parent = std::getenv(kParentDirEnv);
    // In the child this is the parent's path, not one under its own dir_, so the partial file it
    // leaves lands where the parent looks for it.
    models_ = (parent != nullptr ? fs::path(parent) : dir_) / "profile" / "voice-models";
  }
  void TearDown() override {
    vorlith_http::test_seams::set_ca_file("");
    md::test_seams::set_base_url("");
    md::test_seams::set_stall_window(0ms);
    // Takes the models and the authority with it. The process-ending child exits before it gets
    // here, but its directory lies inside the parent's and goes when the parent cleans up.
    fs::remove_all(dir_);
  }

  // The fake repository; downloads started afterwards go to it.
  std::unique_ptr<LoopbackServer> serve(vorlith_testkit::http::Handler handler) {
    auto server = std::make_unique<LoopbackServer>(std::move(handler), "127.0.0.1", identity_);
    // The origin is known only once the server is listening, so the server comes first. Handlers
    // hold references to locals such as `body`, which the tests declare before the server so that
    // they outlive it.
    md::test_seams::set_base_url(server->origin() + "/models/");
    return server;
  }

  // Blocks until the download has ended, so the returned events are the full sequence. models_ is
  // read at the call, which lets a test point it elsewhere between downloads.
  std::vector<Event> download(const std::string& model) {
    auto sink = std::make_shared<RecordingSink>();
    md::download_voice_model({model, models_, sink});
    return sink->events();
  }

  fs::path final_path() const { return models_ / "ggml-tiny.bin"; }
  // Lies beside the final file, so the closing rename stays within one directory. Both paths are
  // worked out from models_ at each call and follow it when a test changes it.
  fs::path temporary_path() const { return models_ / "ggml-tiny.download"; }

  // The JSON type keeps object keys sorted and dump() adds no spaces, so the expected text can be
  // compared byte for byte with the event's payload.
  std::string ready_payload() const {
    return json{{"model", "tiny"}, {"path", final_path().string()}}.dump();
  }

  vorlith_testkit::http::ProxyEnvironmentCleared no_proxy_;
  fs::path dir_;
  fs::path models_;
  // Optional because the authority needs a directory, and that is chosen only in SetUp.
  std::optional<vorlith_testkit::http::TestCertificateAuthority> ca_;
  vorlith_testkit::http::TlsIdentity identity_;
};

TEST_F(ModelDownloadTest, FixedLengthBodyReportsProgressThenReplacesThePresentModelByRename) {
  const std::string body = model_body(7);
  auto server = serve([&](Exchange& exchange) { send_in_writes(exchange, body, 3); });
  // A model already present is downloaded again: the old file stays intact
  // behind a second link, so the new one came by rename.
  fs::create_directories(models_);
  write_file(final_path(), "old model");
  fs::create_hard_link(final_path(), dir_ / "old-link");

  auto outcome = outcome_of(download("tiny"));
  ASSERT_TRUE(outcome.last);
  EXPECT_EQ(outcome.last->name, "voice-model-ready");
  EXPECT_EQ(outcome.last->payload, ready_payload());
  ASSERT_FALSE(outcome.progress.empty());
  // Starting from 0 makes the first progress event report at least one byte, and the strict
  // comparison in the loop rules out repeated or falling counts.
  std::uint64_t previous = 0;
  for (const auto& progress : outcome.progress) {
    // "done" is copied from the event itself, so this line pins everything else: the exact set of
    // keys, the model name and the total. The value of "done" is checked by the lines after it.
    EXPECT_EQ(progress.dump(), json({{"done", progress["done"]}, {"model", "tiny"}, {"total", body.size()}}).dump());
    EXPECT_GT(progress["done"].get<std::uint64_t>(), previous);
    previous = progress["done"].get<std::uint64_t>();
  }
  EXPECT_EQ(previous, body.size());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two whole model files.
  EXPECT_TRUE(read_file(final_path()) == body);
  EXPECT_FALSE(fs::exists(temporary_path()));
  EXPECT_EQ(read_file(dir_ / "old-link"), "old model");

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/models/ggml-tiny.bin");
  // A missing header becomes an empty string, in which the search finds nothing, so the check
  // fails instead of throwing.
  EXPECT_NE(requests[0].header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
}

TEST_F(ModelDownloadTest, TotalIsKnownOnlyForAFixedLengthBodyThatIsNotGzip) {
  const std::string body = model_body(11);
  struct Case {
    std::string name;
    vorlith_testkit::http::Handler handler;
    // Nothing here means that the payload must carry "total": null, not leave the key out.
    std::optional<std::uint64_t> total;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases{
      {"chunked",
       [&](Exchange& exchange) {
         exchange.start_stream(200, "application/octet-stream");
         // The last substr is shortened to what is left, so the body needn't be a multiple of
         // 50000.
         for (std::size_t at = 0; at < body.size(); at += 50000) exchange.send_chunk(body.substr(at, 50000));
         exchange.end_stream();
       },
       std::nullopt,
       {"/models/ggml-tiny.bin"}},
      {"ended by closing",
       [&](Exchange& exchange) {
         // With neither a length nor chunked encoding, only the close of the connection marks the
         // end of the body, so the client can't know a total beforehand.
         exchange.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         exchange.send(body);
       },
       std::nullopt,
       {"/models/ggml-tiny.bin"}},
      // "done" counts the decompressed bytes and the file is the decompressed body.
      {"gzip",
       [&](Exchange& exchange) {
         // A length on this reply could only count compressed bytes, while "done" counts
         // decompressed ones. The total therefore has to be null, or "done" could run past it.
         exchange.respond(200, "application/octet-stream", gzip_of(body), {{"Content-Encoding", "gzip"}});
       },
       std::nullopt,
       {"/models/ggml-tiny.bin"}},
      {"redirected to another path",
       [&](Exchange& exchange) {
         if (exchange.request().target == "/models/ggml-tiny.bin") {
           // The location has no host, so the second request returns to this server. The expected
           // total is that of the second reply's body, not of the empty one here.
           exchange.respond(302, "text/plain", "", {{"Location", "/mirror/tiny"}});
         } else {
           exchange.respond(200, "application/octet-stream", body);
         }
       },
       body.size(),
       {"/models/ggml-tiny.bin", "/mirror/tiny"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, which also moves the base URL, so the targets collected below
    // belong to this case alone.
    auto server = serve(c.handler);
    auto outcome = outcome_of(download("tiny"));
    ASSERT_TRUE(outcome.last);
    EXPECT_EQ(outcome.last->payload, ready_payload());
    ASSERT_FALSE(outcome.progress.empty());
    for (const auto& progress : outcome.progress) {
      EXPECT_EQ(progress["total"], c.total ? json(*c.total) : json(nullptr));
    }
    EXPECT_EQ(outcome.progress.back()["done"], body.size());
    EXPECT_TRUE(read_file(final_path()) == body);
    std::vector<std::string> targets;
    for (const auto& request : server->requests()) targets.push_back(request.target);
    EXPECT_EQ(targets, c.targets);
    // Without this a later case that wrote nothing could still find the right bytes, left by the
    // case before.
    fs::remove(final_path());
  }
}

TEST_F(ModelDownloadTest, FailuresBeforeTheBodyCreateNoTemporaryFile) {
  struct Case {
    std::string name;
    vorlith_testkit::http::Handler handler;
    std::string error;  // the whole text, or its start when it ends in "…"
    std::size_t requests;
  };
  const std::vector<Case> cases{
      {"not found", [](Exchange& exchange) { exchange.respond(404, "text/plain", "no such model"); },
       "download request: HTTP status 404 Not Found", 1},
      {"eleven redirects",
       [](Exchange& exchange) {
         // Each target grows by one "x", so no address repeats and only the redirect limit can end
         // the chain. The first request and ten followed redirects make 11 requests; the eleventh
         // reply is the one refused.
         exchange.respond(302, "text/plain", "", {{"Location", exchange.request().target + "x"}});
       },
       "download request: too many redirects", 11},
      {"silent after the request", [](Exchange& exchange) { exchange.wait_for_close(vorlith_testkit::kLongWait); },
       "download request: transfer stalled: fewer than 1024 bytes arrived in 2000 ms", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Short only where the silence is the case: a loaded machine may take
    // longer than that for a handshake.
    md::test_seams::set_stall_window(c.error.find("stalled") != std::string::npos ? 2000ms : 0ms);
    auto server = serve(c.handler);
    auto events = download("tiny");
    // The error is the only event: with no body there is nothing to report progress on.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "voice-model-error");
    EXPECT_EQ(events[0].payload, json({{"error", c.error}, {"model", "tiny"}}).dump());
    // A failed download isn't tried again, so the 404 and the silent case stay at one request.
    EXPECT_EQ(server->request_count(), c.requests);
    EXPECT_FALSE(fs::exists(temporary_path()));
    EXPECT_FALSE(fs::exists(final_path()));
  }
}

TEST_F(ModelDownloadTest, BrokenBodyKeepsThePartialFileAndTheOldModelUntilTheNextDownload) {
  const std::string body = model_body(13);
  struct Case {
    std::string name;
    vorlith_testkit::http::Handler handler;
    // Only the start is compared, since the rest of a reset's message comes from the transport.
    std::string error_start;
  };
  const std::vector<Case> cases{
      {"reset",
       [&](Exchange& exchange) {
         exchange.send(fixed_head(body.size()));
         // 50000 bytes of a longer promised body, so the client can tell the transfer is
         // incomplete and mustn't take the close for a normal end.
         exchange.send(std::string_view(body).substr(0, 50000));
         exchange.reset();
       },
       "read body: "},
      {"silent after ten bytes",
       [&](Exchange& exchange) {
         exchange.send(fixed_head(body.size()));
         // Ten bytes prove that the body has begun, yet stay under the 1024 the stall limit asks
         // for, so the error names the body and not the request.
         exchange.send(std::string_view(body).substr(0, 10));
         exchange.wait_for_close(vorlith_testkit::kLongWait);
       },
       "read body: transfer stalled: fewer than 1024 bytes arrived in 2000 ms"},
  };
  fs::create_directories(models_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, because the healthy download at the end of the case before has
    // replaced it.
    write_file(final_path(), "old model");
    {
      md::test_seams::set_stall_window(c.error_start.find("stalled") != std::string::npos ? 2000ms : 0ms);
      // Lives in the inner block, so the broken server is gone before the healthy one starts and
      // takes over the base URL.
      auto server = serve(c.handler);
      auto outcome = outcome_of(download("tiny"));
      auto error = error_text(outcome);
      ASSERT_TRUE(error);
      EXPECT_TRUE(error->starts_with(c.error_start)) << *error;
      EXPECT_EQ(read_file(final_path()), "old model");
      ASSERT_TRUE(fs::exists(temporary_path()));
      std::string partial = read_file(temporary_path());
      EXPECT_LT(partial.size(), body.size());
      EXPECT_TRUE(body.starts_with(partial));
      // Progress may be missing when the transfer breaks early. When there is some, its last count
      // must equal the file's size, so no byte is reported that isn't in the file.
      if (!outcome.progress.empty()) {
        EXPECT_EQ(outcome.progress.back()["done"], partial.size());
      }
    }
    md::test_seams::set_stall_window(0ms);
    // This server sends the whole body whatever was asked. Had the download appended to the
    // leftover partial file, the result would be longer than the body and the comparison below
    // would fail.
    auto server = serve([&](Exchange& exchange) { send_in_writes(exchange, body, 2); });
    auto outcome = outcome_of(download("tiny"));
    ASSERT_TRUE(outcome.last);
    EXPECT_EQ(outcome.last->payload, ready_payload());
    EXPECT_TRUE(read_file(final_path()) == body);
    EXPECT_FALSE(fs::exists(temporary_path()));
  }
}

TEST_F(ModelDownloadTest, EachFailingStepIsNamedInItsError) {
  const std::string body = model_body(17);
  // One server serves all the cases, so its request count keeps growing and each case is measured
  // as a difference.
  auto server = serve([&](Exchange& exchange) { exchange.respond(200, "application/octet-stream", body); });
  struct Case {
    std::string name;
    std::string model;
    // Runs just before the download and may change models_, which stays changed for the cases
    // after it. The order of the table therefore matters.
    std::function<void()> prepare;
    std::string error;
    std::size_t requests;  // made by this case
  };
  // dir_ / "file" becomes a regular file in the case that uses this path, so no directory can be
  // made below it.
  const fs::path blocked = dir_ / "file" / "voice-models";
  const std::vector<Case> cases{
      {"name not in the list", "Tiny", [] {},
       "unknown whisper model 'Tiny'; allowed: tiny, tiny.en, base, base.en, small, small.en, medium, medium.en, "
       "large-v3",
       0},
      {"path traversal", "../tiny", [] {},
       "unknown whisper model '../tiny'; allowed: tiny, tiny.en, base, base.en, small, small.en, medium, "
       "medium.en, large-v3",
       0},
      {"models directory under a regular file", "tiny",
       [&] {
         write_file(dir_ / "file", "x");
         models_ = blocked;
       },
       "mkdir models/: Not a directory (os error 20)", 0},
      {"directory at the temporary file", "tiny",
       [&] {
         models_ = dir_ / "tmp-blocked";
         // models_ has to be assigned first, since temporary_path() is built from it. The expected
         // single request shows that the temporary file is opened only after the server has
         // answered.
         fs::create_directories(temporary_path());
       },
       "create tmp file: Is a directory (os error 21)", 1},
      {"non-empty directory at the final file", "tiny",
       [&] {
         models_ = dir_ / "final-blocked";
         // The inner directory keeps the final path from being empty, and the check after the loop
         // uses it to show that the failed rename removed nothing.
         fs::create_directories(final_path() / "inside");
       },
       "rename: Is a directory (os error 21)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // Taken after prepare and right before the download. The unknown names and the failed mkdir
    // must add 0, so those steps come before any connection.
    std::size_t before = server->request_count();
    auto events = download(c.model);
    // Only the rename comes after the body, and so after its progress.
    if (c.error.starts_with("rename")) {
      // At least one progress event and the closing error.
      ASSERT_GE(events.size(), 2u);
      for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].name, "voice-model-progress");
    } else {
      ASSERT_EQ(events.size(), 1u);
    }
    EXPECT_EQ(events.back().name, "voice-model-error");
    EXPECT_EQ(events.back().payload, json({{"error", c.error}, {"model", c.model}}).dump());
    EXPECT_EQ(server->request_count() - before, c.requests);
  }
  // The failed rename leaves the whole body in the temporary file.
  EXPECT_TRUE(read_file(temporary_path()) == body);
  // final_path() still points into "final-blocked" here, because the last case left models_ there.
  EXPECT_TRUE(fs::is_directory(final_path() / "inside"));
}

TEST_F(ModelDownloadTest, ABodyThatIsNoWholeModelNeverReplacesTheModel) {
  const std::string model = model_body(37);
  // Two million bytes pass the size limit of 1000000 that the "too small" case runs into, so this
  // body gets as far as the checks on its content.
  std::string random = pseudo_random_bytes(2'000'000, 41);
  random.replace(0, 4, model.substr(0, 4));  // the magic, then noise
  const struct {
    std::string name;
    std::string body;
    // The "…" entry asks for a comparison of the start only: the format number in that message is
    // read from the noise.
    std::string error;
  } cases[] = {
      {"cut short", model.substr(0, model.size() - 100),
       "check model: the file ends inside the header of tensor 49"},
      {"magic and noise", random, "…"},
      {"too small", model.substr(0, 5000), "check model: the file holds 5000 bytes; a speech model holds more than 1000000"},
  };
  fs::create_directories(models_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(final_path(), "old model");
    auto server = serve([&](Exchange& exchange) { exchange.respond(200, "application/octet-stream", c.body); });
    auto outcome = outcome_of(download("tiny"));
    auto error = error_text(outcome);
    ASSERT_TRUE(error);
    if (c.error == "…") {
      EXPECT_TRUE(error->starts_with("check model: unknown weight format (ftype ")) << *error;
    } else {
      EXPECT_EQ(*error, c.error);
    }
    ASSERT_FALSE(outcome.progress.empty());
    // The count reaches the full size even for a refused body, so the model check runs after the
    // transfer and not during it.
    EXPECT_EQ(outcome.progress.back()["done"], c.body.size());
    // The body stays where it arrived, the model as it was.
    EXPECT_EQ(read_file(final_path()), "old model");
    // The 5000-byte case follows one that left 2000000 bytes here, so equality also shows that an
    // older temporary file is emptied before writing.
    EXPECT_TRUE(read_file(temporary_path()) == c.body);
  }
}

TEST_F(ModelDownloadTest, SecondDownloadOfAModelInFlightStartsNothing) {
  const std::string body = model_body(19);
  // Holds the server's reply back until the test lets go, which keeps the first download in flight
  // for as long as the second call needs.
  std::promise<void> release;
  // Shared, because the handler runs once more for the last download of this test. By then the
  // future is ready and wait() returns at once.
  std::shared_future<void> released = release.get_future().share();
  auto server = serve([&, released](Exchange& exchange) {
    released.wait();
    send_in_writes(exchange, body, 2);
  });
  auto first = std::make_shared<RecordingSink>();
  auto thread = vorlith_platform::spawn_named_thread(
      "first-download", [&] { md::download_voice_model({"tiny", models_, first}); });
  ASSERT_TRUE(thread.has_value());
  // Once the request has arrived the first download is surely under way; calling earlier could let
  // the second one win the race.
  ASSERT_TRUE(server->wait_for_requests(1, vorlith_testkit::kLongWait));

  auto second = std::make_shared<RecordingSink>();
  // Has to return without waiting for the first download: the release comes only after this call,
  // so waiting would hang the test.
  md::download_voice_model({"tiny", models_, second});
  EXPECT_TRUE(second->events().empty());
  release.set_value();
  // Joined before the events are read and before the model is asked for again, so the first
  // download is completely over by then.
  thread->join();

  auto outcome = outcome_of(first->events());
  ASSERT_TRUE(outcome.last);
  EXPECT_EQ(outcome.last->payload, ready_payload());
  EXPECT_EQ(server->request_count(), 1u);
  EXPECT_TRUE(read_file(final_path()) == body);
  // Once it ended, the model can be downloaded again.
  EXPECT_EQ(outcome_of(download("tiny")).last->payload, ready_payload());
}

TEST_F(ModelDownloadTest, ProxyTunnelIsUsedUnlessNoProxyNamesTheHost) {
  const std::string body = model_body(23);
  auto server = serve([&](Exchange& exchange) { exchange.respond(200, "application/octet-stream", body); });
  LoopbackServer tunnel([&](Exchange& exchange) {
    if (exchange.request().method != "CONNECT") return (void)exchange.respond(405, "text/plain", "");
    // Relays to the server's port whatever target was asked for; the target itself is checked
    // below. The tunnel is declared after the server and so is destroyed before it, which keeps
    // this reference valid.
    exchange.relay_tunnel("127.0.0.1", server->port());
  });
  // Upper case HTTPS_PROXY, which the transport alone would not read for
  // every scheme, and a lower-case one further down the order that loses.
  ::setenv("HTTPS_PROXY", tunnel.origin().c_str(), 1);
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  auto through = outcome_of(download("tiny"));
  ASSERT_TRUE(through.last);
  EXPECT_EQ(through.last->payload, ready_payload());
  auto seen = tunnel.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "127.0.0.1:" + std::to_string(server->port()));

  ::setenv("NO_PROXY", "127.0.0.1", 1);
  ::setenv("no_proxy", "other.test", 1);
  // The two spellings name different hosts. Going direct shows that the upper-case one decides,
  // since "other.test" alone would have sent this download through the tunnel.
  auto direct = outcome_of(download("tiny"));
  ASSERT_TRUE(direct.last);
  EXPECT_EQ(direct.last->payload, ready_payload());
  EXPECT_EQ(tunnel.request_count(), 1u);
  // One request came through the tunnel and one directly, while the tunnel's own count stays at 1.
  EXPECT_EQ(server->request_count(), 2u);
}

TEST_F(ModelDownloadTest, ProcessEndingMidBodyLeavesOnlyThePartialFile) {
  // The ending process is started afresh rather than forked: a fork of this
  // threaded test could stop on a lock the server's thread held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test from its start and builds its own body, so the fixed seed is what
  // makes its partial file a beginning of the parent's body.
  const std::string body = model_body(29);
  auto server = serve([&](Exchange& exchange) { send_in_writes(exchange, body, 4); });
  fs::create_directories(models_);
  write_file(final_path(), "old model");
  std::optional<vorlith_testkit::ScopedEnv> parent;
  // Only the parent sets it; in the child it is already there and must go on naming the parent's
  // directory. The variable lasts until the test ends and so covers the child's start.
  if (std::getenv(kParentDirEnv) == nullptr) parent.emplace(kParentDirEnv, dir_.string());
  // The exit hook is set inside the statement and so only in the child. A download that ran to its
  // end would exit with 0 instead of 7 and fail the test.
  EXPECT_EXIT(
      {
        md::test_seams::exit_after_body_bytes(100000, 7);
        md::download_voice_model({"tiny", models_, std::make_shared<RecordingSink>()});
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(read_file(final_path()), "old model");
  ASSERT_TRUE(fs::exists(temporary_path()));
  std::string partial = read_file(temporary_path());
  // The hook fires after 100000 bytes, and those must already be in the file, not in a buffer lost
  // with the process.
  EXPECT_GE(partial.size(), 100000u);
  EXPECT_LT(partial.size(), body.size());
  EXPECT_TRUE(body.starts_with(partial));

  // The parent never set the exit hook, so this download completes and replaces both the partial
  // file and the old model.
  auto outcome = outcome_of(download("tiny"));
  ASSERT_TRUE(outcome.last);
  EXPECT_EQ(outcome.last->payload, ready_payload());
  EXPECT_TRUE(read_file(final_path()) == body);
  EXPECT_FALSE(fs::exists(temporary_path()));
}

// Whether a thread of this process has a name beginning with `prefix` (the
// kernel keeps the first 15 bytes of a name).
bool thread_named(const std::string& prefix) {
  std::error_code error;
  // Threads may end while the directory is read. The error_code forms turn that into the end of
  // the loop, and so into false, where the plain ones would throw.
  for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    // A thread gone since the listing gives no line and is skipped. The prefix the last test
    // passes, "vorlith-voice-m", is exactly 15 characters and so fits into a kept name.
    if (std::getline(comm, name) && name.starts_with(prefix)) return true;
  }
  return false;
}

TEST_F(ModelDownloadTest, StartedDownloadRunsOnItsOwnThread) {
  const std::string body = model_body(31);
  auto server = serve([&](Exchange& exchange) { exchange.respond(200, "application/octet-stream", body); });
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(md::start_voice_model_download({"tiny", models_, sink}).has_value());
  // Waits for either closing event, so a failed download shows up at once in the payload check
  // instead of using up the whole wait.
  ASSERT_TRUE(sink->wait_for([](const RecordingSink& s) {
    return s.count_locked("voice-model-ready") + s.count_locked("voice-model-error") > 0;
  }));
  EXPECT_EQ(sink->events().back().payload, ready_payload());
  // The thread's last event comes before it lets go of its connection: the
  // test ends only once the thread has, or the leak check would find the
  // connection's memory still held.
  EXPECT_TRUE(vorlith_testkit::wait_until([] { return !thread_named("vorlith-voice-m"); }));
}

}  // namespace
