// Two steps of a validation, each beside what the system does bare, in
// alternating rounds after a warm-up, medians kept:
// - publish_validation_artifact of a 4 MiB patch beside writing the same
//   bytes to a new file, fsync, renameat2 without replacement and an fsync
//   of the directory (target within 1.1x);
// - prepare_validation_environment of an npm and cargo plan beside the same
//   path resolutions, getpwuid_r and the attempt cache's directory
//   creations (target within 1.5x).
// Prints one JSON line per pair, and the time of the patch's digest, which
// publication computes and the bare side does not.
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_validator/artifact.hpp"
#include "vorlith_validator/dependencies.hpp"
#include "vorlith_validator/toolchain.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlith_validator;

constexpr int kPublishRounds = 61;
constexpr int kPrepareRounds = 201;

using bench_support::fail;

void publish_pair(const std::string& base) {
  const std::string patch(kMaxArtifactBytes, 'p');
  const auto sha = vorlith_core::sha256_hex(patch);
  const std::string root = base + "/validation-artifacts";
  int ours_round = 0, bare_round = 0;
  auto ours = [&] {
    const auto directory = root + "/r/ours-" + std::to_string(ours_round++);
    fs::create_directories(directory);
    return bench_support::timed_ms([&] {
      auto published = publish_validation_artifact(root, directory + "/1-" + sha + ".patch", sha, patch);
      if (!published) fail(published.error());
    });
  };
  auto bare = [&] {
    const auto directory = root + "/r/bare-" + std::to_string(bare_round++);
    fs::create_directories(directory);
    return bench_support::timed_ms([&] {
      const auto temporary = directory + "/.tmpXXXXXX";
      const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) fail("open");
      for (std::size_t done = 0; done < patch.size();) {
        const ssize_t n = ::write(fd, patch.data() + done, patch.size() - done);
        if (n <= 0) fail("write");
        done += static_cast<std::size_t>(n);
      }
      if (::fsync(fd) != 0) fail("fsync");
      ::close(fd);
      const auto target = directory + "/1-" + sha + ".patch";
      if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) fail("rename");
      const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0 || ::fsync(dir) != 0) fail("directory fsync");
      ::close(dir);
    });
  };
  const auto sides = bench_support::alternate(kPublishRounds, ours, bare, 1);
  bench_support::report_us("publish_validation_artifact 4 MiB", "write+fsync+renameat2+directory fsync", sides, 1.1);
  // The part of the difference the bare side cannot have: the digest that
  // publication checks before it writes anything.
  std::vector<double> hashing;
  for (int i = 0; i < kPublishRounds; ++i)
    hashing.push_back(bench_support::timed_ms([&] {
      if (vorlith_core::sha256_hex(patch) != sha) fail("digest");
    }));
  bench_support::report_untargeted("sha256 of the 4 MiB patch", bench_support::median(hashing) * 1000, "us");
}

void prepare_pair(const std::string& base) {
  const std::string data = base + "/data";
  fs::create_directories(base + "/checkout");
  fs::create_directories(base + "/source");
  const std::vector<ValidationCheck> checks{{"unit", "npm", {"test"}, 60000}, {"build", "cargo", {"build"}, 60000}};
  const auto search = ToolchainSearch::from_environment();
  auto home = real_account_home();
  if (!home) fail(home.error());
  // What preparation resolves, listed once: every candidate's prefix, bin
  // directory and root, each PATH entry, and the programs looked for.
  std::vector<std::string> paths;
  for (const auto& prefix : search.trusted_prefixes) {
    paths.insert(paths.end(), {prefix, prefix + "/bin", prefix + "/bin/cargo", prefix + "/bin/node", prefix + "/bin/npm"});
  }
  paths.insert(paths.end(), {*home + "/.cargo", *home + "/.cargo/bin", *home + "/.volta", *home + "/.local/share/pnpm",
                             *home + "/.nvm/versions/node", *home + "/.asdf/installs/nodejs",
                             *home + "/.local/share/mise/installs/node", base + "/checkout", base + "/source"});
  for (const auto& entry : search.path_entries) paths.push_back(entry);

  std::int64_t ours_attempt = 0, bare_attempt = 0;
  auto ours = [&] {
    const ValidationEnvironmentJob job{"r", "ours", ++ours_attempt, base + "/source"};
    return bench_support::timed_ms([&] {
      auto request = prepare_validation_environment(data, job, checks, base + "/checkout", base + "/checkout",
                                                    base + "/source", nullptr, std::chrono::seconds(60), search);
      if (!request) fail(request.error());
    });
  };
  auto bare = [&] {
    const auto attempt = data + "/validation-cache/r/bare/attempt-" + std::to_string(++bare_attempt);
    return bench_support::timed_ms([&] {
      struct passwd entry{};
      struct passwd* found = nullptr;
      char buffer[4096];
      if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) fail("getpwuid_r");
      char resolved[PATH_MAX];
      struct stat st{};
      for (const auto& path : paths)
        if (::realpath(path.c_str(), resolved) != nullptr) ::stat(resolved, &st);
      std::error_code ec;
      for (const auto* kind : {"/cargo", "/npm", "/pnpm"}) fs::create_directories(attempt + kind, ec);
    });
  };
  const auto sides = bench_support::alternate(kPrepareRounds, ours, bare, 3);
  bench_support::report_us("prepare_validation_environment npm+cargo", "realpath+stat+getpwuid_r+mkdir", sides, 1.5);
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-validation-environment");
  publish_pair(scratch.base.string());
  prepare_pair(scratch.base.string());
  return 0;
}
