#pragma once
// A real Git repository made once per test program: a base commit and a
// branch commit on top of it, whose OIDs, patch and changed files the
// validation and review tests seed their snapshots with.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vorlith_testkit/temp_dir.hpp"

namespace supervisor_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// What a git command in `repo` wrote to its standard output.
inline std::string git(const fs::path& repo, const std::string& args) {
  const fs::path out = repo.parent_path() / "git-output";
  const std::string command = "git -C '" + repo.string() + "' " + args + " > '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(out);
}

inline std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A base commit and a branch commit on top of it that edits a text file,
// adds one in a directory and changes a binary file.
struct Branch {
  std::string base_oid;
  std::string snapshot_oid;
  std::string patch;
  std::vector<std::string> changed_files;

  static const Branch& get() {
    static const Branch branch = make();
    return branch;
  }

 private:
  static Branch make() {
    static vorlith_testkit::TempDir dir{"vorlith-validation-branch"};
    const fs::path repo = dir.path() / "repo";
    fs::create_directories(repo);
    git(repo, "init -q -b main");
    git(repo, "config user.name Tester");
    git(repo, "config user.email tester@example.com");
    write_file(repo / "README", "hello\n");
    write_file(repo / "data.bin", std::string("\x00\x01\x02\xFF", 4));
    git(repo, "add -A");
    git(repo, "commit -q -m base");
    write_file(repo / "README", "hello, branch\n");
    write_file(repo / "src" / "main.c", "int main(void) { return 0; }\n");
    write_file(repo / "data.bin", std::string("\x00\x01\x03\xFE\x00", 5));
    git(repo, "add -A");
    git(repo, "commit -q -m branch");
    Branch b;
    b.base_oid = trimmed(git(repo, "rev-parse HEAD~1"));
    b.snapshot_oid = trimmed(git(repo, "rev-parse HEAD"));
    b.patch = git(repo, "diff --binary HEAD~1 HEAD");
    std::istringstream names(git(repo, "diff --name-only HEAD~1 HEAD"));
    for (std::string line; std::getline(names, line);) b.changed_files.push_back(line);
    return b;
  }
};

}  // namespace supervisor_test
