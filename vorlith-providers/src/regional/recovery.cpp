#include "vorlith_providers/regional/recovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
#include "regional/subject_locks.hpp"
#include "vorlith_providers/regional/records.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/profile/private_file.hpp"

namespace vorlith_providers::regional {

namespace {

namespace profile = vorlith_persistence::profile;

// Bounds one pass: the entries it lists and the settlements it attempts.
constexpr std::size_t kListLimit = 256;
constexpr std::size_t kAttemptLimit = 4;

std::unexpected<ProviderError> relay_error() { return std::unexpected(unavailable_error()); }

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The first kListLimit names in the order the file system gives them; a
// flooded directory is worked through over several passes, never in one.
std::expected<std::vector<std::string>, ProviderError> list_pending(const std::filesystem::path& directory) {
  // Opened without following a link planted after the directory was ensured.
  vorlith_platform::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return relay_error();
  DIR* raw = ::fdopendir(fd.get());
  if (!raw) return relay_error();
  fd.release();
  std::unique_ptr<DIR, CloseDir> stream(raw);

  std::vector<std::string> names;
  while (names.size() < kListLimit) {
    errno = 0;
    const dirent* entry = ::readdir(raw);
    if (!entry) {
      if (errno != 0) return relay_error();
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

bool is_marker_name(std::string_view name) {
  return name.size() >= 5 && name.ends_with(".json") && vorlith_core::utf8::is_valid(name);
}

bool is_after_dispatch(std::string_view stage) {
  return stage == "settled" || stage == "completed" || stage == "dispatched";
}

std::expected<bool, ProviderError> run_pass(RegionalScope& scope) {
  const std::string dir = state_dir(scope.subject);
  auto pending = profile::ensure_profile_subdirectory(scope.layout, pending_dir(scope.subject));
  if (!pending) return relay_error();
  auto names = list_pending(*pending);
  if (!names) return std::unexpected(names.error());
  // std::string orders by unsigned bytes, a prefix first.
  std::sort(names->begin(), names->end());
  const std::size_t n = names->size();

  bool saved = scope.dispatched;

  const std::string cursor_path = recovery_cursor_path(scope.subject);
  auto cursor_bytes = read_state_file(scope.layout, cursor_path);
  if (!cursor_bytes) return std::unexpected(cursor_bytes.error());
  const std::uint64_t cursor = *cursor_bytes ? parse_recovery_cursor(**cursor_bytes) : 0;
  if (n > 0) std::rotate(names->begin(), names->begin() + static_cast<std::ptrdiff_t>(cursor % n), names->end());

  std::size_t attempts = 0;
  // Pins of one grant share its receipt: the first settled earns it for all.
  std::map<std::string, std::string, std::less<>> receipts;
  for (const auto& name : *names) {
    if (!is_marker_name(name)) continue;
    const std::string pin_path = dir + "/wire/" + name;
    auto bytes = read_state_file(scope.layout, pin_path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) continue;
    auto pin = parse_wire_pin(**bytes);
    if (!pin) return relay_error();
    if (pin->subject != scope.subject) return relay_error();
    if (pin->outer == scope.outer_run && is_after_dispatch(pin->stage)) saved = true;
    if (pin->stage == "settled") continue;

    if (pin->grant_id) {
      if (auto known = receipts.find(*pin->grant_id); known != receipts.end()) {
        auto ok = detail::settle_with_receipt(scope, pin_path, std::move(*pin), known->second);
        if (!ok) return relay_error();
        continue;
      }
    }
    if (attempts == kAttemptLimit) continue;
    ++attempts;
    // A settlement that fails is left for a later pass; this one goes on.
    auto settled = detail::settle_pin(scope, pin_path, std::move(*pin));
    if (settled && settled->grant_id && settled->receipt) receipts[*settled->grant_id] = *settled->receipt;
  }

  if (n > 0) {
    // (c + 4) mod n, without overflowing a cursor near the top of its range.
    const std::uint64_t next = (cursor % n + kAttemptLimit) % n;
    if (auto ok = profile::write_private_file(scope.layout, cursor_path, std::to_string(next)); !ok)
      return relay_error();
  }
  return saved;
}

}  // namespace

std::expected<bool, ProviderError> recover_pending(RegionalScope& scope) {
  // Two passes of one subject would read the same cursor and visit the same
  // pins; one at a time keeps each pass's attempt limit meaningful.
  detail::SubjectLocks::Guard guard(detail::recovery_locks(), scope.subject);
  // Every pin read makes sure of the same private directories; once per
  // pass is enough, and it was most of a pass's system calls.
  auto checked_once = scope.layout.check_directories_once();
  return run_pass(scope);
}

}  // namespace vorlith_providers::regional
