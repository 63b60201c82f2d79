#pragma once
// Moments of a validation at which tests act: a crash after the caches
// are provided or after the runtime directory was renamed aside, a swap
// while a tree is being removed, a crash while an artifact is published,
// a lease monitor that throws. Without test seams compiled in, reaching
// one does nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vorlith_validator::test_seams {

enum class Point {
  // The runtime directory and every dependency are in place; the path is
  // the runtime directory.
  DependenciesProvided,
  // The runtime directory has its quarantine name; the path is that name.
  QuarantineRenamed,
  // A directory of a tree being removed was listed and nothing below it
  // removed yet; the path is that directory's.
  TreeListed,
  // A published artifact's temporary file is written and synced, not yet
  // moved; the path is the temporary file's.
  ArtifactTempSynced,
  // The artifact has its name, its directory is not synced yet; the path
  // is the artifact's.
  ArtifactMoved,
  // The lease monitor's wait ended and it is about to renew; the path is
  // the job id. Runs on the monitor's thread.
  LeaseRenewing,
  // The validation job is about to capture the fork's snapshot; the path
  // is the job id.
  SnapshotCapturing,
  // The job's snapshot row is stored; the path is the job id.
  SnapshotStored,
  // The job's artifact is published, not yet acknowledged; the path is the
  // artifact's.
  ArtifactPublished,
  // The project checks have a report that is not yet stored; the path is
  // the job id.
  ChecksReported,
  // The validation checkout is made and its toolchain prepared, its first
  // snapshot not yet taken; the path is the checkout's cwd.
  CheckoutPrepared,
  // The lease monitor is joined and the result not yet stored; the path is
  // the job id.
  ResultStoring,
  // A check's sandbox failed to set up and is about to be set up once more;
  // the path is the check's id.
  SandboxSetupFailed,
};

void reached(Point point, std::string_view path);

// The time the removal of a quarantined runtime directory may take: its
// fixed budget; in a test build the budget a test set, else the build's
// deadline (at least two minutes unless VORLITH_TEST_QUARANTINE_MS gives
// the milliseconds).
std::chrono::nanoseconds quarantine_budget();

// The directories Node discovery examines at most: 50,000; in a test build
// the limit a test set.
std::uint64_t node_discovery_directory_limit();

// Called at every point on the validation's thread; empty clears it.
void set_hook(std::function<void(Point, std::string_view)> hook);
// Tests that aim at the removal's entry cap give it time enough that a busy
// machine cannot reach the time budget first; zero restores the budget.
void set_quarantine_budget(std::chrono::nanoseconds budget);
// A test of what discovery does at its limit sets it low, so that it needs
// a thousand directories where the real limit needs fifty thousand;
// zero restores the limit.
void set_node_discovery_directory_limit(std::uint64_t directories);

}  // namespace vorlith_validator::test_seams
