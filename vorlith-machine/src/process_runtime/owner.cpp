/*
 * Stores and loads the record that names the process owning a profile's native service. Encoding
 * and writing are separate steps; reading goes through the profile's private file under a size
 * bound and then checks the fields against the profile. A forgiving reader wraps the strict one: a
 * record that is malformed, too long or meant for another profile is moved out of the way, and the
 * caller then sees no owner, just as if none had been written.
 */
#include "vorlith_machine/process_runtime/owner.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/io.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_machine/process_runtime/protocol.hpp"
#include "vorlith_persistence/profile/private_file.hpp"
#include "vorlith_persistence/profile_store.hpp"

namespace vorlith_machine::process_runtime {

namespace profile = vorlith_persistence::profile;

namespace {

// These three texts are also keys: read_owner_or_set_aside compares against them to learn that the
// content was reached and refused. Changing what read_owner returns in those cases changes which
// path is taken there.
constexpr std::string_view kInvalid = "native owner record is invalid";
constexpr std::string_view kOverBound = "native owner record exceeds its bound";
constexpr std::string_view kMismatch = "native owner record does not match this profile";

// Compared component by component, so "/a//b" and "/a/b" name one socket.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ai = a.begin();
  auto bi = b.begin();
  for (;; ++ai, ++bi) {
    while (ai != a.end() && ai->empty()) ++ai;
    while (bi != b.end() && bi->empty()) ++bi;
    // Paths are equal only if both run out together. A trailing slash yields an empty component,
    // so "/a/b/" equals "/a/b", but "/a/./b" does not, as "." is compared like a name.
    if (ai == a.end() || bi == b.end()) return ai == a.end() && bi == b.end();
    if (*ai != *bi) return false;
  }
}

}  // namespace

std::expected<std::filesystem::path, std::string> set_aside_entry(const std::filesystem::path& path) {
  // A fresh UUID gives each set-aside entry its own name, so an earlier one is not overwritten.
  // The new name lies in the same directory, which keeps the rename within one file system.
  auto uuid = vorlith_core::uuid::new_v4();
  if (!uuid) return std::unexpected(uuid.error().message());
  std::string hex;
  for (char c : vorlith_core::uuid::format_hyphenated(*uuid))
    if (c != '-') hex.push_back(c);
  std::filesystem::path aside = path;
  // += extends the file name itself: "x" becomes "x.corrupt." and 32 hex digits. The / operator
  // would have named a child of the entry instead.
  aside += ".corrupt." + hex;
  // rename() moves the entry, a link included, and never follows it.
  if (std::rename(path.c_str(), aside.c_str()) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return aside;
}

std::expected<std::string, std::string> encode_owner(const Owner& owner) {
  // A Linux path may hold bytes that are not UTF-8, which JSON text cannot carry, so such a path
  // is refused before encoding.
  if (!vorlith_core::utf8::is_valid(owner.socket)) return std::unexpected("native owner record socket path is not UTF-8");
  return vorlith_core::record::to_text(owner);
}

std::expected<void, std::string> write_owner(const profile::ProfileLayout& layout, std::string_view bytes) {
  if (auto s = profile::write_private_file(layout, kOwnerRelativePath, bytes); !s)
    return std::unexpected(s.error().display());
  return {};
}

// Has three outcomes: an error, an empty optional when there is no record, and an owner that
// passed every check below.
std::expected<std::optional<Owner>, std::string> read_owner(const profile::ProfileLayout& layout) {
  if (auto s = profile::validate_profile_relative_path(kOwnerRelativePath); !s) return std::unexpected(s.error().display());
  if (auto s = profile::ensure_profile_layout(layout); !s) return std::unexpected(s.error().display());
  if (auto s = profile::ensure_profile_subdirectory(layout, "native-runtime"); !s)
    return std::unexpected(s.error().display());
  auto fd = profile::open_existing_private_file(layout, kOwnerRelativePath);
  if (!fd) return std::unexpected(fd.error().display());
  if (!*fd) return std::optional<Owner>{};

  // One byte past the bound tells a record at the bound from one above it.
  std::vector<char> buffer(kOwnerBound + 1);
  std::size_t have = 0;
  // One read may deliver less than was asked for, so it is repeated until the end of the file or
  // until the buffer is full.
  while (have < buffer.size()) {
    auto n = vorlith_platform::read_up_to((*fd)->get(), std::span(buffer.data() + have, buffer.size() - have));
    if (!n) return std::unexpected("native owner record unreadable");
    if (*n == 0) break;
    have += *n;
  }
  if (have > kOwnerBound) return std::unexpected(std::string(kOverBound));

  auto owner = vorlith_core::record::from_text<Owner>(std::string_view(buffer.data(), have));
  if (!owner) return std::unexpected(std::string(kInvalid));
  // A pid of 0 or 1 cannot name a service process. The socket may be the path computed now, or
  // another form is_profile_socket accepts, such as a fresh directory under /tmp. The digest is
  // checked for its length only.
  const bool matches = owner->version == 1 && owner->pid >= 2 && !owner->instance.empty() &&
                       owner->instance.size() <= 256 && !owner->process_start.empty() &&
                       owner->process_start.size() <= 256 && owner->executable_sha256.size() == 64 &&
                       (same_path(owner->socket, socket_path(layout.profile_root())) ||
                        is_profile_socket(layout.profile_root(), owner->socket));
  if (!matches) return std::unexpected(std::string(kMismatch));
  return std::optional<Owner>(std::move(*owner));
}

// The text in set_aside is written only when something was moved, and the pointer may be null. In
// that case the result is a success without an owner.
std::expected<std::optional<Owner>, std::string> read_owner_or_set_aside(const profile::ProfileLayout& layout,
                                                                         std::string* set_aside) {
  auto read = read_owner(layout);
  if (read) return read;
  // Something that is no regular file (a link, a FIFO, a directory) can
  // never be read as the record: it is moved aside whole.
  if (read.error() != kInvalid && read.error() != kOverBound && read.error() != kMismatch) {
    const auto path = layout.profile_root() / kOwnerRelativePath;
    struct stat st {};
    // If the entry is a regular file or cannot be examined, the read error goes back unchanged and
    // nothing is moved: a passing read failure must not cost a good record. lstat looks at a link
    // itself, not at its target.
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return read;
    auto aside = set_aside_entry(path);
    if (!aside) return std::unexpected(read.error() + "; it could not be set aside: " + aside.error());
    if (set_aside) *set_aside = read.error() + "; moved to " + aside->string();
    return std::optional<Owner>{};
  }
  // read_owner has closed its descriptor, so the file is opened again; if it has vanished in
  // between, there is simply no owner.
  auto fd = profile::open_existing_private_file(layout, kOwnerRelativePath);
  if (!fd) return std::unexpected(fd.error().display());
  if (!*fd) return std::optional<Owner>{};
  // Quarantine comes before removal, and a failure returns at once, so the record is not removed
  // unless it was set aside first.
  auto copy = vorlith_persistence::profile_store::quarantine_invalid_file(layout, kOwnerRelativePath, (*fd)->get());
  if (!copy) return std::unexpected(read.error() + "; it could not be set aside: " + copy.error().describe());
  if (auto removed = profile::remove_private_file(layout, kOwnerRelativePath); !removed)
    return std::unexpected(read.error() + "; it could not be set aside: " + removed.error().display());
  if (set_aside) *set_aside = read.error() + "; moved to " + *copy;
  return std::optional<Owner>{};
}

}  // namespace vorlith_machine::process_runtime
