#include "platform/environment.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"

namespace vorlith_platform {
namespace {

struct Withheld {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> values;
};

// Never freed: the process leaves through _exit while threads may still look.
Withheld& withheld() {
  static auto* w = new Withheld();
  return *w;
}

struct Block {
  char* begin;
  char* end;
};

// Where the kernel put the environment at exec ("env_start" and "env_end",
// fields 50 and 51 of /proc/self/stat): what /proc/<pid>/environ reads.
std::optional<Block> initial_block() {
  UniqueFd fd(retry_eintr([] { return ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  char buffer[4096];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    auto n = read_up_to(fd.get(), std::span<char>(buffer + got, sizeof buffer - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  std::string_view line(buffer, got);
  // The command name in parentheses may hold spaces and parentheses itself.
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  std::uintptr_t fields[2] = {0, 0};
  int field = 2;
  while (!rest.empty() && field < 51) {
    auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto word = rest.substr(0, rest.find_first_of(" \n"));
    rest.remove_prefix(word.size());
    ++field;
    if (field == 50 || field == 51) {
      auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), fields[field - 50]);
      if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
    }
  }
  if (field != 51 || fields[0] == 0 || fields[1] <= fields[0]) return std::nullopt;
  return Block{reinterpret_cast<char*>(fields[0]), reinterpret_cast<char*>(fields[1])};
}

bool named(std::string_view entry, std::span<const std::string_view> names) {
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  for (auto name : names)
    if (entry.substr(0, eq) == name) return true;
  return false;
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    if (auto kept = withheld_variable(name)) return kept;
    std::string owned(name);
    const char* value = std::getenv(owned.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

void withhold_variables(std::span<const std::string_view> names) {
  auto& w = withheld();
  {
    std::lock_guard lock(w.mutex);
    for (auto name : names) {
      std::string owned(name);
      if (const char* value = std::getenv(owned.c_str()); value != nullptr && !w.values.contains(name))
        w.values.emplace(owned, value);
      // Every entry of the name leaves the array; the strings stay where they are.
      ::unsetenv(owned.c_str());
    }
  }
  // setenv and putenv put new strings elsewhere; the block keeps what exec
  // wrote, and only its bytes are what other processes see.
  auto block = initial_block();
  if (!block) return;
  for (char* entry = block->begin; entry < block->end;) {
    const std::size_t length = ::strnlen(entry, static_cast<std::size_t>(block->end - entry));
    if (named(std::string_view(entry, length), names)) ::explicit_bzero(entry, length);
    entry += length + 1;
  }
}

std::optional<std::string> withheld_variable(std::string_view name) {
  auto& w = withheld();
  std::lock_guard lock(w.mutex);
  auto it = w.values.find(name);
  if (it == w.values.end()) return std::nullopt;
  return it->second;
}

}  // namespace vorlith_platform
