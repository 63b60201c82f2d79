/*
 * Runs command-line tools with a time limit and an output cap, reads files whole, and parses the
 * numbers those tools print. Failures come back as values: a kind and a text for a program, a text
 * alone for a file. A program that ran to its end counts as a result even with a non-zero status,
 * so callers must check the status themselves.
 */
#include "jsonl/outside_program.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <array>
#include <charconv>
#include <cstdint>

#include "platform/build_deadline.hpp"
#include "platform/io.hpp"
#include "platform/process.hpp"
#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_core/utf8.hpp"

namespace vorlith_cli_agents::jsonl::detail {

std::expected<ProgramOutput, ProgramFailure> run_outside_program(std::string_view program,
                                                                 const std::vector<std::string>& args) {
  vorlith_platform::ProcessSpec launch;
  launch.program = std::string(program);
  launch.search_path = true;
  launch.argv.reserve(args.size() + 1);
  launch.argv.emplace_back(program);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  vorlith_platform::RunLimits limits;
  limits.timeout = vorlith_platform::build_deadline(kOutsideProgramDeadline, "VORLITH_TEST_OUTSIDE_PROGRAM_MS");
  limits.max_stdout = kOutsideProgramOutputCap;
  limits.max_stderr = kOutsideProgramOutputCap;
  auto run = vorlith_platform::run_process(launch, limits);
  if (!run) return std::unexpected(ProgramFailure{ProgramFailure::Kind::CannotStart,
                                                  vorlith_platform::describe_os_error(run.error())});
  if (run->timed_out) return std::unexpected(ProgramFailure{ProgramFailure::Kind::TimedOut, "timed out"});
  // Cut-off output is refused, since a shortened process or file list would pass for a complete
  // one.
  if (run->out_truncated || run->err_truncated)
    return std::unexpected(ProgramFailure{ProgramFailure::Kind::TooLarge,
                                          fmt::format("output exceeds {} bytes", kOutsideProgramOutputCap)});
  return ProgramOutput{run->status, vorlith_core::utf8::decode_lossy(run->out),
                       vorlith_core::utf8::decode_lossy(run->err)};
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs started while the file is being read.
  vorlith_platform::UniqueFd fd(vorlith_platform::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return std::unexpected(vorlith_platform::describe_os_error({errno, std::generic_category()}));
  std::string bytes;
  std::array<char, 65536> buffer;
  for (;;) {
    auto got = vorlith_platform::read_some(fd.get(), buffer);
    if (!got) return std::unexpected(vorlith_platform::describe_os_error(got.error()));
    // Zero bytes means the end of the file, so an empty file gives an empty string, not an error.
    if (*got == 0) return bytes;
    bytes.append(buffer.data(), *got);
  }
}

// Accepts decimal digits with at most one leading plus: "+42" gives 42, while "", "-1", "12x" and
// "4294967296" are refused. Use out only on true, because "12x" still leaves 12 in it.
bool parse_u32(std::string_view text, std::uint32_t& out) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace vorlith_cli_agents::jsonl::detail
