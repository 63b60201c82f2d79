#pragma once
// tmux, ps and lsof as the transcript locator runs them: by bare name
// through PATH, with this process's environment, bounded in time and output.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vorlith_cli_agents::jsonl::detail {

struct ProgramOutput {
  int status = 0;  // exit code, or -signal
  std::string out;  // decoded, invalid UTF-8 replaced
  std::string err;
};

// Why a program gave no output to judge.
struct ProgramFailure {
  enum class Kind { CannotStart, TimedOut, TooLarge } kind = Kind::CannotStart;
  std::string text;  // the start error, "timed out" or "output exceeds {} bytes"
};

std::expected<ProgramOutput, ProgramFailure> run_outside_program(std::string_view program,
                                                                 const std::vector<std::string>& args);

// The whole file as bytes, or the system error as "... (os error N)".
std::expected<std::string, std::string> read_whole_file(const std::string& path);

// An unsigned 32-bit decimal number with at most one leading "+".
bool parse_u32(std::string_view text, std::uint32_t& out);

}  // namespace vorlith_cli_agents::jsonl::detail
