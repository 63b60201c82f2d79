/*
 * Joins the method tables of the subsystems into one list and answers questions about a method
 * from it. A lookup by name goes through a hash index that points into the list, and the
 * capability digest hashes the names in list order. List, index and digest are built on first use
 * and then kept, so a row pointer handed out stays valid. The other functions build rows for those
 * tables or turn a row into its worker's thread name or its refusal.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_host/registry.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "vorlith_core/hex.hpp"
#include "agents/agent_api_key_methods.hpp"
#include "agents/agent_insight_methods.hpp"
#include "agents/cli_inventory_methods.hpp"
#include "claude/claude_methods.hpp"
#include "agents/agent_watcher_methods.hpp"
#include "vorlith_host/host_methods.hpp"
#include "panes/pane_methods.hpp"
#include "persistence/persistence.hpp"
#include "persistence/profile_methods.hpp"
#include "project_memory/memory_policy_methods.hpp"
#include "project_memory/feedback_methods.hpp"
#include "project_memory/project_memory_methods.hpp"
#include "project_memory/session_search_methods.hpp"
#include "team/team_discovery_methods.hpp"
#include "team/team_state_methods.hpp"
#include "terminals/terminal_methods.hpp"
#include "workspace/workspace_methods.hpp"
#include "backend/backend_invoke.hpp"
#include "cloud/cloud_methods.hpp"
#include "companion/companion_methods.hpp"
#include "git/git_methods.hpp"

namespace vorlith_host::router {
namespace {

using F = Family;

// Every subsystem's rows in digest order. A subsystem whose methods stand
// in two places of that order gives a table for each place. Rows of test
// builds' own methods follow all the others; they are not in the digest.
const std::vector<MethodRow>& rows() {
  // The list is on the heap and never deleted, so rows can still be read while static objects are
  // destroyed at exit. A local static is initialized once even when several threads arrive
  // together.
  static const auto* table = [] {
    const std::span<const MethodRow> tables[] = {
        handshake_rows(),
        backend_rows(),
        host_rows(),
        cloud_rows(),
        persistence_rows(),
        flow_template_rows(),
        agent_api_key_rows(),
        diagnostics_rows(),
        workspace_rows(),
        git_rows(),
        cli_discovery_rows(),
        cli_inventory_rows(),
        team_discovery_rows(),
        team_state_rows(),
        agent_watcher_rows(),
        agent_insight_rows(),
        claude_rows(),
        project_memory_namespace_rows(),
        memory_policy_rows(),
        project_memory_rows(),
        feedback_rows(),
        session_search_rows(),
        companion_rows(),
        companion_tail_rows(),
        terminal_read_rows(),
        pty_rows(),
        pane_rows(),
    };
    auto* all = new std::vector<MethodRow>;
    // Two passes, ordinary rows first and test rows second: tables holding a, test b and then c
    // give the order a, c, b.
    for (bool test_only : {false, true})
      for (auto part : tables)
        for (const auto& row : part)
          if (row.test_only == test_only) all->push_back(row);
    return all;
  }();
  return *table;
}

// Method names to rows, looked up for every request: an open-addressed
// table of a power-of-two size at most a quarter full, probed from a mix of
// the name's length and its first and last eight bytes, which is cheaper
// than a general hash map's hashing of every byte and its division.
class MethodIndex {
 public:
  // Slots point into the caller's rows, so that storage must neither move nor go away while the
  // index lives.
  explicit MethodIndex(std::span<const MethodRow> rows) {
    // With 100 rows the size goes 64, 128, 256, 512, since 256 is still under 400.
    std::size_t size = 64;
    while (size < 4 * rows.size()) size *= 2;
    slots_.assign(size, nullptr);
    // The first row of a name is the one found.
    for (const auto& row : rows) {
      std::size_t i = slot_of(row.name);
      while (slots_[i] != nullptr && slots_[i]->name != row.name) i = (i + 1) & (slots_.size() - 1);
      if (slots_[i] == nullptr) slots_[i] = &row;
    }
  }

  const MethodRow* find(std::string_view name) const {
    // The loop has no bound of its own. It ends at the name or at an empty slot, and the
    // constructor's sizing guarantees empty ones; the mask wraps a probe from the last slot to the
    // first.
    for (std::size_t i = slot_of(name);; i = (i + 1) & (slots_.size() - 1)) {
      const MethodRow* row = slots_[i];
      if (row == nullptr || row->name == name) return row;
    }
  }

 private:
  // Names of nine to fifteen bytes have overlapping parts: host_status gives host_sta and
  // t_status. Names of equal length over sixteen bytes that differ just in the middle start at the
  // same slot, so a probe must compare whole names.
  std::size_t slot_of(std::string_view name) const {
    std::uint64_t head = 0, tail = 0;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!name.empty()) std::memcpy(&head, name.data(), std::min<std::size_t>(8, name.size()));
    if (name.size() > 8) std::memcpy(&tail, name.data() + name.size() - 8, 8);
    std::uint64_t h = head * 0x9E3779B97F4A7C15ULL ^ (tail + name.size()) * 0xC2B2AE3D27D4EB4FULL;
    h ^= h >> 29;
    return static_cast<std::size_t>(h) & (slots_.size() - 1);
  }

  std::vector<const MethodRow*> slots_;
};

const MethodIndex& index() {
  static const auto* methods = new MethodIndex(rows());
  return *methods;
}

}  // namespace

MethodRow sync_row(std::string_view name, Catalogue catalogue, std::string_view operation, Binding binding,
                   std::uint16_t services) {
  return MethodRow{name, F::Sync, catalogue, operation, binding, services};
}

// The catalogue is taken from the family, so the row cannot disagree with it; sync_row leaves that
// choice to its caller.
MethodRow family_row(std::string_view name, Family family, std::string_view operation, Binding binding,
                     std::uint16_t services, std::string_view thread_name, BusyOverride busy) {
  return MethodRow{name, family, family_info(family).catalogue, operation, binding, services, thread_name, busy};
}

#ifdef VORLITH_TEST_SEAMS
MethodRow test_row(MethodRow row) {
  row.test_only = true;
  return row;
}
#endif

std::span<const MethodRow> method_registry() { return rows(); }

const MethodRow* find_method(std::string_view name) { return index().find(name); }

std::string capability_digest() {
  // The method table is fixed for the life of the binary.
  static const std::string digest = [] {
    // Names and their order count, bindings and services do not: giving a method a handler keeps
    // the digest, renaming it changes the digest.
    std::string input = "vorlith-host-v" + std::to_string(kProtocolVersion) + "\n";
    for (const auto& row : rows()) {
      if (row.test_only) continue;
      input += row.name;
      input += '\n';
    }
    return "sha256:" + vorlith_core::sha256_hex(input);
  }();
  return digest;
}

std::string worker_thread_name(const MethodRow& row) {
  if (!row.thread_name.empty()) return std::string(row.thread_name);
  const auto& info = family_info(row.family);
  std::string name(info.thread_name);
  if (info.thread_name_takes_operation) name += row.operation;
  return name;
}

// The row's override is looked at before the family's setting. backend_command reaches the answer
// just for families whose details are Command.
ResponseError busy_error(const MethodRow& row, std::string_view backend_command) {
  const auto& info = family_info(row.family);
  if (row.busy == BusyOverride::FailureTextOperationBusy) {
    const auto& t = catalogue_texts(info.catalogue);
    return ResponseError::make(std::string(t.error_code), std::string(t.error_message), true).with_operation("busy");
  }
  switch (info.busy_details) {
    case BusyDetails::Operation: return catalogue_busy(info.catalogue, row.operation);
    case BusyDetails::ClaudeHost: return catalogue_busy(info.catalogue, "claude_host");
    case BusyDetails::Busy: return catalogue_busy(info.catalogue, "busy");
    case BusyDetails::Git: return catalogue_busy(info.catalogue, "git");
    case BusyDetails::Command: {
      const auto& t = catalogue_texts(info.catalogue);
      return ResponseError::make(std::string(t.busy_code), std::string(t.busy_message), true)
          .with_details({{"command", std::string(backend_command)}});
    }
  }
  return catalogue_busy(info.catalogue, row.operation);
}

// A sync row's catalogue can choose a plain error over the unavailable answer; rows of other
// families get the unavailable one whatever their catalogue says.
ResponseError not_built_error(const MethodRow& row) {
  if (row.family == F::Sync && catalogue_texts(row.catalogue).not_built_is_error)
    return catalogue_error(row.catalogue, row.operation);
  return catalogue_unavailable(row.catalogue, row.operation);
}

}  // namespace vorlith_host::router
