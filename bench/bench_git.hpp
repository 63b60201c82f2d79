#pragma once
// What the benchmarks of the git layer share: a repository of generated
// files committed in a scratch folder, git's one-line answers, a
// supervision that never cancels and the inventory of a tree. Any failure
// ends the benchmark `name` with "<name>: <what>".
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "vorlith_git/frozen_tree.hpp"
#include "vorlith_git/hardened_git.hpp"

namespace bench_support {

// Runs `command` through the shell; anything but success ends the benchmark.
inline void sh_or_fail(const char* name, const std::string& command) {
  if (std::system(command.c_str()) != 0) fail_as(name, "command failed: " + command);
}

// git's one-line answer in `repo`, its line ending removed.
inline std::string git_text(const char* name, const std::string& repo, std::initializer_list<std::string_view> args) {
  auto text = vorlith_git::read_git_text(repo, args);
  if (!text) fail_as(name, text.error());
  return std::move(*text);
}

// A supervision that is never cancelled and has an hour.
inline vorlith_git::GitSupervision supervision(const char* name) {
  auto made = vorlith_git::GitSupervision::start([] { return false; }, std::chrono::hours(1));
  if (!made) fail_as(name, made.error());
  return std::move(*made);
}

// The generated files of a benchmark repository: file i at
// d<i mod dirs>/e<i mod subdirs>/f<i>, every tenth executable; with
// `links`, the file after each 500th's sixth is a link to the one before it.
struct GeneratedTree {
  int files = 0;
  int dirs = 50;
  int subdirs = 7;
  bool links = false;

  std::string path(const std::string& top, int i) const {
    return top + "/d" + std::to_string(i % dirs) + "/e" + std::to_string(i % subdirs) + "/f" + std::to_string(i);
  }
};

// 64 to 4,063 bytes of one letter and a line ending, by the file's number.
inline std::string generated_text(int i) {
  return std::string(64 + (i * 37) % 4000, static_cast<char>('a' + i % 26)) + '\n';
}

// Writes the files of `shape` below `top`, each with `text(i)`.
inline void write_generated_tree(const std::string& top, const GeneratedTree& shape,
                                 const std::function<std::string(int)>& text = generated_text) {
  namespace fs = std::filesystem;
  for (int i = 0; i < shape.files; ++i) {
    const std::string path = shape.path(top, i);
    fs::create_directories(fs::path(path).parent_path());
    if (shape.links && i % 500 == 7) {
      std::string target = "f";  // appended, not "f" + ...: g++ 12 warns falsely on that at -O3
      target += std::to_string(i - 1);
      fs::create_symlink(target, path);
      continue;
    }
    std::ofstream(path) << text(i);
    if (i % 10 == 0) fs::permissions(path, fs::perms(0755));
  }
}

// Everything in the worktree `repo` committed as `message`.
inline void commit_all(const char* name, const std::string& repo, const std::string& message) {
  sh_or_fail(name, "cd '" + repo + "' && git add -A && git -c user.name=B -c user.email=b@example.com commit -q -m '" +
                       message + "'");
}

// A repository on branch main at `repo` holding the files of `shape`, in
// one commit "base".
inline void make_generated_repository(const char* name, const std::string& repo, const GeneratedTree& shape,
                                      const std::function<std::string(int)>& text = generated_text) {
  std::filesystem::create_directories(repo);
  write_generated_tree(repo, shape, text);
  sh_or_fail(name, "git init -q -b main '" + repo + "'");
  commit_all(name, repo, "base");
}

// The entries of `tree`, as a frozen checkout lists them.
inline std::vector<vorlith_git::FrozenTreeEntry> tree_inventory(const char* name, const std::string& repo,
                                                                const std::string& tree) {
  const std::string_view ls_tree[] = {"ls-tree", "-r", "-z", "-l", "--full-tree", tree};
  const int zero[] = {0};
  auto listing = vorlith_git::run_checked(repo, std::nullopt, ls_tree, zero, vorlith_git::kFrozenListingCap);
  if (!listing) fail_as(name, listing.error());
  auto inventory = vorlith_git::parse_frozen_tree(listing->out);
  if (!inventory) fail_as(name, inventory.error());
  return std::move(*inventory);
}

}  // namespace bench_support
