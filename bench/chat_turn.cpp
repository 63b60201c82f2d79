// A chat turn's preparation and its token estimate, each beside a bare
// baseline doing the necessary work, in one run with the sides alternating
// and medians reported:
// - the time from starting a turn to its first model request, on a session
//   of 200 stored messages and 3 compactions in a database holding 100,000
//   memory entries, beside the bare reads the turn needs (the recent
//   messages, the compaction ledger and the two recall statements)
//   (target: within 2x);
// - estimate_tokens over a 1 MB transcript beside a bare count of the UTF-8
//   characters of the same bytes (target: within 3x).
// Prints one JSON line per measurement.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "scripted_model.hpp"
#include "vorlith_agent/agent_globals.hpp"
#include "vorlith_agent/chat/chat_turn.hpp"
#include "vorlith_agent/runtime/compaction.hpp"
#include "vorlith_agent/memory_hook.hpp"
#include "vorlith_agent/session_persist.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/types/memory_policies.hpp"
#include "vorlith_persistence/session_db/fixtures/memory.hpp"
#include "vorlith_persistence/session_db/history.hpp"
#include "vorlith_persistence/session_db/memory_lifecycle.hpp"
#include "vorlith_persistence/session_db/observational_memory.hpp"
#include "vorlith_persistence/session_db/process_handle.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace chat = vorlith_agent::chat;
namespace sdb = vorlith_persistence::session_db;
using bench_support::alternate;
using bench_support::Sides;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using vorlith_agent::testing::ScriptedAnswer;
using vorlith_agent::testing::ScriptedModel;

constexpr int kRounds = 31;

void report(const char* measure, const char* baseline, Sides sides, double target, const char* unit) {
  bench_support::print_result({.benchmark = measure,
                               .figure = sides.ours,
                               .unit = unit,
                               .target = bench_support::Target::ratio_at_most(target),
                               .floor = baseline,
                               .floor_figure = sides.baseline,
                               .fields = ""});
  std::fflush(stdout);
}

using bench_support::fail;

void first_request_to_preparation() {
  vorlith_testkit::TempDir dir("vorlith-bench-chat");
  auto opened = sdb::SessionDb::open(dir.path() / "sessions.db");
  if (!opened) fail(opened.error().display());
  const sdb::SessionDb db = *opened;
  sdb::install_process_session_db(db);
  auto hook = std::make_shared<vorlith_agent::session_persist::SessionDbPersistHook>(db);
  auto memory = std::make_shared<vorlith_agent::memory_hook::SessionDbMemoryHook>(db);
  vorlith_agent::agent_globals::install_session_persist_hook(hook);
  vorlith_agent::agent_globals::install_memory_hook(memory);
  // No memory work after each turn: it is not part of what is measured.
  auto policies = vorlith_core::types::MemoryPolicies::defaults();
  policies.sync_turn.enabled = false;
  vorlith_core::memory_policy::set_policies(policies);

  std::filesystem::create_directories(dir.path() / "project");
  vorlith_core::types::WorkspaceSnapshot snapshot;
  snapshot.active_project = (dir.path() / "project").string();
  const std::string workspace = sdb::WorkspaceIdentity::from_directory(*snapshot.active_project);

  // The session: 200 messages of about 1 KiB and 3 compactions.
  vorlith_agent::session_persist::TurnBeginRequest begin;
  begin.workspace_id = workspace;
  begin.workspace_name = "project";
  begin.workspace_path = *snapshot.active_project;
  begin.agent_type = "rozozozez";
  begin.provider = "anthropic";
  begin.model = "m";
  auto turn = hook->begin_turn(begin);
  if (!turn) fail("no turn");
  const std::string filler(1000, 'w');
  for (int i = 0; i < 200; ++i) {
    const std::string content =
        vorlith_core::json::dump_compact(json{{"text", "message " + std::to_string(i) + " " + filler}, {"type", "User"}});
    if (!(i % 2 ? hook->append_assistant_message(turn, content) : hook->append_user_message(turn, content)))
      fail("append failed");
  }
  for (int c = 0; c < 3; ++c) {
    hook->record_compaction(turn, {.summary_text = "summary " + std::to_string(c),
                                   .summarizer_model = "m",
                                   .summarizer_provider = "anthropic",
                                   .from_seq = 1,
                                   .to_seq = 10 * (c + 1),
                                   .tokens_summarized = 100,
                                   .tokens_summary = 10});
  }
  hook->finalize_turn(turn, {"end_turn", std::nullopt, std::nullopt, std::nullopt});
  const std::string session = vorlith_core::hex_lower(turn->session_id());

  // 100,000 approved memory entries across the persona's and the
  // workspace's namespaces, each with a confidence, which no store insert
  // writes.
  {
    std::vector<sdb::fixtures::MemoryEntrySeed> entries;
    entries.reserve(100'000);
    const std::string namespaces[] = {"persona:full", "workspace:" + workspace, "persona:devops"};
    for (std::int64_t i = 0; i < 100'000; ++i)
      entries.push_back({.namespace_ = namespaces[i % 3],
                         .kind = "fact",
                         .content = "entry " + std::to_string(i) + " about the build with tool" +
                                    std::to_string(i % 997) + " and pnpm workspace " + std::to_string(i % 13),
                         .confidence = 0.8,
                         .importance = 0.5,
                         .created_at = i,
                         .updated_at = i,
                         .device_id = "bench"});
    auto locked = db.lock_connection();
    if (auto ok = sdb::fixtures::seed_memory_entries(locked.db(), entries); !ok) fail(ok.error().display());
  }

  ScriptedModel model(vorlith_providers::ProviderWireStyle::Anthropic);
  std::mutex mutex;
  Clock::time_point asked;
  int turns = 0;
  const std::string question = "how does pnpm build the workspace?";

  auto ours = [&] {
    ScriptedAnswer a;
    a.text = "ok";
    a.before = [&](auto&) {
      std::lock_guard lock(mutex);
      asked = Clock::now();
    };
    model.push(std::move(a));
    chat::ChatTurnRequest r;
    r.messages = {{"user", question}};
    r.run_id = "bench-" + std::to_string(turns);
    r.client_message_id = "c-" + std::to_string(turns);
    ++turns;
    r.requested_session_id = session;
    auto state = chat::validate_run_request(*r.run_id, 0, question);
    if (!state) fail(state.error());
    r.run_state = *state;
    r.config = model.config();
    r.config.compaction_enabled = false;
    r.workspace = snapshot;
    const auto start = Clock::now();
    auto result = chat::run_chat_blocking(std::move(r));
    if (!result || *result != "ok") fail(result ? *result : result.error());
    std::lock_guard lock(mutex);
    return std::chrono::duration<double, std::milli>(asked - start).count();
  };

  const std::vector<std::string> namespaces{"persona:full", "workspace:" + workspace};
  // The terms the recall hook takes from the question, newest first, and its
  // two limits.
  const std::string match = "\"workspace\" OR \"the\" OR \"build\" OR \"pnpm\" OR \"does\" OR \"how\"";
  auto bare = [&] {
    return bench_support::timed_ms([&] {
      auto recent = sdb::list_recent_messages(db, session);
      auto ledger = sdb::list_compactions(db, session);
      auto facts = sdb::search_memory_entries(db, match, namespaces, vorlith_agent::memory_hook::kFactFetchLimit);
      auto observations = sdb::search_observations(db, match, workspace, vorlith_agent::memory_hook::kObservationLimit);
      if (!recent || !ledger || !facts || !observations) fail("bare reads failed");
    });
  };
  report("chat_turn_first_request", "recent messages, compactions and the two recall statements",
         alternate(kRounds, ours, bare, 2), 2.0, "ms");
}

void token_estimate() {
  std::vector<json> transcript;
  std::string bytes;
  // 200 messages, 5 KB each, mixed one-, two- and three-byte characters.
  const std::string body = [] {
    std::string s;
    while (s.size() < 5000) s += "ascii text é ü 文字 ";
    return s;
  }();
  for (int i = 0; i < 200; ++i) {
    transcript.push_back(json{{"role", i % 2 ? "assistant" : "user"}, {"content", body}});
    bytes += body;
  }
  volatile std::int64_t sink = 0;
  auto ours = [&] {
    return bench_support::timed_ms([&] { sink = vorlith_agent::compaction::estimate_tokens(transcript); });
  };
  auto bare = [&] {
    return bench_support::timed_ms([&] {
      std::int64_t count = 0;
      for (unsigned char b : bytes) count += (b & 0xC0) != 0x80 ? 1 : 0;
      sink = count / 4;
    });
  };
  report("estimate_tokens_1mb", "UTF-8 character count of the same bytes", alternate(kRounds, ours, bare, 2), 3.0, "ms");
}

}  // namespace

int main() {
  first_request_to_preparation();
  token_estimate();
  return 0;
}
