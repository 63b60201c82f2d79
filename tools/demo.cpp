// Plays a short scripted exchange with the host over its standard input and
// output, as the front end would, and prints every frame it gets back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string uuid() {
  static std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t a = rng(), b = rng();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", unsigned(a >> 32), unsigned((a >> 16) & 0xFFFF),
                unsigned(a & 0xFFF), unsigned(0x8000 | ((b >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return buf;
}

bool write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 10'000) <= 0) return false;
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <vorlith-host binary> <demo data root>\n", argv[0]);
    return 2;
  }
  std::string data_root = argv[2];
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    execl(argv[1], argv[1], nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);

  struct Step {
    const char* method;
    nlohmann::json params;
    bool must_succeed = true;
  };
  const std::vector<Step> script = {
      {"host_status", nlohmann::json::object(), false},  // refused: the handshake comes first
      {"handshake",
       {{"protocolVersion", 3},
        {"appVersion", "demo"},
        {"profileKind", "primary"},
        {"profileId", "electron-primary-v1"},
        {"dataRoot", data_root}}},
      {"host_status", nlohmann::json::object()},
      {"persistence_chat_save", {{"state", {{"messages", {{{"role", "user"}, {"text", "hello"}}}}}}}},
      {"persistence_chat_load", nlohmann::json::object()},
      {"prepare_shutdown", nlohmann::json::object()},
  };
  int failures = 0;
  for (const auto& step : script) {
    std::string id = uuid();
    nlohmann::json req = {{"v", 3}, {"id", id}, {"method", step.method}, {"deadlineMs", 10'000}, {"params", step.params}};
    std::string payload = req.dump();
    std::string frame(4, '\0');
    auto n = static_cast<std::uint32_t>(payload.size());
    frame[0] = char(n >> 24), frame[1] = char(n >> 16), frame[2] = char(n >> 8), frame[3] = char(n);
    frame += payload;
    std::printf("-> %s\n", payload.c_str());
    if (!write_all(in[1], frame)) return 1;
    unsigned char len[4];
    if (!read_exact(out[0], reinterpret_cast<char*>(len), 4)) {
      std::printf("<- (no response)\n");
      ++failures;
      break;
    }
    std::uint32_t m = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) | len[3];
    std::string body(m, '\0');
    if (!read_exact(out[0], body.data(), m)) return 1;
    std::printf("<- %s\n", body.c_str());
    auto response = nlohmann::json::parse(body, nullptr, false);
    if (!response.is_object() || response.value("ok", false) != step.must_succeed) ++failures;
  }
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("host exited with status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return failures == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
