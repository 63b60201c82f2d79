/*
 * Runs the fake server as a child process and watches it through files in a temporary directory.
 * The constructor writes the script, starts the child with the script and transcript paths in its
 * environment, and returns only once the child has said it is listening. What the server received
 * is learned by rereading the transcript file, which the waiting methods do until their condition
 * holds or time runs out. The end status is kept once known, so stopping, waiting and destruction
 * can follow each other in any order.
 */
#include "vorlith_testkit/fake_app_server.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorlith_testkit {

std::string FakeAppServer::binary() { return VORLITH_FAKE_APP_SERVER_BINARY; }

FakeAppServer::FakeAppServer(const nlohmann::json& script) {
  socket_path_ = dir_ / "server.sock";
  transcript_path_ = dir_ / "transcript.jsonl";
  const std::string script_path = dir_ / "script.json";
  {
    // The inner block closes the stream, so the whole script is on disk before the child is
    // started.
    std::ofstream out(script_path);
    out << script.dump();
  }
  vorlith_platform::ProcessSpec spec;
  spec.program = binary();
  // The first argument is only the name the child sees; the file that runs is spec.program. The
  // server insists on exactly these four arguments.
  spec.argv = {"codex", "app-server", "--listen", "unix://" + socket_path_};
  std::vector<std::string> env;
  for (char** e = ::environ; *e; ++e) env.emplace_back(*e);
  env.push_back("VORLITH_FAKE_APP_SERVER_SCRIPT=" + script_path);
  env.push_back("VORLITH_FAKE_APP_SERVER_TRANSCRIPT=" + transcript_path_);
  spec.env = std::move(env);
  // A test or benchmark that ends without its destructor (a failed check
  // that exits) must not leave the server running.
  spec.group_dies_with_us = true;
  auto child = vorlith_platform::spawn_process(
      spec, {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Pipe, vorlith_platform::Stdio::Inherit});
  if (!child) throw std::runtime_error("fake app-server: " + child.error().message());
  child_ = std::move(*child);
  // It says "listening" once the socket accepts connections.
  std::string line;
  // One deadline covers the whole wait. The time left is worked out anew each round, so output
  // arriving in pieces does not extend it.
  const auto end = std::chrono::steady_clock::now() + kLongWait;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("fake app-server did not start");
    pollfd p{child_.stdout_fd().get(), POLLIN, 0};
    // A timeout and an interrupted poll both go back to the top, where the deadline is checked.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[64];
    // Zero bytes means the pipe was closed, so the child went away before it announced itself.
    ssize_t n = ::read(child_.stdout_fd().get(), buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("fake app-server ended before listening");
    line.append(buf, static_cast<std::size_t>(n));
  }
  if (line != "listening\n") throw std::runtime_error("fake app-server said: " + line);
}

FakeAppServer::~FakeAppServer() {
  // A status already known means the child has been waited for, and its pid must not be signalled
  // again.
  if (!status_ && child_.pid() > 0) (void)stop();
}

std::vector<nlohmann::json> FakeAppServer::transcript() const {
  std::vector<nlohmann::json> lines;
  std::ifstream in(transcript_path_);
  std::string line;
  while (std::getline(in, line)) {
    // A line still being written is left for the next look.
    if (in.eof()) break;
    auto value = nlohmann::json::parse(line, nullptr, false);
    // Reading stops at a line that does not parse instead of skipping it, so the result is a
    // prefix of the transcript without gaps.
    if (value.is_discarded()) break;
    lines.push_back(std::move(value));
  }
  return lines;
}

bool FakeAppServer::wait_for_transcript(const std::function<bool(const std::vector<nlohmann::json>&)>& holds,
                                        std::chrono::milliseconds limit) const {
  return wait_until([&] { return holds(transcript()); }, limit);
}

std::size_t FakeAppServer::transcript_size() const {
  std::ifstream in(transcript_path_, std::ios::binary);
  // Counts newlines, so a line still being written is left out. The last, shorter block fails the
  // read yet has a nonzero gcount, which is why both are tested.
  std::size_t lines = 0;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) lines += std::count(buf, buf + in.gcount(), '\n');
  return lines;
}

bool FakeAppServer::wait_for_transcript_size(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_until([&] { return transcript_size() >= count; }, limit);
}

std::vector<nlohmann::json> FakeAppServer::received_texts() const {
  std::vector<nlohmann::json> texts;
  for (const auto& line : transcript()) {
    if (!line.contains("text")) continue;
    // A text that is not JSON stays in as a discarded value, so the list has one entry for each
    // text received.
    texts.push_back(nlohmann::json::parse(line["text"].get<std::string>(), nullptr, false));
  }
  return texts;
}

int FakeAppServer::stop() {
  if (status_) return *status_;
  child_.kill(SIGTERM);
  status_ = child_.wait();
  return *status_;
}

std::optional<int> FakeAppServer::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  // A wait that runs out leaves the status empty, so it may be tried again or followed by stop.
  status_ = child_.wait_until(std::chrono::steady_clock::now() + limit);
  return status_;
}

}  // namespace vorlith_testkit
