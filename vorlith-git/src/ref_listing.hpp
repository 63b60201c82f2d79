#pragma once
// Several full ref names read in one git run instead of a symbolic-ref and
// a rev-parse each. The listing answers only the plain cases: a ref held
// directly (not symbolic) and a ref that is absent together with every name
// rev-parse would try in its place. Anything else (a symbolic or broken
// ref, a ref below the name, a look-alike that rev-parse could pick, a
// warning, a failed run) leaves the answer to the two-run reads, so every
// verdict and message stays theirs.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlith_git {

// for-each-ref with one line "<oid> <refname> <symref>" per listed ref;
// the patterns are each ref and the other names rev-parse would read it as
// (refs/<name>, refs/tags/<name>, refs/heads/<name>, refs/remotes/<name>,
// refs/remotes/<name>/HEAD).
inline std::vector<std::string> ref_listing_args(std::span<const std::string_view> refs) {
  std::vector<std::string> args{"for-each-ref", "--format=%(objectname) %(refname) %(symref)"};
  for (auto ref : refs) {
    const std::string name(ref);
    args.push_back(name);
    args.push_back("refs/" + name);
    args.push_back("refs/tags/" + name);
    args.push_back("refs/heads/" + name);
    args.push_back("refs/remotes/" + name);
    args.push_back("refs/remotes/" + name + "/HEAD");
  }
  return args;
}

// What each ref holds (none when absent), in the order asked, or none at
// all when the run's answer is not one of the plain cases.
inline std::optional<std::vector<std::optional<std::string>>> parse_ref_listing(
    int status, std::string_view out, std::string_view err, std::span<const std::string_view> refs) {
  if (status != 0 || !err.empty()) return std::nullopt;
  auto lower_oid = [](std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    for (char c : text)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
  };
  std::vector<std::optional<std::string>> held(refs.size());
  while (!out.empty()) {
    const auto end = out.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = out.substr(0, end);
    out.remove_prefix(end + 1);
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // A symbolic ref names its target in the third field.
    if (second == std::string_view::npos || second + 1 != line.size()) return std::nullopt;
    const std::string_view oid = line.substr(0, first);
    const std::string_view name = line.substr(first + 1, second - first - 1);
    std::size_t index = 0;
    while (index < refs.size() && refs[index] != name) ++index;
    if (index == refs.size() || held[index] || !lower_oid(oid)) return std::nullopt;
    held[index] = std::string(oid);
  }
  return held;
}

}  // namespace vorlith_git
