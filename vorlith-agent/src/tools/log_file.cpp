#include "vorlith_agent/tools/log_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"
#include "tools/builtin/text.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/profile/layout.hpp"

namespace vorlith_agent::tools {
namespace {

namespace stdfs = std::filesystem;

bool can_look_up(const stdfs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The first entry the directory lists whose extension is exactly "log".
std::optional<stdfs::path> first_log(const stdfs::path& logs) {
  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(logs.c_str()));
  if (!dir) return std::nullopt;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "log") return logs / name;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> read_log_file(std::optional<std::uint32_t> lines) {
  auto root = vorlith_persistence::profile::process_data_root();
  if (!root) return std::unexpected(root.error());
  const stdfs::path logs = *root / "logs";
  stdfs::path file = logs / "vorlith.log";
  if (!can_look_up(file)) {
    if (auto other = first_log(logs)) file = *other;
  }
  if (!can_look_up(file)) return std::string("No log file found");

  vorlith_platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  auto failed = [](std::string_view why) { return std::unexpected(fmt::format("Failed to read log: {}", why)); };
  if (!fd) return failed(builtin::text::os_error(errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = vorlith_platform::retry_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return failed(builtin::text::os_error(errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (!vorlith_core::utf8::is_valid(bytes)) return failed("stream did not contain valid UTF-8");

  const auto all = builtin::text::split_lines(bytes);
  const std::size_t keep = std::min<std::size_t>(lines.value_or(kDefaultLogLines), all.size());
  std::string out;
  for (std::size_t i = all.size() - keep; i < all.size(); ++i) {
    if (i > all.size() - keep) out += '\n';
    out += all[i];
  }
  return out;
}

}  // namespace vorlith_agent::tools
