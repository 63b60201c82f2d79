#include "testkit/host_process.hpp"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testkit {
namespace {

// ThreadSanitizer ends a process that raced with this status; the host
// leaves through _exit, so the status (or the report before it) is all
// there is to see.
constexpr int kSanitizerExitStatus = 66;

vorlith_host_client::HostClient start_or_throw(HostOptions options) {
  std::string binary = options.binary;
  auto client = vorlith_host_client::HostClient::start(std::move(options));
  if (!client) throw std::runtime_error("cannot start " + binary + ": " + client.error().message());
  return std::move(*client);
}

// The home of the hosts a test program starts: empty, so the shells of
// their terminals read none of the start-up files of whoever runs the tests.
// Those files can be slow, start processes of their own inside a terminal's
// session, and hold locks that a killed shell leaves taken for the next one.
const std::string& private_home() {
  static const TempDir home;
  return home.path();
}

}  // namespace

HostOptions host_options() {
  HostOptions o;
  o.binary = VORLITH_HOST_BINARY;
  o.env["HOME"] = private_home();
  return o;
}

HostOptions host_options(std::map<std::string, std::string> env) {
  HostOptions o = host_options();
  for (auto& [name, value] : env) o.env[name] = std::move(value);
  return o;
}

HostProcess::HostProcess(HostOptions options) : client_(start_or_throw(std::move(options))) {}

HostProcess::~HostProcess() {
  int status = client_.stop();
  std::string err = client_.stderr_text();
  if (status == kSanitizerExitStatus || err.find("ThreadSanitizer") != std::string::npos)
    ADD_FAILURE() << "the host reported a data race (exit status " << status << "); stderr:\n" << err;
}

void HostProcess::write_raw(std::string_view bytes) {
  if (auto ec = client_.write_raw(bytes)) ADD_FAILURE() << "write to host stdin failed: " << ec.message();
}

void HostProcess::write_frame(std::string_view payload) {
  write_raw(vorlith_host_client::frame(payload));
}

std::string HostProcess::send_request(std::string_view method, const nlohmann::json& params,
                                      std::uint64_t deadline_ms) {
  std::string id = random_uuid();
  write_frame(request_json(id, method, params, deadline_ms));
  return id;
}

nlohmann::json HostProcess::call(std::string_view method, const nlohmann::json& params, std::uint64_t deadline_ms) {
  std::string id = send_request(method, params, deadline_ms);
  auto f = client_.response_for(id, std::chrono::milliseconds(deadline_ms) + kLongWait);
  if (!f) {
    ADD_FAILURE() << "no response to " << method << "; stderr: " << stderr_text();
    return nullptr;
  }
  return f->json;
}

void HostProcess::start_draining_stderr() {
  if (auto ec = client_.start_draining_stderr()) ADD_FAILURE() << "cannot drain host stderr: " << ec.message();
}

void HostProcess::kill(int signal) {
  if (auto ec = client_.kill(signal)) ADD_FAILURE() << "kill(" << signal << ") failed: " << ec.message();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorlith-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testkit
