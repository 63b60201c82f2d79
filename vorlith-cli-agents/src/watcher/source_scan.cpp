// One pass over the transcript stores below the pinned home: list and read
// under the scan's deadline and budgets, then record and emit each source's
// changes in order.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vorlith_cli_agents/agent_watch.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_cli_agents/history.hpp"
#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_cli_agents/last_response.hpp"

namespace vorlith_cli_agents::watcher {
namespace {

namespace discovery = vorlith_team::discovery;
using vorlith_team::FileTime;
using vorlith_team::UniqueFd;
using vorlith_team::WatcherScanBudget;
using vorlith_team::WatcherSourceLabels;
using vorlith_team::WatcherSourceSnapshot;
using Items = std::vector<WatcherSourceSnapshot>;

// The items a scan read, for sources whose tables are known while it reads.
// A file every source of its kind already tracks at the same modification
// time and size makes no change, and its text is never looked at (the table
// check comes first); the text is let go as soon as it is read, so the next
// read reuses its storage instead of the scan holding up to the whole read
// budget in memory it has to fault in afresh.
struct Collected {
  // Borrowed from scan_sources, so lookups see the tables as the previous scan left them; nothing
  // is recorded until all reading is done.
  const std::vector<WatcherSource>& sources;
  Items items;

  // The comparison must stay the same as the early return in detect_change. If this one were
  // looser, an item whose text was dropped would go on to be parsed as an empty transcript. With
  // no source of the item's kind the answer is true, since nobody would read the text.
  bool unchanged(const WatcherSourceSnapshot& item) const {
    for (const auto& source : sources) {
      if (source.kind != item.agent_kind) continue;
      auto tracked = source.tracking.find(item.labels.key);
      if (tracked == source.tracking.end() || tracked->second.modified != item.modified ||
          tracked->second.size != item.size)
        return false;
    }
    return true;
  }

  void add(WatcherSourceSnapshot item) {
    if (unchanged(item)) {
      // Swapping with an empty string gives the storage up, where clear() would usually keep the
      // capacity.
      std::string().swap(item.head);
      std::string().swap(item.tail);
    }
    items.push_back(std::move(item));
  }
};

using Step = std::expected<void, std::string>;

// The sessions directory itself is depth 0, so directories at depths 0 to 8 are listed and the
// recursion stays bounded.
constexpr int kCodexDepthLimit = 9;
// This is 2^53 - 1, up to which a double holds every integer exactly; milliseconds_of clamps to
// it.
constexpr std::uint64_t kMaxSafeMs = 9'007'199'254'740'991ULL;

// Seconds are floored rather than truncated, so the nanoseconds are never negative and two times
// compare field by field. A moment 0.25 s before the epoch is -1 s and 750,000,000 ns.
FileTime wall_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  return {seconds.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count()};
}

// The length test turns away a file named just ".jsonl", which is exactly six characters and has
// no stem to name a thread by.
bool is_transcript_name(std::string_view name) { return name.size() > 6 && name.ends_with(".jsonl"); }

// A directory below `parent`, none when absent (or a link, or no directory).
std::expected<std::optional<UniqueFd>, std::string> open_dir(int parent, std::string_view name) {
  return discovery::open_watcher_dir(parent, name);
}

// Opens each name in turn below `root`; none when one is absent.
std::expected<std::optional<UniqueFd>, std::string> open_path(int root, std::initializer_list<std::string_view> names) {
  // There are three outcomes to tell apart: an error, which ends the scan; an empty optional,
  // which means the agent has no store here; and an open descriptor. The root stays the caller's
  // and is not closed.
  std::optional<UniqueFd> current;
  for (auto name : names) {
    auto next = open_dir(current ? current->get() : root, name);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return std::optional<UniqueFd>();
    // The child is already open when the assignment closes its parent, so one descriptor is held
    // between steps.
    current = std::move(**next);
  }
  return current;
}

// The labels are made only for a file that was read: most files of a large
// store are left out for their age or the byte budget.
template <class MakeLabels>
Step read_into(Collected& items, int directory, std::string_view name, std::uint8_t kind, MakeLabels make_labels,
               bool whole_file, WatcherScanBudget& budget) {
  // Placeholder labels go in and are replaced once the read has yielded an item. An empty result
  // is a file left out and not an error, so the caller goes on with the next name.
  auto read = discovery::read_watcher_file(directory, name, kind, WatcherSourceLabels{}, whole_file, budget);
  if (!read) return std::unexpected(std::move(read.error()));
  if (*read) {
    (*read)->labels = make_labels();
    items.add(std::move(**read));
  }
  return {};
}

bool is_subagent_name(std::string_view name) { return name.starts_with("agent-") && name.ends_with(".jsonl"); }

Step scan_claude_workflows(Collected& items, int subagents, std::string_view project, std::string_view session,
                           WatcherScanBudget& budget) {
  auto workflows = open_dir(subagents, "workflows");
  if (!workflows) return std::unexpected(std::move(workflows.error()));
  if (!*workflows) return {};
  auto runs = discovery::scan_watcher_dir((*workflows)->get(), budget);
  if (!runs) return std::unexpected(std::move(runs.error()));
  for (const auto& run : *runs) {
    if (!run.starts_with("wf_")) continue;
    auto run_dir = open_dir((*workflows)->get(), run);
    if (!run_dir) return std::unexpected(std::move(run_dir.error()));
    if (!*run_dir) continue;
    auto files = discovery::scan_watcher_dir((*run_dir)->get(), budget);
    if (!files) return std::unexpected(std::move(files.error()));
    for (const auto& file : *files) {
      if (!is_subagent_name(file)) continue;
      // The lambda captures by reference and is called inside read_into, while the loop's names
      // are still alive. The key has no leading slash and the path has one; otherwise they are the
      // same text.
      auto labels = [&] {
        std::string tail = fmt::format("{}/{}/subagents/workflows/{}/{}", project, session, run, file);
        return WatcherSourceLabels{"claude/" + tail, "/claude/" + tail, std::string(discovery::name_before_dot(file)),
                                   std::string(project), run};
      };
      if (auto ok = read_into(items, (*run_dir)->get(), file, kClaude, labels, false, budget); !ok) return ok;
    }
  }
  return {};
}

// A conversation's sub-agents (compaction among them) keep their own
// transcripts beside its workflow runs.
Step scan_claude_subagents(Collected& items, int conversation, std::string_view project, std::string_view session,
                           WatcherScanBudget& budget) {
  auto subagents = open_dir(conversation, "subagents");
  if (!subagents) return std::unexpected(std::move(subagents.error()));
  if (!*subagents) return {};
  auto names = discovery::scan_watcher_dir((*subagents)->get(), budget);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& name : *names) {
    // "workflows" is taken out before the name filter, which would otherwise drop it, as it is a
    // directory and not an agent file.
    if (name == "workflows") {
      if (auto ok = scan_claude_workflows(items, (*subagents)->get(), project, session, budget); !ok) return ok;
      continue;
    }
    if (!is_subagent_name(name)) continue;
    auto labels = [&] {
      std::string tail = fmt::format("{}/{}/subagents/{}", project, session, name);
      return WatcherSourceLabels{"claude/" + tail, "/claude/" + tail, std::string(discovery::name_before_dot(name)),
                                 std::string(project), std::nullopt};
    };
    if (auto ok = read_into(items, (*subagents)->get(), name, kClaude, labels, false, budget); !ok) return ok;
  }
  return {};
}

// Below each project directory an entry is either a conversation's transcript or the directory of
// a conversation, which is searched for sub-agents. The project label is the folder's encoded name
// and not a real path; claude_project_matches later compares it with encoded session directories.
Step scan_claude(Collected& items, int home, WatcherScanBudget& budget) {
  auto projects = open_path(home, {".claude", "projects"});
  if (!projects) return std::unexpected(std::move(projects.error()));
  if (!*projects) return {};
  auto names = discovery::scan_watcher_dir((*projects)->get(), budget);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& project : *names) {
    auto project_dir = open_dir((*projects)->get(), project);
    if (!project_dir) return std::unexpected(std::move(project_dir.error()));
    if (!*project_dir) continue;
    auto entries = discovery::scan_watcher_dir((*project_dir)->get(), budget);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const auto& entry : *entries) {
      if (is_transcript_name(entry)) {
        auto labels = [&] {
          return WatcherSourceLabels{fmt::format("claude/{}/{}", project, entry),
                                     fmt::format("/claude/{}/{}", project, entry),
                                     std::string(discovery::name_before_dot(entry)), project, std::nullopt};
        };
        if (auto ok = read_into(items, (*project_dir)->get(), entry, kClaude, labels, false, budget); !ok) return ok;
        continue;
      }
      // Other entries are simply tried as directories. A plain file or a link gives none and is
      // passed over.
      auto conversation = open_dir((*project_dir)->get(), entry);
      if (!conversation) return std::unexpected(std::move(conversation.error()));
      if (!*conversation) continue;
      if (auto ok = scan_claude_subagents(items, (*conversation)->get(), project, entry, budget); !ok) return ok;
    }
  }
  return {};
}

// Newest first: dated directories and rollout names sort by time.
Step walk_codex(Collected& items, int directory, int depth, const std::string& prefix, WatcherScanBudget& budget) {
  // Reaching the limit counts as success, so a tree that is too deep loses its lower levels
  // without failing the scan.
  if (depth >= kCodexDepthLimit) return {};
  auto names = discovery::scan_watcher_dir(directory, budget);
  if (!names) return std::unexpected(std::move(names.error()));
  // Walking the listing backwards lets the newest files use the budget first, so that the oldest
  // are the ones left out when it runs short.
  for (auto it = names->rbegin(); it != names->rend(); ++it) {
    const std::string& name = *it;
    if (!is_transcript_name(name)) {
      auto child = open_dir(directory, name);
      if (!child) return std::unexpected(std::move(child.error()));
      if (!*child) continue;
      // The prefix grows with each level, so keys stay relative to the sessions directory: a file
      // x.jsonl under 2025/01 gets the key codex/2025/01/x.jsonl.
      if (auto ok = walk_codex(items, (*child)->get(), depth + 1, prefix + name + "/", budget); !ok) return ok;
      continue;
    }
    auto labels = [&] {
      std::string relative = prefix + name;
      // The project label stays empty because the path does not tell it; detect_change takes it
      // from the transcript's first record.
      return WatcherSourceLabels{"codex/" + relative, "/codex/" + relative, codex_thread_id(name), "", std::nullopt};
    };
    if (auto ok = read_into(items, directory, name, kCodex, labels, false, budget); !ok) return ok;
  }
  return {};
}

Step scan_codex(Collected& items, int home, WatcherScanBudget& budget) {
  auto sessions = open_path(home, {".codex", "sessions"});
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  if (!*sessions) return {};
  return walk_codex(items, (*sessions)->get(), 0, "", budget);
}

Step scan_amp(Collected& items, int home, WatcherScanBudget& budget) {
  auto threads = open_path(home, {".local", "share", "amp", "threads"});
  if (!threads) return std::unexpected(std::move(threads.error()));
  if (!*threads) return {};
  auto names = discovery::scan_watcher_dir((*threads)->get(), budget);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& name : *names) {
    if (name.size() <= 5 || !name.starts_with("T-") || !name.ends_with(".json")) continue;
    auto labels = [&] {
      return WatcherSourceLabels{"amp/" + name, "/amp/" + name, std::string(discovery::name_before_dot(name)), "",
                                 std::nullopt};
    };
    // The whole file is asked for because an Amp thread is one JSON document, which detect_change
    // parses in full; a cut-off tail would not parse.
    if (auto ok = read_into(items, (*threads)->get(), name, kAmp, labels, true, budget); !ok) return ok;
  }
  return {};
}

// Times before the epoch become 0, since the result is unsigned. For example, 5 s and 250,900,000
// ns give 5250, the rest of the millisecond being dropped.
std::uint64_t milliseconds_of(FileTime time) {
  if (time.seconds < 0) return 0;
  auto ms = static_cast<std::uint64_t>(time.seconds) * 1000 + static_cast<std::uint64_t>(time.nanoseconds) / 1'000'000;
  return std::min(ms, kMaxSafeMs);
}

bool has_control(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// The working directory a Codex session names in its first record.
std::string codex_project(const WatcherSourceSnapshot& item) {
  // The session record is the first line of the file, so the head is preferred; the tail stands in
  // when there is no head.
  std::string_view text = item.head.empty() ? item.tail : item.head;
  std::string_view line = text.substr(0, text.find('\n'));
  // Parsing without exceptions turns a broken or cut-off line into a discarded value, which is not
  // an object and so gives an empty project. bind_change leaves a change with an empty project
  // unbound.
  auto record = nlohmann::json::parse(line, nullptr, false);
  if (!record.is_object()) return "";
  auto type = record.find("type");
  auto payload = record.find("payload");
  if (type == record.end() || *type != "session_meta" || payload == record.end() || !payload->is_object()) return "";
  auto cwd = payload->find("cwd");
  if (cwd == payload->end() || !cwd->is_string()) return "";
  const auto& value = cwd->get_ref<const std::string&>();
  // The path comes from a file's content, so only an absolute path of at most 4096 bytes without
  // control characters is passed on to session matching and the log.
  if (value.empty() || value.size() > 4096 || value.front() != '/' || has_control(value)) return "";
  return value;
}

// The change one item makes, recorded in the source's tables; none when it
// makes none.
std::optional<WatcherChange> detect_change(WatcherSource& source, const WatcherSourceSnapshot& item, FileTime now) {
  // Whole seconds of age, with one taken off when the nanoseconds have to borrow: from 90.7 to
  // 100.2 the difference of 10 becomes 9. A file dated ahead has age 0. Because the test below is
  // for the cutoff plus one, a file a fraction of a second past the cutoff still counts.
  std::int64_t age = now.seconds - item.modified.seconds;
  if (now < item.modified) age = 0;
  else if (now.nanoseconds < item.modified.nanoseconds) --age;
  if (age >= kCutoffSeconds + 1) return std::nullopt;
  const std::string& key = item.labels.key;
  auto tracked = source.tracking.find(key);
  if (tracked != source.tracking.end() && tracked->second.modified == item.modified && tracked->second.size == item.size)
    return std::nullopt;
  // Copied out before the tables are written, because the entry it comes from is overwritten
  // below. Empty means that no status is known yet, which later marks the change as a new entry.
  std::string previous = tracked != source.tracking.end() ? tracked->second.status : std::string();

  std::string status;
  std::string project;
  if (item.agent_kind == kAmp) {
    auto document = nlohmann::json::parse(item.tail, nullptr, false);
    // Nothing is recorded for a document that does not parse, perhaps one caught while being
    // written, so the next scan examines it again even if its time and size stay the same.
    if (document.is_discarded()) return std::nullopt;
    std::uint64_t version = 0;
    if (document.is_object()) {
      auto v = document.find("v");
      if (v != document.end() && v->is_number_unsigned()) version = v->get<std::uint64_t>();
    }
    auto known = source.amp_versions.find(key);
    if (known != source.amp_versions.end() && known->second.version == version) {
      // The file was touched but its version is the same. The new time and size are stored with
      // the old status, so later scans take the early return instead of parsing the document
      // again.
      source.tracking[key] = TrackedFile{item.modified, item.size, previous};
      return std::nullopt;
    }
    status = std::string(jsonl::amp_thread_state(document));
    source.amp_versions[key] = AmpVersion{version, status};
    project = amp_thread_tree_uri(document).value_or("");
  } else {
    // The kind is cast straight to jsonl::AgentKind, so the two sets of numbers must agree. Text
    // without typed records leaves the tables as they were, and the file is looked at again next
    // time.
    auto state = history::transcript_state_of_text(item.tail, static_cast<jsonl::AgentKind>(item.agent_kind));
    if (!state.has_typed_records) return std::nullopt;
    status = std::move(state.state);
    project = item.agent_kind == kClaude ? item.labels.project : codex_project(item);
  }
  source.tracking[key] = TrackedFile{item.modified, item.size, status};
  WatcherChange change;
  change.thread_id = item.labels.thread_id;
  change.project = std::move(project);
  change.status = std::move(status);
  change.path = item.labels.path;
  // Anyone can date a file ahead; a branch observed in the future would
  // refuse every later signal and never look quiet, so no observation is
  // later than the scan that made it.
  change.updated_at_ms = milliseconds_of(std::min(item.modified, now));
  change.new_entry = previous.empty();
  change.before_start = item.modified < source.started_at;
  return change;
}

// Binds, emits and logs the changes in the order they were detected. On a source's first pass,
// files last modified before the watcher started are seed events. They are counted together
// instead of logged singly, and idle ones are dropped, though they are already tracked.
void emit_source(WatcherSource& source, const std::vector<WatcherChange>& changes, bool seed,
                 WatcherScanContext& context, const HostEventEmitter& emit) {
  const std::string_view name = agent_name(source.kind);
  std::uint64_t seed_events = 0;
  for (const auto& change : changes) {
    const bool seed_event = seed && change.before_start;
    if (seed_event && change.status == "idle") continue;
    SessionBinding binding = bind_change(context, source.kind, change.project);
    // A change that was not emitted is neither counted nor logged.
    if (!emit_event(emit, build_event(change, source.kind, binding, seed_event))) continue;
    if (seed_event) {
      ++seed_events;
    } else if (change.new_entry) {
      vorlith_core::log::info(kLogTarget, "[watcher] New {} entry: project={}, thread={}, status={}, session={}", name,
                              change.project, change.thread_id, change.status, binding.tmux_session);
    } else {
      vorlith_core::log::info(kLogTarget, "[watcher] {} changed: project={}, thread={}, status={}, session={}", name,
                              change.project, change.thread_id, change.status, binding.tmux_session);
    }
  }
  if (seed)
    vorlith_core::log::info(kLogTarget, "[watcher] {} seed scan complete, {} items tracked, {} seed events", name,
                            source.tracking.size() + source.amp_versions.size(), seed_events);
}

// The next non-empty component of `rest`, consumed from it.
std::string_view next_component(std::string_view& rest) {
  while (rest.starts_with('/')) rest.remove_prefix(1);
  auto slash = rest.find('/');
  std::string_view component = rest.substr(0, slash);
  rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
  return component;
}

}  // namespace

// Orders keys as paths and not as plain bytes: "a/b" comes before "a-b" because the component "a"
// is less than "a-b", although "-" sorts before "/" as a byte. "a//b" and "a/b" are the same key,
// and a path comes before anything below it.
bool PathKeyLess::operator()(std::string_view a, std::string_view b) const {
  // Compared component by component without splitting: lookups run once
  // per admitted file and scan.
  for (;;) {
    std::string_view x = next_component(a);
    std::string_view y = next_component(b);
    if (x.empty() || y.empty()) return x.empty() && !y.empty();
    if (x != y) return x < y;
  }
}

// The vector is indexed by kind, so the kinds must run from 0 to 2 in step with its size. All
// sources share one start time, against which before_start is judged.
std::vector<WatcherSource> make_sources() {
  std::vector<WatcherSource> sources(3);
  const FileTime now = wall_now();
  for (std::uint8_t kind = kClaude; kind <= kAmp; ++kind) {
    sources[kind].kind = kind;
    sources[kind].started_at = now;
  }
  return sources;
}

// Reads all stores first and touches the tables afterwards. An error while reading therefore
// returns with nothing recorded or emitted and the seed still pending, and the next call can start
// over.
std::expected<void, std::string> scan_sources(std::vector<WatcherSource>& sources, WatcherScanContext& context,
                                              const HostEventEmitter& emit) {
  WatcherScanBudget budget;
  budget.cancel = context.cancel;
  budget.deadline = Clock::now() + kScanDeadline;
  const FileTime started = wall_now();
  // Older files can be left out at reading time, before their text costs any of the budget.
  budget.not_before = FileTime{started.seconds - kCutoffSeconds, started.nanoseconds};
  if (!context.authority) return std::unexpected(std::string("agent watcher authority is unavailable"));

  Collected collected{sources, {}};
  {
    auto home = discovery::check_home_anchor(context.authority->anchor);
    if (!home) return std::unexpected(std::move(home.error()));
    if (auto ok = scan_claude(collected, home->get(), budget); !ok) return ok;
    // Each store gets its own count of directory entries, so a large Claude tree cannot starve
    // Codex or Amp. The deadline is not renewed and covers all three.
    budget.entries_scanned = 0;
    if (auto ok = scan_codex(collected, home->get(), budget); !ok) return ok;
    budget.entries_scanned = 0;
    if (auto ok = scan_amp(collected, home->get(), budget); !ok) return ok;
    if (auto ok = discovery::check_watcher_scan(budget); !ok) return ok;
  }

  for (auto& source : sources) {
    // Cancelling here stops between sources. Those already handled keep their recorded and emitted
    // changes, and the rest stay untouched for a later scan.
    if (context.cancel && context.cancel->load(std::memory_order_acquire))
      return std::unexpected(std::string("agent watcher scan cancelled"));
    // Taken afresh for each source, because binding and emitting the previous one may have taken a
    // while.
    const FileTime now = wall_now();
    std::vector<WatcherChange> changes;
    for (const auto& item : collected.items) {
      if (item.agent_kind != source.kind) continue;
      // Items past the limit never reach detect_change, so their table entries stay as they were
      // and the next scan still finds them changed.
      if (changes.size() >= kChangesPerSource) break;
      if (auto change = detect_change(source, item, now)) changes.push_back(std::move(*change));
    }
    // The flag is cleared only here, after a complete read, so a source is seeded once, by the
    // first scan that gets this far.
    const bool seed = std::exchange(source.seed_pending, false);
    emit_source(source, changes, seed, context, emit);
  }
  return {};
}

}  // namespace vorlith_cli_agents::watcher
