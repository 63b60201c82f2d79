#include "testkit/host_process.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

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

// The entry a host hands its service so that the service need not hash
// the executable again.
constexpr const char* kDigestVariable = "VORLITH_NATIVE_EXECUTABLE_DIGEST";

// A file's identity as a host writes it in that entry.
std::string identity_of(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// "identity:digest" of the file open on `fd`; none when it cannot be read
// or changed while it was.
std::optional<std::string> digest_entry(int fd) {
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> chunk(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) return std::nullopt;
  struct stat after {};
  if (::fstat(fd, &after) != 0 || identity_of(after) != identity_of(before)) return std::nullopt;
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return identity_of(before) + ":" + hex;
}

// The built host hashes its own executable to know its build, and this
// build's executable is large enough for that to be most of a host's start.
// The digest is handed on the way a host hands it to its service: with the
// file's identity, which a host checks against its own image, so an entry
// for any other or changed file is read as none and the host hashes itself.
// It is kept beside the binary for the next test program and made again
// once the binary changes.
std::optional<std::string> host_digest_entry(const std::string& binary) {
  static std::mutex mutex;
  static std::optional<std::string> known;
  std::lock_guard lock(mutex);
  struct stat st {};
  if (::stat(binary.c_str(), &st) != 0) return std::nullopt;
  const std::string prefix = identity_of(st) + ":";
  if (known && known->starts_with(prefix)) return known;
  const std::string kept = binary + ".digest";
  std::string line;
  if (std::ifstream in(kept); in && std::getline(in, line) && line.starts_with(prefix) &&
                                line.size() == prefix.size() + 64) {
    known = line;
    return known;
  }
  const int fd = ::open(binary.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto entry = digest_entry(fd);
  ::close(fd);
  if (!entry || !entry->starts_with(prefix)) return std::nullopt;
  known = entry;
  // Written whole under another name first: programs started together
  // read either no file or a complete one.
  const std::string partial = kept + "." + std::to_string(::getpid());
  if (std::ofstream out(partial); out << *entry << '\n') {
    out.close();
    std::error_code ignored;
    std::filesystem::rename(partial, kept, ignored);
  }
  std::error_code ignored;
  std::filesystem::remove(partial, ignored);
  return known;
}

}  // namespace

HostOptions host_options() {
  HostOptions o;
  o.binary = VORLITH_HOST_BINARY;
  o.env["HOME"] = private_home();
  if (auto entry = host_digest_entry(o.binary)) o.env[kDigestVariable] = *entry;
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
