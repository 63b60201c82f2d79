#include <fmt/format.h>

#include "vorlith_core/stderr_writer.hpp"
#include "vorlith_host/host_main.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/profile/path_components.hpp"
#include "vorlith_persistence/profile/runtime_lock.hpp"

namespace vorlith_host {
namespace {

namespace profile = vorlith_persistence::profile;

int fail(std::string_view text) {
  vorlith_core::write_final_stderr_line(fmt::format("Native execution service stopped: {}", text));
  return 1;
}

}  // namespace

int run_native_execution_service(const std::vector<std::string>& args) {
  if (args.size() != 3) return fail("invalid native execution bootstrap");
  auto data_root = profile::validate_data_root(args[1]);
  if (!data_root) return fail(data_root.error().display());

  std::optional<profile::ProfileLayout> layout;
  if (args[2].empty()) {
    layout = profile::ProfileLayout::primary(*data_root);
  } else {
    if (!profile::is_utf8(args[2])) return fail("invalid native profile identity");
    auto isolated = profile::ProfileLayout::isolated(*data_root, args[2]);
    if (!isolated) return fail(isolated.error().display());
    layout = std::move(*isolated);
  }
  if (auto ensured = profile::ensure_profile_layout(*layout); !ensured) return fail(ensured.error().display());

  // One service per profile: the worker lock stays held until the service
  // ends.
  auto relative = profile::validate_profile_relative_path("native-runtime/worker.lock");
  if (!relative) return fail(relative.error().display());
  auto directory = profile::ensure_profile_subdirectory(*layout, "native-runtime");
  if (!directory) return fail(directory.error().display());
  auto worker_lock = profile::acquire_lock_file(layout->profile_root() / *relative);
  if (!worker_lock) {
    const auto& e = worker_lock.error();
    bool flock_failed = e.kind == profile::ProfileError::Kind::AlreadyLocked ||
                        (e.kind == profile::ProfileError::Kind::Io && e.label == profile::labels::kAcquireRuntimeLock);
    return fail(flock_failed ? std::string("native execution owner already exists") : e.display());
  }

  // The socket, the owner record and the machine service belong to the
  // machine runtime, which is not part of this host yet.
  return fail("native execution service is not available in this build");
}

}  // namespace vorlith_host
