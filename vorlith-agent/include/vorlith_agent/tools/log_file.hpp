#pragma once
// The end of the host's log file, for the front end's log view.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vorlith_agent::tools {

inline constexpr std::uint32_t kDefaultLogLines = 200;

// The last `lines` lines (200 when absent) of logs/vorlith.log below the
// process data root, else of the first *.log the logs directory lists,
// joined by line feeds; "No log file found" when there is none. Fails with
// the data root's error, or "Failed to read log: {}".
std::expected<std::string, std::string> read_log_file(std::optional<std::uint32_t> lines);

}  // namespace vorlith_agent::tools
