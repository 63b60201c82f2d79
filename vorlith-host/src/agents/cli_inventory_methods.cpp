// list_cli_inventory. The protocol thread checks the params, answers the
// empty inventory while discovery is off and the busy family, and hands a
// worker copies of the workspace authority and the home root. The worker
// proves the project's grant, runs the bounded scan, holds the inventory to
// its limits and writes the answer. Only a scan that ran out of time is
// worth asking again.
#include "vorlith_build/seams.hpp"
#include "agents/cli_inventory_methods.hpp"

#include <mutex>
#include <thread>

#include "agents/params.hpp"
#include "host/router_state.hpp"
#include "vorlith_cli_agents/discovery/inventory.hpp"
#include "vorlith_core/controls.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_host/families.hpp"
#include "vorlith_persistence/profile/grants.hpp"
#include "vorlith_persistence/profile/workspace_paths.hpp"

namespace vorlith_host::router {
namespace {

namespace discovery = vorlith_cli_agents::discovery;
namespace profile = vorlith_persistence::profile;

constexpr std::string_view kOperation = "list_cli_inventory";
constexpr std::size_t kMaxEntries = 1024;
constexpr std::size_t kMaxListItems = 128;
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxName = 256;
// A cap of its own, because the other limits allow far more: one server with 128 arguments of 4096
// bytes holds 524,288 bytes, so two of them fill 1,048,576 before names or JSON punctuation are
// counted.
constexpr std::size_t kMaxAnswer = 1'048'576;

// The one error for every failure past the params check, so the caller cannot tell a missing grant
// from a broken scan. The flag given here replaces the catalogue's own.
ResponseError scan_failed(bool retryable) {
  auto e = catalogue_error(Catalogue::CliInventory, kOperation);
  e.retryable = retryable;
  return e;
}

using vorlith_core::has_control;

// Lengths are in bytes, both ends included. A min of 0 lets a description be empty; names and list
// items pass 1.
bool text_within(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && !has_control(text);
}

// Compares text by whole components: /home/al covers /home/al and /home/al/x but not /home/alice,
// where the byte after the root is no slash. An empty root covers nothing. Dot parts are not
// resolved, so callers must refuse them first.
bool lies_under(std::string_view path, std::string_view root) {
  if (root.empty() || !path.starts_with(root)) return false;
  if (path.size() == root.size()) return true;
  return root.back() == '/' || path[root.size()] == '/';
}

// The workspace path as the params may give it; a path such as /a/../b
// passes here and is refused by the worker's stricter check.
bool is_workspace_path_text(std::string_view path) {
  if (path.empty() || path.size() > 4096 || path.front() != '/') return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F) return false;
  // At least one real component is required: "/", "//" and "/./.." run through the loop without
  // finding one and are refused.
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(at, end - at);
    if (!part.empty() && part != "." && part != "..") return true;
    at = end + 1;
  }
  return false;
}

// What a finished inventory is held to. hold refuses the whole inventory at the first bad entry;
// nothing is trimmed or left out to make it fit.
struct Limits {
  std::string profile_root;
  std::vector<std::string> allowed_roots;

  // An absolute path with no dot parts, outside the profile root and under at least one allowed
  // root. With no allowed roots every path is refused.
  bool source_path(std::string_view path) const {
    if (!text_within(path, 1, kMaxText) || path.front() != '/') return false;
    std::size_t at = 1;
    while (at <= path.size()) {
      std::size_t end = path.find('/', at);
      if (end == std::string_view::npos) end = path.size();
      auto part = path.substr(at, end - at);
      // lies_under sees only text, so /home/u/../x would otherwise count as lying under /home/u.
      if (part == "." || part == "..") return false;
      at = end + 1;
    }
    // Comes before the allowed roots, so a profile kept inside the home directory stays excluded
    // although the home covers it.
    if (lies_under(path, profile_root)) return false;
    for (const auto& root : allowed_roots)
      if (lies_under(path, root)) return true;
    return false;
  }

  bool list(const std::vector<std::string>& items) const {
    if (items.size() > kMaxListItems) return false;
    for (const auto& item : items)
      if (!text_within(item, 1, kMaxText)) return false;
    return true;
  }

  bool hold(const discovery::CliInventory& inv) const {
    // The limit is on the four lists together: 1000 skills and 25 commands make 1025 and are
    // refused.
    if (inv.subagents.size() + inv.mcp_servers.size() + inv.commands.size() + inv.skills.size() > kMaxEntries)
      return false;
    for (const auto& e : inv.subagents)
      if (!text_within(e.name, 1, kMaxName) || !text_within(e.description, 0, kMaxText) || !list(e.tools) ||
          (e.model && !text_within(*e.model, 1, kMaxName)) || !source_path(e.source_path))
        return false;
    for (const auto& e : inv.mcp_servers)
      if (!text_within(e.name, 1, kMaxName) || (e.command && !text_within(*e.command, 1, kMaxText)) ||
          !list(e.args) || !source_path(e.source_path))
        return false;
    for (const auto& e : inv.commands)
      if (!text_within(e.name, 1, kMaxName) || !text_within(e.description, 0, kMaxText) ||
          !source_path(e.source_path))
        return false;
    for (const auto& e : inv.skills)
      if (!text_within(e.name, 1, kMaxName) || !text_within(e.description, 0, kMaxText) ||
          !source_path(e.source_path))
        return false;
    return true;
  }
};

// All the worker reads, filled on the protocol thread before the worker starts. The authority is
// needed even without a workspace path, since the profile root to exclude comes from it.
struct InventoryJob {
  std::optional<std::string> workspace_path;
  profile::WorkspaceAuthoritySnapshot authority;
  std::optional<discovery::ScanRoot> home;
};

#ifdef VORLITH_TEST_SEAMS
// Holds the family's workers before they scan: at the test latch until it
// opens, or until the worker's deadline has passed.
struct InventoryHold {
  std::mutex mutex;
  std::shared_ptr<TestLatch> latch;
  bool until_deadline = false;
};

// Never deleted, so the mutex outlives static destruction and a worker still running then can lock
// it.
InventoryHold& inventory_hold() {
  static auto* hold = new InventoryHold();
  return *hold;
}

// Copies the settings under the lock and waits after releasing it; waiting inside would block
// handle_test_hold, and with it the protocol thread, until the worker went on.
void hold_if_asked(const WorkerContext& worker) {
  std::shared_ptr<TestLatch> latch;
  bool until_deadline = false;
  {
    std::lock_guard lock(inventory_hold().mutex);
    latch = inventory_hold().latch;
    until_deadline = inventory_hold().until_deadline;
  }
  if (latch) latch->enter_and_wait();
  if (until_deadline && worker.deadline) std::this_thread::sleep_until(*worker.deadline + std::chrono::milliseconds(1));
}

// params {"mode": "latch" | "deadline" | "off"}
HostResponse handle_test_hold(MethodContext& ctx) {
  auto mode = ctx.raw_params().parse().value("mode", std::string("off"));
  std::lock_guard lock(inventory_hold().mutex);
  // Each call sets both fields, so choosing one mode ends the other for workers that have not yet
  // read them.
  inventory_hold().latch = mode == "latch" ? ctx.test_latch() : nullptr;
  inventory_hold().until_deadline = mode == "deadline";
  return ctx.succeed(nlohmann::json{{"mode", mode}});
}
#endif

HostResponse run_worker(const WorkerContext& worker, const InventoryJob& job) {
#ifdef VORLITH_TEST_SEAMS
  hold_if_asked(worker);
#endif
  auto fail = [&](bool retryable) { return HostResponse::from_error(worker.request_id, scan_failed(retryable)); };
  std::optional<discovery::ScanRoot> workspace;
  // Without a path the grant checks are skipped and only the home, if there is one, is scanned.
  if (job.workspace_path) {
    const auto& snapshot = job.authority;
    // The grants below are believed only while the snapshot's lock still proves to own the profile
    // root.
    if (!snapshot.lock || !profile::verify_workspace_lock_owner(snapshot.layout.profile_root(), *snapshot.lock))
      return fail(false);
    auto path = profile::validate_workspace_path(*job.workspace_path);
    if (!path) return fail(false);
    auto covering = profile::find_covering_grant(snapshot.registry.grants, *path);
    if (!covering || !covering->grant) return fail(false);
    const auto& grant = *covering->grant;
    // Opened as a proof only; the handle is not kept. The same device and inode go into the
    // ScanRoot.
    if (!profile::open_granted_directory(grant.path, covering->remaining, grant.anchor_device, grant.anchor_inode))
      return fail(false);
    workspace = discovery::ScanRoot{grant.path, covering->remaining, *path, grant.anchor_device, grant.anchor_inode};
  }
  Limits limits;
  limits.profile_root = job.authority.layout.profile_root().native();
  if (job.home) limits.allowed_roots.push_back(job.home->root_path);
  if (workspace) limits.allowed_roots.push_back(workspace->root_path);

  // A worker without a deadline gets the present moment as its limit, not unlimited time.
  discovery::ScanContext context(job.home, workspace, worker.deadline.value_or(std::chrono::steady_clock::now()));
  std::optional<std::string_view> project;
  // A view into workspace, which must stay alive and unchanged until the scan returns.
  if (workspace) project = workspace->root_path;
  auto inventory = discovery::scan_cli_inventory(context, project);
  if (!inventory) return fail(inventory.error() == discovery::ScanFailure::DeadlineExceeded);
  // Runs before the inventory becomes text, so one over the limits is never serialised.
  if (!limits.hold(*inventory)) return fail(false);
  std::string text = vorlith_core::record::to_text(*inventory);
  if (text.size() > kMaxAnswer) return fail(false);
  // The text that was measured is the text that is sent.
  auto response = HostResponse::make_empty_success(worker.request_id);
  // Moves the text out, so its size has to be measured before this line.
  response.write_result = [text = std::move(text)](std::string& out) { out += text; };
  return response;
}

// Order decides the answer: bad params are refused even while discovery is off, and the empty
// inventory needs neither a free worker nor an open profile.
std::optional<HostResponse> handle_list_cli_inventory(MethodContext& ctx, CliInventoryParams params) {
  std::optional<std::string> workspace_path;
  if (params.workspacePath.is_string()) {
    workspace_path = params.workspacePath.get<std::string>();
    if (!is_workspace_path_text(*workspace_path))
      return ctx.fail(ResponseError::make("invalid_params", "CLI inventory parameters are invalid", false)
                          .with_operation(kOperation));
  } else if (!params.workspacePath.is_null()) {
    return ctx.fail(
        ResponseError::make("invalid_params", "CLI inventory parameters are invalid", false).with_operation(kOperation));
  }
  const auto& checks = ctx.checks();
  if (!checks.cli_discovery_enabled)
    return ctx.succeed(nlohmann::json{{"subagents", nlohmann::json::array()},
                                      {"mcp_servers", nlohmann::json::array()},
                                      {"commands", nlohmann::json::array()},
                                      {"skills", nlohmann::json::array()}});
  if (auto busy = ctx.refuse_if_busy()) return busy;
  const auto& session = ctx.profile();
  if (!session || !session->workspace || !session->runtime_lock) return ctx.fail(scan_failed(false));
  // The copy is taken here so that the worker never reads the live session, which belongs to the
  // protocol thread.
  auto job = std::make_shared<InventoryJob>(
      InventoryJob{std::move(workspace_path), session->workspace->copy_for_worker(session->runtime_lock), std::nullopt});
  switch (checks.cli_home.state) {
    case CliHome::State::Absent: break;
    // A home that could not be resolved fails the request even when a workspace was given, whereas
    // an absent one leaves the project to be scanned alone.
    case CliHome::State::Failed: return ctx.fail(scan_failed(false));
    case CliHome::State::Resolved:
      job->home = discovery::ScanRoot{checks.cli_home.path, "", checks.cli_home.path, checks.cli_home.device,
                                      checks.cli_home.inode};
      break;
  }
  // The lambda shares ownership of the job, so it outlives this call for as long as the worker
  // needs it.
  return ctx.start_worker([job](const WorkerContext& worker) { return run_worker(worker, *job); }, job);
}

}  // namespace

// The rows are static because the returned span only points at them.
std::span<const MethodRow> cli_inventory_rows() {
  static const MethodRow rows[] = {
      family_row("list_cli_inventory", Family::CliInventory, "list_cli_inventory", bind<&handle_list_cli_inventory>(),
                 kProfile | kChecks | kWorkers),
#ifdef VORLITH_TEST_SEAMS
      // Holds the next inventory workers before they scan.
      test_row(sync_row("test_cli_inventory_hold", Catalogue::Test, "cli_inventory_hold", bind<&handle_test_hold>(),
                        kTestSeams)),
#endif
  };
  return rows;
}

}  // namespace vorlith_host::router
