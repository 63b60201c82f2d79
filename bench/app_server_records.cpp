// The app-server client's record readers and live command ledger beside the
// least code that could do the same work:
//  - reading 10,000 TurnParams and 1,000 ThreadSnapshot values (100 turns
//    each) through the record tables, beside a walk by hand over the same
//    parsed values that copies the same members but builds no error texts
//    (target: within 1.3x);
//  - 4,096 observe_command calls on a fresh live ledger, beside bare
//    std::unordered_map inserts under a std::mutex (target: within 1.5x).
// Medians of alternating rounds; one JSON line per measurement.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "vorlith_codex/app_server/command_ledger.hpp"
#include "vorlith_codex/app_server/protocol.hpp"

namespace {

namespace app_server = vorlith_codex::app_server;
using nlohmann::json;

// A sample reads 10,000 turn records and 1,000 x 100 = 100,000 turns inside snapshots, so the
// snapshots hold most of the turns.
constexpr int kRounds = 9;
constexpr int kTurnParams = 10'000;
constexpr int kSnapshots = 1'000;
constexpr int kTurnsPerSnapshot = 100;

using bench_support::fail;

// The hand walk's turn status: the four names as strings or one-key maps.
std::optional<app_server::TurnStatus> status_by_hand(const json& v) {
  // Points into v, so the name is compared without a copy.
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    // The map form counts only with a null value: {"inProgress": null} is read as inProgress,
    // while {"inProgress": 1} is refused by the condition above.
    name = &v.begin().key();
  } else {
    return std::nullopt;
  }
  if (*name == "completed") return app_server::TurnStatus::Completed;
  if (*name == "interrupted") return app_server::TurnStatus::Interrupted;
  if (*name == "failed") return app_server::TurnStatus::Failed;
  if (*name == "inProgress") return app_server::TurnStatus::InProgress;
  return std::nullopt;
}

// Tells an absent member (null pointer) from one that is present with a JSON null (pointer to a
// null value); the optional members below depend on that difference. The pointer refers into v and
// is valid only as long as v is unchanged.
const json* member(const json& v, const char* key) {
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Checks everything before it builds the result, so a bad record costs no string copies. Members
// it does not ask for, such as the turn's items, are ignored.
std::optional<app_server::TurnParams> turn_params_by_hand(const json& v) {
  if (!v.is_object()) return std::nullopt;
  const json* thread = member(v, "threadId");
  const json* turn = member(v, "turn");
  // Each pointer is tested before it is followed, so a missing member ends the check without a
  // null access.
  if (!thread || !thread->is_string() || !turn || !turn->is_object()) return std::nullopt;
  const json* id = member(*turn, "id");
  const json* status = member(*turn, "status");
  if (!id || !id->is_string() || !status) return std::nullopt;
  auto read_status = status_by_hand(*status);
  if (!read_status) return std::nullopt;
  app_server::TurnParams out;
  out.threadId = thread->get_ref<const std::string&>();
  out.turn.id = id->get_ref<const std::string&>();
  out.turn.status = *read_status;
  return out;
}

// Requires id, cwd and turns and takes the other members when they are present. One bad turn
// refuses the whole snapshot, even if earlier turns were already copied.
std::optional<app_server::ThreadSnapshot> snapshot_by_hand(const json& v) {
  if (!v.is_object()) return std::nullopt;
  const json* id = member(v, "id");
  const json* cwd = member(v, "cwd");
  const json* turns = member(v, "turns");
  if (!id || !id->is_string() || !cwd || !cwd->is_string() || !turns || !turns->is_array()) return std::nullopt;
  app_server::ThreadSnapshot out;
  out.id = id->get_ref<const std::string&>();
  out.cwd = cwd->get_ref<const std::string&>();
  // Absent is fine, but a present value has to be a string: a null here is refused, unlike
  // parentThreadId below, where null counts as absent.
  if (const json* mode = member(v, "historyMode")) {
    if (!mode->is_string()) return std::nullopt;
    out.historyMode = mode->get_ref<const std::string&>();
  }
  // The thread's status and source are copied as raw JSON of whatever type. Only the status of a
  // turn goes through status_by_hand.
  if (const json* status = member(v, "status")) out.status = *status;
  if (const json* source = member(v, "source")) out.source = *source;
  if (const json* parent = member(v, "parentThreadId"); parent && !parent->is_null()) {
    if (!parent->is_string()) return std::nullopt;
    out.parentThreadId = parent->get_ref<const std::string&>();
  }
  // Sized once from the input, so adding the turns does not move those already stored.
  out.turns.reserve(turns->size());
  for (const auto& t : *turns) {
    if (!t.is_object()) return std::nullopt;
    const json* turn_id = member(t, "id");
    const json* status = member(t, "status");
    const json* items = member(t, "items");
    if (!turn_id || !turn_id->is_string() || !status || !items || !items->is_array()) return std::nullopt;
    auto read_status = status_by_hand(*status);
    if (!read_status) return std::nullopt;
    // Added only after the required members have passed. If itemsView is refused later, the
    // half-filled turn is dropped together with out.
    auto& turn = out.turns.emplace_back();
    turn.id = turn_id->get_ref<const std::string&>();
    turn.status = *read_status;
    // Copies each item as a JSON value without looking inside it.
    turn.items.assign(items->begin(), items->end());
    if (const json* view = member(t, "itemsView")) {
      if (!view->is_string()) return std::nullopt;
      turn.itemsView = view->get_ref<const std::string&>();
    }
    if (const json* error = member(t, "error"); error && !error->is_null()) turn.error = *error;
  }
  return out;
}

// Odd n write the status as a string and even n as a one-key map, so both branches of
// status_by_hand are used. For n = 8 the record has thread-1 (8 % 7), turn-8 and {"inProgress":
// null}.
json make_turn_params(int n) {
  return {{"threadId", "thread-" + std::to_string(n % 7)},
          {"turn",
           {{"id", "turn-" + std::to_string(n)},
            {"status", n % 2 ? json("completed") : json({{"inProgress", nullptr}})},
            {"items", json::array()}}}};
}

// parentThreadId and each turn's error are null, which takes the branches that treat null as
// absent. name and preview are members that the hand walk does not read, and each turn holds a
// single item.
json make_snapshot(int n) {
  json turns = json::array();
  for (int t = 0; t < kTurnsPerSnapshot; ++t) {
    turns.push_back(
        {{"id", "turn-" + std::to_string(t)},
         {"status", "completed"},
         {"itemsView", "full"},
         {"items", json::array({{{"id", "item-" + std::to_string(t)}, {"type", "agentMessage"}, {"text", "done"}}})},
         {"error", nullptr}});
  }
  return {{"id", "thread-" + std::to_string(n)},
          {"cwd", "/work/project"},
          {"historyMode", "legacy"},
          {"status", {{"type", "idle"}}},
          {"parentThreadId", nullptr},
          {"source", "vscode"},
          {"name", "a thread"},
          {"preview", "the first message"},
          {"turns", std::move(turns)}};
}

}  // namespace

int main() {
  // All inputs are built before the first round, and both sides read the same values, so no JSON
  // construction is timed.
  std::vector<json> turn_params;
  turn_params.reserve(kTurnParams);
  for (int n = 0; n < kTurnParams; ++n) turn_params.push_back(make_turn_params(n));
  std::vector<json> snapshots;
  snapshots.reserve(kSnapshots);
  for (int n = 0; n < kSnapshots; ++n) snapshots.push_back(make_snapshot(n));

  // Collects a number from each value read, and the exit status depends on it. The reads therefore
  // have a result that is used and cannot be dropped as dead code.
  std::size_t sink = 0;
  auto records = bench_support::alternate(
      kRounds,
      [&] {
        return bench_support::timed_ms([&] {
          for (const auto& v : turn_params) {
            auto read = app_server::read_record<app_server::TurnParams>(v);
            if (!read) fail("TurnParams did not read");
            sink += read->turn.id.size();
          }
          for (const auto& v : snapshots) {
            auto read = app_server::read_record<app_server::ThreadSnapshot>(v);
            if (!read) fail("ThreadSnapshot did not read");
            sink += read->turns.size();
          }
        });
      },
      [&] {
        return bench_support::timed_ms([&] {
          for (const auto& v : turn_params) {
            // Adds to sink in the same way as the other side, so the bookkeeping costs both the
            // same.
            auto read = turn_params_by_hand(v);
            if (!read) fail("TurnParams did not read by hand");
            sink += read->turn.id.size();
          }
          for (const auto& v : snapshots) {
            auto read = snapshot_by_hand(v);
            if (!read) fail("ThreadSnapshot did not read by hand");
            sink += read->turns.size();
          }
        });
      });
  bench_support::report_ratio_ms("app_server_records_read", "by_hand", records, 1.3,
                                 bench_support::field("turn_params", kTurnParams, "%.0f") +
                                     bench_support::field("thread_snapshots", kSnapshots, "%.0f") +
                                     bench_support::field("turns_each", kTurnsPerSnapshot, "%.0f"));

  // The ledger's identities, prepared outside the timed part on both sides.
  std::vector<std::string> items;
  // As many distinct identities as the ledger's bound, so the ledger is filled up to its limit but
  // not asked to take one more.
  for (std::size_t n = 0; n < app_server::kCommandLedgerBound; ++n) items.push_back("call_" + std::to_string(n));
  const std::string thread = "019a-thread";
  const std::string turn = "019a-turn";
  // A sample sums 20 fills, each into a new container, so that one short fill does not decide the
  // result.
  constexpr int kLedgerRepeats = 20;
  auto ledger = bench_support::alternate(
      kRounds,
      [&] {
        // Only the observe loop is added to total. Creating the ledger, installing the observer
        // and destroying both stay outside.
        double total = 0;
        for (int r = 0; r < kLedgerRepeats; ++r) {
          app_server::CommandLedger live;
          // Counted by the observer, which has to be called once for each item.
          std::size_t calls = 0;
          (void)live.install_command_observer(
              [&calls](const std::string&, const std::string&, const std::string&) -> std::expected<void, std::string> {
                ++calls;
                return {};
              });
          total += bench_support::timed_ms([&] {
            for (const auto& item : items) live.observe_command(thread, turn, item);
          });
          // Checks after the timing that the observer saw every item and that the ledger does not
          // report itself incomplete; a ledger that skipped work would otherwise look fast.
          if (calls != items.size() || live.incomplete()) fail("the live ledger lost a command");
          sink += calls;
        }
        return total;
      },
      [&] {
        double total = 0;
        for (int r = 0; r < kLedgerRepeats; ++r) {
          std::mutex mutex;
          // The key is the thread and the item, and the value is the turn that owns the command.
          std::unordered_map<app_server::CommandIdentity, std::string, app_server::CommandIdentityHash> owners;
          total += bench_support::timed_ms([&] {
            for (const auto& item : items) {
              // Locked for each insert and not once around the loop, since the other side also
              // handles each command as a separate call. No other thread competes for this mutex.
              std::lock_guard lock(mutex);
              owners.try_emplace(app_server::CommandIdentity{thread, item}, turn);
            }
          });
          // try_emplace leaves an existing key alone, so a smaller size would reveal a repeated
          // identity.
          if (owners.size() != items.size()) fail("the bare map lost a command");
          sink += owners.size();
        }
        return total;
      });
  bench_support::report_ratio_ms(
      "app_server_command_ledger", "bare_map", ledger, 1.5,
      bench_support::field("observe_command_calls", static_cast<double>(items.size()), "%.0f") +
          bench_support::field("repeats", kLedgerRepeats, "%.0f"));
  // sink can be 0 only if nothing was read or counted, and that gives exit status 1.
  return sink == 0 ? 1 : 0;
}
