// Recovery passes over a subject's saved requests, against the loopback
// fake cloud, in one run:
// - settling passes over 1,000 pending pins: each pass lists at most 256
//   markers, visits them from the cursor and settles at most 4 (a run
//   settlement and a settlement record each, with their pin writes);
// - skipping passes over 1,000 settled pins whose markers outlived them:
//   the visiting alone (list, read, parse, skip), no request;
// - beside both, the floor: listing the same directory and reading the
//   same pin files with plain open/read/close calls.
// Prints one JSON line with the medians and markers visited per second.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "fake_cloud.hpp"
#include "vorlith_providers/regional/proofs.hpp"
#include "vorlith_providers/regional/records.hpp"
#include "vorlith_providers/regional/recovery.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace regional = vorlith_providers::regional;
constexpr int kMarkers = 1'000;
constexpr int kPasses = 25;
constexpr std::size_t kListLimit = 256;  // what one pass takes

using bench_support::fail;

using bench_support::median;
using bench_support::timed_ms;

regional::WirePin pin_of(int i, std::string_view stage) {
  std::string h = regional::sha256_hex("bench-body-" + std::to_string(i));
  regional::WirePin pin;
  pin.subject = "bench-user";
  pin.outer = "bench-outer";
  pin.run_id = h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" +
               h.substr(20, 12);
  pin.body_hash = h;
  pin.stage = stage;
  pin.grant = "grant-token-" + std::to_string(i);
  pin.grant_id = "grant-" + std::to_string(i);
  pin.access = "access-" + std::to_string(i);
  pin.lifecycle = "lifecycle-" + std::to_string(i);
  if (stage == "settled") pin.receipt = "receipt-" + std::to_string(i);
  return pin;
}

// What a pass does to its files, with plain calls: list at most 256
// markers, sort them, read each one's pin whole.
std::size_t plain_visit(const std::filesystem::path& state) {
  DIR* dir = ::opendir((state / "pending").c_str());
  if (!dir) fail("opendir");
  std::vector<std::string> names;
  while (names.size() < kListLimit) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  char buffer[4096];
  for (const auto& name : names) {
    int fd = ::open((state / "wire" / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open pin");
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }
  return names.size();
}

std::size_t pending_count(const std::filesystem::path& state) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(state / "pending")) ++n;
  return n;
}

}  // namespace

int main() {
  vorlith_testkit::http::ProxyEnvironmentCleared proxies;
  vorlith_providers::testing::FakeCloud cloud;
  char root[] = "/tmp/vorlith-bench-XXXXXX";
  if (!::mkdtemp(root)) fail("mkdtemp");

  auto layout = vorlith_persistence::profile::ProfileLayout::primary(std::filesystem::path(root) / "profile");
  regional::RegionalScope scope(layout);
  scope.subject = "bench-user";
  scope.outer_run = "bench-outer";
  scope.account_token = "bench-account-token";
  scope.region = regional::Region::cn;
  auto key = regional::load_or_create_proof_seed(layout, scope.subject);
  auto anchors = regional::trust_anchors();
  if (!key || !anchors) fail("scope");
  scope.proof_key = *key;
  scope.anchors = *anchors;
  regional::Owner owner{scope.subject, regional::Region::cn, regional::api_origin(regional::Region::cn),
                        scope.outer_run, true};
  if (!regional::write_owner(layout, regional::owner_record_path(scope.subject, scope.outer_run), owner))
    fail("owner record");
  const auto state = layout.profile_root() / regional::state_dir(scope.subject);

  // Settling passes: 1,000 pins awaiting settlement.
  for (int i = 0; i < kMarkers; ++i) {
    auto pin = pin_of(i, "dispatched");
    if (!regional::write_pin(layout, regional::wire_pin_path(pin.subject, pin.outer, pin.body_hash), pin))
      fail("pin");
  }
  std::vector<double> settling, settling_floor;
  std::size_t settling_visited = 0;
  for (int p = 0; p < kPasses; ++p) {
    std::size_t listed = std::min(pending_count(state), kListLimit);
    settling.push_back(timed_ms([&] {
      if (!regional::recover_pending(scope)) fail("settling pass");
    }));
    settling_visited += listed;
    settling_floor.push_back(timed_ms([&] { plain_visit(state); }));
  }
  const std::size_t settlements = cloud.count("POST /v1/regional/settlements");
  if (settlements != static_cast<std::size_t>(kPasses) * 4) fail("settlements: " + std::to_string(settlements));

  // Skipping passes: the same number of settled pins with stale markers.
  std::filesystem::remove_all(state / "wire");
  std::filesystem::remove_all(state / "pending");
  std::filesystem::create_directories(state / "pending");
  for (int i = 0; i < kMarkers; ++i) {
    auto pin = pin_of(i, "settled");
    std::string path = regional::wire_pin_path(pin.subject, pin.outer, pin.body_hash);
    if (!regional::write_pin(layout, path, pin)) fail("settled pin");
    std::ofstream(layout.profile_root() / regional::pending_marker_path(path)) << "{}";
  }
  const std::size_t requests_before = cloud.calls().size();
  std::vector<double> skipping, skipping_floor;
  std::size_t skipping_visited = 0;
  for (int p = 0; p < kPasses; ++p) {
    skipping.push_back(timed_ms([&] {
      if (!regional::recover_pending(scope)) fail("skipping pass");
    }));
    skipping_visited += kListLimit;
    skipping_floor.push_back(timed_ms([&] {
      if (plain_visit(state) != kListLimit) fail("plain listing");
    }));
  }
  if (cloud.calls().size() != requests_before) fail("a skipping pass sent a request");
  std::filesystem::remove_all(root);

  const double per_pass = static_cast<double>(kListLimit);
  double s = median(settling), sf = median(settling_floor), k = median(skipping), kf = median(skipping_floor);
  using bench_support::field;
  const std::string common = field("markers", kMarkers, "%.0f") + field("passes", kPasses, "%.0f") +
                             field("visited_per_pass", per_pass, "%.0f");
  // No target was ever set for these passes: they are reported beside the
  // plain reads of the same files.
  bench_support::report_untargeted("regional_recovery.settling_pass", s, "ms", "plain_read_settling_dir", sf,
                                   common + field("settlements_per_pass", 4, "%.0f") +
                                       field("visited", static_cast<double>(settling_visited), "%.0f") +
                                       field("visited_per_sec", per_pass / (s / 1000.0), "%.0f"));
  bench_support::report_untargeted("regional_recovery.skipping_pass", k, "ms", "plain_read", kf,
                                   common + field("visited", static_cast<double>(skipping_visited), "%.0f") +
                                       field("visited_per_sec", per_pass / (k / 1000.0), "%.0f") +
                                       field("plain_read_visited_per_sec", per_pass / (kf / 1000.0), "%.0f"));
  return 0;
}
