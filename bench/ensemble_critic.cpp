// The ensemble critic through the built host beside what it is made of done
// bare in this program, one run, medians kept: ensemble_run_critic of a
// supervised run of five forks, each answer 6,000 characters, scored by the
// scripted loopback provider, beside the same prompt build, one
// send_request to a provider of its own and the store call, plus one
// host_status round trip (target 1.3x). Every round of every side stores one
// evaluation. The host and the bare sides each write a database file of
// their own, seeded alike: a write through another connection would empty
// the other's page cache, and the host is its profile's one writer.
//
// Beside that baseline, in the same rounds, the floors of what the command
// cannot skip, each one more step of it done bare: the preparation against
// the run's current forks; then a list_personas round trip in place of the
// host_status one, which adds the start of a backend command's worker
// thread and its deadline watchdog; then the body run on a thread of its
// own that the caller waits for, as the command's model call runs. Each is
// printed as a row of its own. Prints JSON lines.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "platform/thread_beside.hpp"
#include "vorlith_agent/backend/critic_command.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_machine/fixtures/machine_attempts.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_providers/dispatch.hpp"
#include "vorlith_supervised_runs/critic/critic_preparation.hpp"
#include "vorlith_supervised_runs/critic/ensemble_critic.hpp"
#include "vorlith_supervisor/runs/ensemble_critic.hpp"
#include "vorlith_supervisor/runs/run_creation.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_testkit/scripted_provider.hpp"
#include "vorlith_testkit/supervised_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace sdb = vorlith_persistence::session_db;
namespace http = vorlith_testkit::http;
namespace backend = vorlith_agent::backend;
namespace runs = vorlith_supervised_runs;
using bench_support::timed_ms;
using nlohmann::json;

constexpr int kRounds = 121;
constexpr int kForks = 5;
constexpr std::size_t kOutputChars = 6000;

using bench_support::fail;

template <class... Values>
void exec(const sdb::SessionDb& db, std::string_view sql, const Values&... values) {
  auto locked = db.lock_connection();
  sdb::Statement statement;
  if (auto ok = sdb::prepare_bound(statement, locked.db(), sql, values...); !ok) fail(ok.error().display());
  if (auto stepped = statement.step(); !stepped) fail(stepped.error().display());
}

// Fork k's answer: report-like lines, exactly the critic's bound in length.
std::string output_of(int k) {
  std::string out;
  for (int line = 0; out.size() < kOutputChars; ++line)
    out += "fork " + std::to_string(k) + " step " + std::to_string(line) + ": changed the parser and ran its tests\n";
  out.resize(kOutputChars);
  return out;
}

// The run "r" of five forks "f{k}", each finished with a stored native
// answer of its dispatch "d{k}".
void seed(const sdb::SessionDb& db) {
  {
    auto locked = db.lock_connection();
    if (auto ok = vorlith_testkit::seed_supervised_parent(locked.db()); !ok) fail(ok.error().display());
  }
  auto created = vorlith_supervisor::create_supervised_run(db, vorlith_testkit::supervised_run("r", kForks), 1000);
  if (!created) fail(created.error().display());
  for (int k = 0; k < kForks; ++k) {
    const std::string n = std::to_string(k);
    std::int64_t seq = 0;
    {
      auto locked = db.lock_connection();
      // A finished native attempt: the journal reaches its terminal phase only through a live launch.
      const std::string dispatch = "d" + n;
      const std::string job = "job-d" + n;
      const std::string fork = "f" + n;
      const std::string thread = "th-d" + n;
      const std::string prompt_sha256(64, '0');
      if (auto seeded = vorlith_machine::fixtures::seed_machine_attempt(
              locked.db(), {dispatch, job, "r", fork, "gen", "c", "{}", prompt_sha256, 1, {}}, "terminal", thread,
              "tu");
          !seeded)
        fail(seeded.error().display());
      sdb::Statement next;
      if (auto ok = sdb::prepare_bound(next, locked.db(), vorlith_supervisor::statements::kNextEventSeq, "r");
          !ok || !next.step().value_or(false))
        fail("no next event");
      seq = next.column_int64(0);
    }
    exec(db, vorlith_supervisor::statements::kInsertEvent, "r", seq, "f" + n, "machine_response",
         json{{"details", {{"text", output_of(k)}}},
              {"dispatch_id", "d" + n},
              {"thread_id", "th-d" + n},
              {"turn_id", "tu"}}
             .dump(),
         std::int64_t{1});
  }
}

// The model's evaluation of all five forks.
std::string reply() {
  json scores = json::array();
  for (int k = 0; k < kForks; ++k)
    scores.push_back({{"fork_id", "f" + std::to_string(k)}, {"score", 9 - k}, {"rationale", "complete and tested"}});
  return json{{"scores", scores}, {"recommended_fork_id", "f0"}}.dump();
}

// One row of a floor: the command beside the bare steps it cannot skip.
void report_floor(const char* floor, double floor_ms, bench_support::Sides sides) {
  // Reported, not judged.
  bench_support::report_untargeted(
      "ensemble_run_critic_5_forks_6000_chars_floor", sides.ours, "ms", floor, floor_ms,
      bench_support::field("baseline_median_ms", sides.baseline, "%.4f") +
          bench_support::field("floor_ratio_to_baseline", floor_ms / sides.baseline, "%.2f"));
  std::fflush(stdout);
}

}  // namespace

int main() {
  http::ProxyEnvironmentCleared no_proxies;
  bench_support::ScratchDir scratch("vorlith-bench-ensemble-critic");
  const fs::path profile = scratch.base / "data" / "profile";
  const fs::path home = scratch.base / "home";
  const fs::path bare_root = scratch.base / "bare";
  fs::create_directories(profile);
  fs::create_directories(home);
  fs::create_directories(bare_root);
  auto opened = sdb::SessionDb::open(profile / "sessions.db");
  if (!opened) fail(opened.error().display());
  const sdb::SessionDb& db = *opened;
  seed(db);
  auto bare_opened = sdb::SessionDb::open(bare_root / "sessions.db");
  if (!bare_opened) fail(bare_opened.error().display());
  const sdb::SessionDb& bare_db = *bare_opened;
  seed(bare_db);

  // The host's calls and the bare ones each have a server of their own,
  // answering every request with the same evaluation.
  const std::string evaluation = reply();
  http::ScriptedProvider model(http::WireStyle::Anthropic);
  http::ScriptedProvider bare_model(http::WireStyle::Anthropic);
  for (auto* provider : {&model, &bare_model})
    provider->answer_aside([](const http::ReceivedRequest&) { return true; },
                           http::ScriptedAnswer::saying({evaluation}));

  // The request as the front end sends it: the forks at the run's version.
  std::string version;
  {
    auto locked = db.lock_connection();
    auto snapshot = vorlith_supervisor::build_critic_snapshot(locked.db(), "r");
    if (!snapshot) fail(snapshot.error().display());
    version = snapshot->version;
  }
  json forks = json::array();
  for (int k = 0; k < kForks; ++k) {
    const std::string n = std::to_string(k);
    forks.push_back({{"fork_id", "f" + n},
                     {"tile_id", "t" + n},
                     {"cwd", "/src"},
                     {"pid", nullptr},
                     {"attempt", 1},
                     {"dispatch_id", "d" + n},
                     {"version", version}});
  }
  const json args = {{"run_id", "r"}, {"forks", forks}, {"config", model.config()}};
  const std::string request =
      bench_support::BenchHost::request("backend_invoke", bench_support::invoke("ensemble_run_critic", args));

  // The bare side's inputs, made once: the checked forks and their answers,
  // the small model's configuration, and the scores the reply carries.
  auto bare_args = vorlith_core::record::from_value<backend::CriticArgs>(
      json{{"run_id", "r"}, {"forks", forks}, {"config", bare_model.config()}});
  if (!bare_args) fail("critic arguments: " + bare_args.error().display());
  auto prepared = runs::prepare_ensemble_critic(bare_db, "r", bare_args->forks);
  if (!prepared) fail(prepared.error());
  if (prepared->inputs.size() != kForks) fail("not every fork has an answer");
  const auto config = backend::critic_config(*bare_args);
  const std::string system(vorlith_supervised_runs::ensemble_critic::kCriticSystemPrompt);
  std::vector<vorlith_supervisor::EnsembleCriticScore> scores;
  for (int k = 0; k < kForks; ++k) scores.push_back({"f" + std::to_string(k), 9.0 - k, "complete and tested"});

  bench_support::BenchHost host("ensemble_critic", profile.string(), {{"HOME", home.string()}});
  std::atomic<bool> never{false};
  const vorlith_providers::CallContext call{&never, nullptr};
  std::size_t sent_length = 0;
  // The bare critic: optionally the preparation, then the prompt build, the
  // model call and the store.
  auto bare_critic = [&](bool prepare) {
    std::optional<runs::PreparedCritic> fresh;
    if (prepare) {
      auto again = runs::prepare_ensemble_critic(bare_db, "r", bare_args->forks);
      if (!again || again->inputs.size() != kForks) fail("bare preparation");
      fresh = std::move(*again);
    }
    const runs::PreparedCritic& used = fresh ? *fresh : *prepared;
    const std::string prompt = vorlith_supervised_runs::ensemble_critic::build_critic_prompt(used.inputs);
    sent_length = prompt.size();
    const std::vector<json> messages{json{{"content", prompt}, {"role", "user"}}};
    const vorlith_providers::ProviderRequest call_request{
        config, system, messages, std::nullopt, std::nullopt, vorlith_providers::kCriticMaxTokens, nullptr};
    auto response = vorlith_providers::send_request(call, call_request);
    if (!response || response->text != evaluation) fail("bare request");
    auto stored = vorlith_supervisor::store_critic_scores(bare_db, used.snapshot, scores, "f0");
    if (!stored || !*stored) fail("bare store");
  };
  const json personas = bench_support::invoke("list_personas", json::object());
  auto personas_trip = [&] {
    auto answer = host.round_trip("backend_invoke", personas);
    if (answer.find(R"("ok":true)") == std::string::npos) fail("list_personas: " + answer.substr(0, 300));
  };
  const std::vector<std::function<double()>> sides{
      [&] {
        return timed_ms([&] {
          auto answer = host.round_trip(request);
          if (answer.find(R"("recommended_fork_id":"f0")") == std::string::npos ||
              answer.find(R"("stale":false)") == std::string::npos)
            fail("critic: " + answer.substr(0, 300));
        });
      },
      // The issue's baseline.
      [&] {
        return timed_ms([&] {
          bare_critic(false);
          host.status_trip();
        });
      },
      [&] {
        return timed_ms([&] {
          bare_critic(true);
          host.status_trip();
        });
      },
      [&] {
        return timed_ms([&] {
          bare_critic(true);
          personas_trip();
        });
      },
      [&] {
        return timed_ms([&] {
          auto body = vorlith_platform::spawn_named_thread_beside_caller("bench-critic", [&] { bare_critic(true); });
          if (!body) fail("no thread for the bare critic");
          body->join();
          personas_trip();
        });
      },
  };
  const auto m = bench_support::rotate(kRounds, sides, 3);
  const bench_support::Sides measured{m[0], m[1]};
  const auto worker = bench_support::time_worker_start(host, kRounds);
  bench_support::report_ms("ensemble_run_critic_5_forks_6000_chars",
                           "bare prompt build, send_request and store_critic_scores plus host_status", measured, 1.3,
                           "\"forks\":5,\"output_chars\":6000,\"rounds\":" + std::to_string(kRounds) +
                               ",\"prompt_bytes\":" + std::to_string(sent_length) + "," +
                               bench_support::worker_start_fields(worker, measured));
  report_floor("baseline plus prepare_ensemble_critic", m[2], measured);
  report_floor("baseline plus prepare_ensemble_critic, list_personas round trip in place of host_status", m[3],
               measured);
  report_floor(
      "baseline plus prepare_ensemble_critic, list_personas round trip in place of host_status, the body on a "
      "thread of its own",
      m[4], measured);
  return 0;
}
