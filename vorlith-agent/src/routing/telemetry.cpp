#include "vorlith_agent/routing_telemetry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_agent/background.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/profile/layout.hpp"

namespace vorlith_agent::routing_telemetry {
namespace {

namespace fs = std::filesystem;
namespace log = vorlith_core::log;

std::string os_error(int error) {
  return vorlith_platform::describe_os_error(std::error_code(error, std::system_category()));
}

// Today's UTC date as YYYY-MM-DD; 1970-01-01 before the epoch.
std::string utc_date() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  if (seconds < 0) seconds = 0;
  std::tm parts{};
  if (::gmtime_r(&seconds, &parts) == nullptr) return "1970-01-01";
  return fmt::format("{:04}-{:02}-{:02}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Moves the full file to the first free name of the day. Every name taken
// (or every rename refused, as when another append rotated it first) leaves
// the file where it is.
void rotate(const fs::path& dir, const std::string& path) {
  const std::string date = utc_date();
  for (int i = 0; i < kRotationCandidates; ++i) {
    const fs::path candidate = dir / (i == 0 ? fmt::format("routing-decisions-{}.jsonl", date)
                                             : fmt::format("routing-decisions-{}.{}.jsonl", date, i));
    if (metadata_readable(candidate)) continue;
    if (::rename(path.c_str(), candidate.c_str()) == 0) {
      log::info(kLogTarget, "[routing-telemetry] rotated to {}", candidate.string());
      return;
    }
  }
  log::warn(kLogTarget, "[routing-telemetry] rotation gave up after {} suffix collisions", kRotationCandidates);
}

}  // namespace

std::expected<std::string, std::string> serialize_record(const RoutingDecisionRecord& record) {
  const std::pair<std::string_view, const std::optional<std::string>*> optional_texts[] = {
      {"connection_id", &record.connection_id},
      {"decision_reason", &record.decision_reason},
      {"session_id", &record.session_id},
      {"shadow_compare_to", &record.shadow_compare_to}};
  const std::pair<std::string_view, const std::string*> texts[] = {{"from_tile_id", &record.from_tile_id},
                                                                   {"to_tile_id", &record.to_tile_id},
                                                                   {"source_router_kind", &record.source_router_kind},
                                                                   {"decision_kind", &record.decision_kind}};
  for (const auto& [name, text] : texts)
    if (!vorlith_core::utf8::is_valid(*text)) return std::unexpected(fmt::format("{} is not valid UTF-8", name));
  for (const auto& [name, text] : optional_texts)
    if (*text && !vorlith_core::utf8::is_valid(**text))
      return std::unexpected(fmt::format("{} is not valid UTF-8", name));
  return vorlith_core::record::to_text(record);
}

void record_decision(RoutingDecisionRecord record) { record_decision(std::move(record), nullptr); }

void record_decision(RoutingDecisionRecord record, std::function<void()> after) {
  auto line = serialize_record(record);
  if (!line) {
    log::warn(kLogTarget, "[routing-telemetry] serialize failed: {}", line.error());
    if (after) background::spawn_blocking("routing telemetry", std::move(after));
    return;
  }
  background::spawn_blocking("routing telemetry", [line = std::move(*line), after = std::move(after)] {
    append_record(line);
    if (after) after();
  });
}

void append_record(std::string_view line) {
  // The common case costs one open, one seek and one write: the file is
  // opened where the logs directory must be, and only a failed open goes the
  // long way (the directory made on demand, with its own error texts). The
  // size is the end offset of the open file; a file at the limit is closed,
  // rotated and opened anew.
  auto root = vorlith_persistence::profile::process_data_root();
  if (!root) {
    log::warn(kLogTarget, "[routing-telemetry] append failed: {}", root.error());
    return;
  }
  std::string dir = std::move(root->native());
  dir += "/logs";
  const std::string path = dir + "/" + std::string(kFileName);
  auto open_append = [&] {
    return vorlith_platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  };
  vorlith_platform::UniqueFd fd = open_append();
  if (!fd) {
    if (auto made = vorlith_persistence::profile::logs_dir(); !made) {
      log::warn(kLogTarget, "[routing-telemetry] append failed: {}", made.error());
      return;
    }
    fd = open_append();
  }
  if (fd) {
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size >= 0 && static_cast<std::uint64_t>(size) >= kRotateAtBytes) {
      fd.reset();
      rotate(dir, path);
      fd = open_append();
    }
  }
  if (!fd) {
    log::warn(kLogTarget, "[routing-telemetry] append failed: {}", os_error(errno));
    return;
  }
  // One write for the line and its end, so concurrent appends never
  // interleave inside a line.
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line).push_back('\n');
  if (auto error = vorlith_platform::write_all(fd.get(), buffer))
    log::warn(kLogTarget, "[routing-telemetry] append failed: {}", vorlith_platform::describe_os_error(error));
}

}  // namespace vorlith_agent::routing_telemetry
