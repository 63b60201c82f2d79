/*
 * Turns a prepared validation into the command line that runs one check inside a bubblewrap
 * sandbox. choose_validator_tool finds the program; create_validator_placeholder makes an empty
 * directory that validator_sandbox_parameters puts into its unused slots; build_check_command
 * combines both results into arguments. The placeholder has to exist first, because it can end up
 * as the source of a mount. The launcher applies mounts in argument order, a later one lying on
 * top of an earlier one, so the order of the insertions is part of the behaviour.
 */
#include "vorlith_validator/sandbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "platform/io.hpp"
#include "vorlith_git/repository.hpp"

namespace vorlith_validator {

namespace {

// Plain text joining: an absolute `name` does not replace `base`, and an empty `base` gives a path
// from the root, so "" and "x" become "/x".
std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// stat follows links, so a link to a regular file counts. A missing or unreadable path is simply
// false.
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool inside(std::string_view path, std::string_view root) {
  return vorlith_git::path_below(path, root).has_value();
}

// Fills exactly N slots in order. With N = 4 and two roots, slots 0 and 1 hold the roots and slots
// 2 and 3 the placeholder; entries from index N on are not taken.
template <std::size_t N>
std::array<std::string, N> numbered(const std::vector<std::string>& roots, const std::string& placeholder) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = i < roots.size() ? roots[i] : placeholder;
  return out;
}

// The /etc files a toolchain reads: certificates, names of users and
// hosts, the dynamic linker's cache, the time zone, Debian's alternatives.
constexpr std::array<const char*, 11> kEtcPaths{
    "/etc/ssl",          "/etc/ca-certificates", "/etc/alternatives", "/etc/passwd",
    "/etc/group",        "/etc/nsswitch.conf",   "/etc/hosts",        "/etc/localtime",
    "/etc/ld.so.cache",  "/etc/ld.so.conf",      "/etc/ld.so.conf.d"};

// The top-level links of a merged /usr, or directories where /usr is not
// merged.
constexpr std::array<const char*, 6> kSystemTopLevel{"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// `path` and every path its links lead through, each absolute and
// lexically normal; none when a link cannot be read or the chain does not
// end.
std::optional<std::vector<std::string>> link_chain(const std::string& path) {
  // Bounds the walk so that a cycle such as a -> b -> a ends in nullopt. The loop runs 41 times,
  // which lets a path reached through exactly 40 links still be recognised as the end.
  constexpr int kMaxLinks = 40;
  std::vector<std::string> chain{std::filesystem::path(path).lexically_normal().string()};
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    const std::filesystem::path at(chain.back());
    std::error_code error;
    const auto status = std::filesystem::symlink_status(at, error);
    if (error) return std::nullopt;
    if (!std::filesystem::is_symlink(status)) return chain;
    auto target = std::filesystem::read_symlink(at, error);
    if (error) return std::nullopt;
    // A relative target counts from the directory that holds the link: /opt/bin/npm pointing to
    // ../lib/npm.js adds /opt/lib/npm.js.
    chain.push_back((target.is_absolute() ? target : at.parent_path() / target).lexically_normal().string());
  }
  return std::nullopt;
}

// ReadOnly and Writable become bind mounts of the same path inside and outside. Empty becomes a
// tmpfs that hides what was there and is made read-only at the end.
enum class MountKind { ReadOnly, Writable, Empty };

struct Mount {
  std::string path;
  MountKind kind;
};

}  // namespace

// Returns the path to run, which is either the name as found in a search root or its canonical
// target. The canonical target has to lie inside a read or search root in both cases.
std::expected<std::string, std::string> choose_validator_tool(const PreparedValidation& prepared,
                                                              std::string_view program) {
  const bool listed = std::find(kValidatorPrograms.begin(), kValidatorPrograms.end(), program) !=
                      kValidatorPrograms.end();
  // Separators are refused even for a listed name, so joining it to a root cannot name something
  // in another directory.
  if (!listed || program.find('/') != std::string_view::npos || program.find('\\') != std::string_view::npos)
    return std::unexpected(std::string("program is not in the closed validator allowlist"));
  std::optional<std::string> candidate;
  // The first root with a regular file wins. If that candidate fails a later check the call fails;
  // the remaining roots are not tried.
  for (const auto& root : prepared.search_roots) {
    auto path = join(root, program);
    if (is_regular_file(path)) {
      candidate = std::move(path);
      break;
    }
  }
  if (!candidate) return std::unexpected(std::string("allowlisted program not found"));
  auto tool = canonical_file(*candidate, "tool target");
  if (!tool) return std::unexpected(tool.error());
  auto within = [&](std::string_view path) {
    auto in = [&](const std::vector<std::string>& roots) {
      return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) { return inside(path, root); });
    };
    return in(prepared.read_roots) || in(prepared.search_roots);
  };
  if (!within(*tool)) return std::unexpected(std::string("canonical tool target is outside trusted roots"));
  // The check runs the name it was found by: a multi-call program (a
  // toolchain manager's proxy linked as "cargo") decides by the name it was
  // called by what it is. Only where a link on the way passes a place the
  // sandbox does not show does the check run the target itself.
  auto chain = link_chain(*candidate);
  // A chain that could not be followed is treated like one that leaves the visible places: the
  // canonical target is run. /usr is accepted for the steps because build_check_command binds it
  // whole, though it does not make the target itself acceptable above.
  if (!chain || !std::all_of(chain->begin(), chain->end(), [&](const std::string& step) {
        return within(step) || inside(step, "/usr");
      }))
    return std::move(*tool);
  return std::move(*candidate);
}

std::expected<std::string, std::string> create_validator_placeholder(const PreparedValidation& prepared) {
  auto placeholder = join(prepared.runtime_dir, "empty");
  std::error_code error;
  // An existing directory is no error, so this can be called again for the same runtime directory.
  std::filesystem::create_directories(placeholder, error);
  if (error) return std::unexpected(fmt::format("failed to create placeholder: {}", vorlith_platform::describe_os_error(error)));
  return placeholder;
}

// Pairs every parameter with its fixed name, the lists numbered from zero: SEARCH0 to SEARCH3,
// then READ0 and CACHE0 in the same way.
std::vector<std::pair<std::string, std::string>> SandboxParameters::named() const {
  std::vector<std::pair<std::string, std::string>> out{
      {"WORKTREE", worktree}, {"SOURCE", source},       {"RUNTIME", runtime},          {"GIT_DIR", git_dir},
      {"VORLITH", vorlith},   {"REAL_HOME", real_home}, {"REAL_VORLITH", real_vorlith}};
  for (std::size_t i = 0; i < 4; ++i) out.emplace_back(fmt::format("SEARCH{}", i), search[i]);
  for (std::size_t i = 0; i < 4; ++i) out.emplace_back(fmt::format("READ{}", i), read[i]);
  for (std::size_t i = 0; i < 4; ++i) out.emplace_back(fmt::format("CACHE{}", i), cache[i]);
  out.emplace_back("CARGO_REGISTRY", cargo_registry);
  out.emplace_back("CARGO_GIT", cargo_git);
  return out;
}

// `placeholder` should be the directory from create_validator_placeholder. The paths for ".git"
// and ".vorlith" are only composed here and need not exist; build_check_command looks at what is
// there.
SandboxParameters validator_sandbox_parameters(const PreparedValidation& prepared, const std::string& placeholder) {
  SandboxParameters p;
  p.worktree = prepared.worktree_root;
  p.source = prepared.source_root;
  p.runtime = prepared.runtime_dir;
  p.git_dir = join(prepared.worktree_root, ".git");
  p.vorlith = join(prepared.worktree_root, ".vorlith");
  p.real_home = prepared.real_home;
  p.real_vorlith = join(prepared.real_home, ".vorlith");
  p.search = numbered<4>(prepared.search_roots, placeholder);
  p.read = numbered<4>(prepared.read_roots, placeholder);
  p.cache = numbered<4>(prepared.cache_roots, placeholder);
  // Falls back to the placeholder when there is no cache source or the subdirectory is missing,
  // since a plain read-only bind of a missing source makes the launcher fail.
  auto cargo_cache = [&](std::string_view name) {
    if (!prepared.cargo_cache_source) return placeholder;
    auto path = join(*prepared.cargo_cache_source, name);
    return is_directory(path) ? path : placeholder;
  };
  p.cargo_registry = cargo_cache("registry");
  p.cargo_git = cargo_cache("git");
  return p;
}

std::vector<std::string> validator_check_environment(const PreparedValidation& prepared) {
  std::vector<std::string> env;
  env.push_back("HOME=" + join(prepared.runtime_dir, "home"));
  env.push_back("TMPDIR=" + join(prepared.runtime_dir, "tmp"));
  // Search roots come before the system directories, in the same order choose_validator_tool uses:
  // roots /a/bin and /b/bin give /a/bin:/b/bin:/usr/bin:/bin.
  std::string path = "PATH=";
  for (const auto& root : prepared.search_roots) path += root + ":";
  path += "/usr/bin:/bin";
  env.push_back(std::move(path));
  env.push_back("CARGO_TARGET_DIR=" + join(prepared.runtime_dir, "build"));
  // HOME points into the runtime directory, so rustup would look for its toolchains there unless
  // told where they are. The other two settings keep it from trying downloads that the missing
  // network would make fail.
  if (prepared.rustup_home) {
    env.push_back("RUSTUP_HOME=" + *prepared.rustup_home);
    env.push_back("RUSTUP_NO_UPDATE_CHECK=1");
    env.push_back("RUSTUP_AUTO_INSTALL=0");
  }
  if (prepared.developer_dir) env.push_back("DEVELOPER_DIR=" + *prepared.developer_dir);
  if (prepared.cargo_home) {
    env.push_back("CARGO_HOME=" + *prepared.cargo_home);
    env.push_back("CARGO_NET_OFFLINE=true");
  }
  if (prepared.npm_cache) {
    env.push_back("npm_config_cache=" + *prepared.npm_cache);
    env.push_back("npm_config_offline=true");
  }
  if (prepared.pnpm_store) env.push_back("pnpm_config_store_dir=" + *prepared.pnpm_store);
  if (prepared.corepack_cache_source) env.push_back("COREPACK_HOME=" + join(prepared.runtime_dir, "corepack"));
  return env;
}

// Builds the arguments in layers: namespaces, system directories, the roots, covers over what must
// stay hidden or unwritten, and last the remounts and the tool. New mounts have to go into the
// layer whose contents they should override.
CheckCommand build_check_command(const PreparedValidation& prepared, const SandboxParameters& parameters,
                                 const std::string& tool, const std::vector<std::string>& args) {
  CheckCommand command;
  command.program = prepared.sandbox_exec;
  command.cwd = prepared.worktree;
  command.env = validator_check_environment(prepared);
  // The same number is passed as the --json-status-fd value below, so the two must stay equal.
  command.launcher_status_fd = kLauncherStatusFd;
  auto& argv = command.argv;
  argv = {prepared.sandbox_exec,
          "--json-status-fd",
          std::to_string(command.launcher_status_fd),
          "--die-with-parent",
          "--unshare-net",
          "--unshare-pid",
          "--unshare-ipc",
          "--unshare-uts"};
  // An administrator keeps every capability inside by default, with which
  // the check could take the read-only mounts apart again.
  if (::geteuid() == 0) argv.insert(argv.end(), {"--cap-drop", "ALL"});

  argv.insert(argv.end(), {"--ro-bind", "/usr", "/usr"});
  // On a merged /usr the link is recreated with its target as read: /bin with target "usr/bin"
  // leads to the /usr bound above. A real directory is bound instead, and a missing entry is
  // skipped.
  for (const char* top : kSystemTopLevel) {
    std::error_code error;
    auto status = std::filesystem::symlink_status(top, error);
    if (error) continue;
    if (std::filesystem::is_symlink(status)) {
      auto target = std::filesystem::read_symlink(top, error);
      if (!error) argv.insert(argv.end(), {"--symlink", target.string(), top});
    } else if (std::filesystem::is_directory(status)) {
      argv.insert(argv.end(), {"--ro-bind", top, top});
    }
  }
  // The -try form passes over paths this machine does not have, where --ro-bind would stop the
  // launch.
  for (const char* path : kEtcPaths) argv.insert(argv.end(), {"--ro-bind-try", path, path});
  argv.insert(argv.end(), {"--dev", "/dev", "--proc", "/proc"});

  // The roots, parents before what lies inside them so the inner mount
  // decides for its own subtree. A read-only root inside a writable one is
  // writable as part of it, so it is not mounted again.
  std::vector<Mount> mounts;
  // Keeps one mount per path. Writable replaces ReadOnly but not the reverse, so a placeholder
  // repeated over several slots is mounted once at most.
  auto add = [&](const std::string& path, MountKind kind) {
    for (auto& mount : mounts) {
      if (mount.path != path) continue;
      if (kind == MountKind::Writable) mount.kind = kind;
      return;
    }
    mounts.push_back({path, kind});
  };
  // The writable roots must be added before the read-only ones. The erase below reads this vector
  // while it shifts elements within it; writable entries at the front are not removed and
  // therefore do not move.
  add(parameters.worktree, MountKind::Writable);
  add(parameters.runtime, MountKind::Writable);
  for (const auto& root : parameters.cache) add(root, MountKind::Writable);
  for (const auto& root : parameters.search) add(root, MountKind::ReadOnly);
  for (const auto& root : parameters.read) add(root, MountKind::ReadOnly);
  add(parameters.cargo_registry, MountKind::ReadOnly);
  add(parameters.cargo_git, MountKind::ReadOnly);
  // This also drops read-only slots that hold the placeholder, as it lies inside the writable
  // runtime directory.
  std::erase_if(mounts, [&](const Mount& mount) {
    return mount.kind == MountKind::ReadOnly &&
           std::any_of(mounts.begin(), mounts.end(), [&](const Mount& other) {
             return other.kind == MountKind::Writable && inside(mount.path, other.path);
           });
  });
  // A root above the real home would show all of it: the home is covered,
  // and the roots inside it are mounted again on top.
  if (std::any_of(mounts.begin(), mounts.end(), [&](const Mount& mount) {
        auto below = vorlith_git::path_below(parameters.real_home, mount.path);
        return below && !below->empty();
      }))
    mounts.push_back({parameters.real_home, MountKind::Empty});
  // A parent's path is shorter than anything inside it, so sorting by length is enough: /home,
  // then the cover at /home/me, then /home/me/.cargo/bin on top.
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const Mount& a, const Mount& b) { return a.path.size() < b.path.size(); });

  // Covers stay writable until all mounts are in place, because the launcher has to create mount
  // points inside them. A cover over the home made read-only at once would block the roots mounted
  // within it.
  std::vector<std::string> read_only_again;
  auto cover = [&](const std::string& path) {
    argv.insert(argv.end(), {"--tmpfs", path});
    read_only_again.push_back(path);
  };
  for (const auto& mount : mounts) {
    switch (mount.kind) {
      case MountKind::Writable:
        argv.insert(argv.end(), {"--bind", mount.path, mount.path});
        break;
      case MountKind::ReadOnly:
        argv.insert(argv.end(), {"--ro-bind", mount.path, mount.path});
        break;
      case MountKind::Empty:
        cover(mount.path);
        break;
    }
  }
  // The source and the real ".vorlith" are simply absent, unless a root
  // would show them: then an empty directory covers them.
  for (const std::string* denied : {&parameters.source, &parameters.real_vorlith}) {
    struct stat info {};
    if (::lstat(denied->c_str(), &info) != 0) continue;
    if (std::any_of(mounts.begin(), mounts.end(),
                    [&](const Mount& mount) { return vorlith_git::paths_overlap(*denied, mount.path); }))
      cover(*denied);
  }
  // The checkout's own ".git" and ".vorlith" can never be written.
  for (const std::string* guarded : {&parameters.git_dir, &parameters.vorlith}) {
    struct stat info {};
    if (::lstat(guarded->c_str(), &info) != 0) {
      command.covered_absent.push_back(*guarded);
      cover(*guarded);
    } else if (S_ISDIR(info.st_mode)) {
      cover(*guarded);
    } else {
      argv.insert(argv.end(), {"--ro-bind", *guarded, *guarded});
    }
  }
  for (const auto& path : read_only_again) argv.insert(argv.end(), {"--remount-ro", path});

  // The "--" ends the launcher's own options, so nothing in `args` can be taken for one.
  argv.insert(argv.end(), {"--chdir", prepared.worktree, "--", tool});
  argv.insert(argv.end(), args.begin(), args.end());
  return command;
}

}  // namespace vorlith_validator
