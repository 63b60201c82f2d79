/*
 * Runs a prepared grep command over a list of literal paths and splits its NUL-separated listing
 * into names. The search for CR bytes is the same run with a fixed pattern.
 */
#include "paths_matching.hpp"

namespace vorlith_git::detail {

std::expected<std::vector<std::string>, std::string> paths_matching(GitCommand command,
                                                                    std::span<const std::string> paths,
                                                                    std::span<const std::string_view> pattern_args,
                                                                    std::string_view failure,
                                                                    const GitSupervision* supervision) {
  // With nothing after "--", git grep would search everything instead of nothing.
  if (paths.empty()) return std::vector<std::string>{};
  // Each path at most once, each with its separator, twice over for any
  // quoting git might do.
  std::size_t cap = 0;
  // For "a" and "dir/b" this is 2 + 6 = 8, doubled to 16 bytes.
  for (const auto& path : paths) cap += path.size() + 1;
  cap *= 2;
  // Paths are names, never patterns; submodules are not the checkout's.
  command.set_env("GIT_LITERAL_PATHSPECS", "1");
  // -l prints a name once however many lines match, and -z ends it with a NUL, so a newline in a
  // name does no harm.
  command.arg("--full-name").arg("--no-recurse-submodules").arg("-l").arg("-z");
  command.args_from(pattern_args);
  // Keeps a path that starts with a dash from being read as an option.
  command.arg("--");
  for (const auto& path : paths) command.arg(path);
  auto run = run_supervised(command, cap, std::nullopt, supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  // 1: no path matched.
  if (run->status != 0 && run->status != 1) return std::unexpected(std::string(failure));
  std::vector<std::string> found;
  std::string_view rest(run->out);
  while (!rest.empty()) {
    auto end = rest.find('\0');
    // Without a closing NUL, end is npos and substr takes the whole rest, so a last unterminated
    // name is still kept.
    found.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return found;
}

std::expected<std::vector<std::string>, std::string> paths_holding_cr(GitCommand command,
                                                                      std::span<const std::string> paths,
                                                                      std::string_view failure,
                                                                      const GitSupervision* supervision) {
  // -F makes the CR a plain byte to find, not a regular expression.
  const std::string_view pattern[] = {"-F", "-e", "\r"};
  return paths_matching(std::move(command), paths, pattern, failure, supervision);
}

}  // namespace vorlith_git::detail
