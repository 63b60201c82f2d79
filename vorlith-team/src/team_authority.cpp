// The authority the router builds once at start: the user's home, the
// pinned tmux and the pinned home anchor, or the first failure met.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "vorlith_team/team_authority.hpp"

namespace vorlith_team::discovery {

std::optional<std::string> resolve_user_home(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || found->pw_dir[0] == '\0') return std::nullopt;
    return std::string(found->pw_dir);
  }
}

TeamAuthorityOutcome build_team_authority(const EnvLookup& env) {
  try {
    auto home = resolve_user_home(env);
    if (!home) return std::unexpected(std::string("cannot resolve effective-user home"));
    auto tmux = resolve_fixed_tmux(env);
    if (!tmux) return std::unexpected(tmux.error());
    auto anchor = pin_home_anchor(*home);
    if (!anchor) return std::unexpected(anchor.error());
    auto authority = std::make_shared<TeamAuthority>();
    authority->home_path = std::move(*home);
    authority->tmux = std::move(*tmux);
    authority->anchor = std::move(*anchor);
    return std::shared_ptr<const TeamAuthority>(std::move(authority));
  } catch (const std::exception& e) {
    // Only allocation can throw here; the team features then stay off.
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace vorlith_team::discovery
