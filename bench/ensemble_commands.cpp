// The ensemble commands through the built host, each beside what it is made
// of done bare in this program on a handle of its own to the same file, one
// run, alternating, medians kept:
// - ensemble_open_patch_review (a review opened before: the replay) beside
//   the bare store call plus one host_status round trip (target 1.3x);
// - ensemble_finish_fork of a legacy fork (status and summary written each
//   time) beside the bare store call plus one host_status round trip
//   (target 1.3x);
// - ensemble_load_patch_review beside open, read and SHA-256 of the artifact
//   (target 1.3x). An answer frame carries at most 2 MiB, so the patch is the
//   largest that fits one (1,900,000 bytes) rather than the 4 MiB display
//   bound; the host_status round trip and a request of the patch's size that
//   the host's argument reader refuses (the same bytes crossing the pipe and
//   parsed once, the other way) are printed as floors.
// Prints one JSON line per measurement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "bench_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervisor/catalogue.hpp"
#include "vorlith_supervisor/ensemble_commands.hpp"
#include "vorlith_supervisor/patch_review.hpp"
#include "vorlith_supervisor/validation_snapshot.hpp"

namespace {

namespace fs = std::filesystem;
namespace sdb = vorlith_persistence::session_db;
using nlohmann::json;
using bench_support::invoke;
using bench_support::report_ms;
using bench_support::timed_ms;

constexpr int kRounds = 41;
constexpr std::size_t kPatchBytes = 1'900'000;

[[noreturn]] void fail(const std::string& what) { bench_support::fail_as("ensemble_commands", what); }

template <class... Values>
void exec(const sdb::SessionDb& db, std::string_view sql, const Values&... values) {
  auto locked = db.lock_connection();
  sdb::Statement statement;
  if (auto ok = sdb::prepare_bound(statement, locked.db(), sql, values...); !ok) fail(ok.error().display());
  if (auto stepped = statement.step(); !stepped) fail(stepped.error().display());
}

// A diff-like text of 100-byte lines: nothing in it needs a JSON escape
// but the line breaks.
std::string make_patch() {
  std::string patch;
  patch.reserve(kPatchBytes);
  for (int line = 0; patch.size() < kPatchBytes; ++line) {
    std::string text = fmt::format("+line {} of the reviewed patch ", line);
    text.resize(99, 'x');
    patch += text;
    patch += '\n';
  }
  patch.resize(kPatchBytes);
  return patch;
}

// A complete supervised run "r" whose winner "g" was validated as the
// validation store records it, its artifact under the profile, and a legacy
// run "l" with one fork.
std::string seed(const sdb::SessionDb& db, const fs::path& profile, const std::string& patch) {
  using namespace vorlith_supervisor;
  {
    auto locked = db.lock_connection();
    auto seeded = sdb::execute_batch(locked.db(), R"sql(
INSERT INTO workspaces(id,name,absolute_path,created_at,last_seen_at) VALUES('ws','ws','/work',1,1);
INSERT INTO sessions(id,workspace_id,agent_type,provider,model,status,started_at,device_id)
  VALUES(X'00000000000000000000000000000001','ws','rozo','p','m','active',1,'dev');
INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at,parent_session_id,
  winner_fork_id,policy_json) VALUES('r','ws','p','consensus','complete',1,1,X'00000000000000000000000000000001','g','{}');
INSERT INTO ensemble_runs(id,workspace_id,prompt,merge_strategy,status,max_forks,created_at)
  VALUES('l','ws','p','consensus','running',1,1);
INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at)
  VALUES('l-0','l','tile-l-0','l','codex','t','running',1);
)sql");
    if (!seeded) fail(seeded.error().display());
  }
  const std::string oid(40, 'a');
  const std::vector<std::string> changed = {"README"};
  const std::string sha = vorlith_core::sha256_hex(patch);
  const std::string path = validation_artifact_path("r", "g", 1, sha);
  const std::string files = *changed_files_to_json(changed);
  const std::string evidence = *json_value_to_text(
      StoredGitValidationEvidence::to_value({std::string(kSnapshotDiffCheckCommand), true, 0, "", changed}));
  exec(db,
       "INSERT INTO ensemble_forks(id,run_id,tile_id,label,agent_type,task_text,status,started_at,attempt,"
       "dispatch_id,cwd,source_cwd,git_common_dir,base_oid,validator_recipe,validation_outcome,"
       "git_validation_evidence_json,artifact_path,artifact_sha256,changed_files_json,winner) "
       "VALUES('g','r','tile-g','l','codex','t','done',1,1,'d-g','/w','/src','/src/.git',?1,'git_integrity',"
       "'git_only',?2,?3,?4,?5,1)",
       oid, evidence, path, sha, files);
  const auto job = validate_job("d-g");
  exec(db,
       "INSERT INTO supervisor_jobs(id,run_id,fork_id,kind,idempotency_key,payload_json,status,attempts,"
       "available_at,created_at,updated_at) VALUES(?1,'r','g','validate_branch',?2,?3,'complete',1,1,1,1)",
       job.id, job.key, validation_job_payload("r", "g", 1, "d-g"));
  exec(db,
       "INSERT INTO supervisor_validation_snapshots(job_id,run_id,fork_id,attempt,dispatch_id,snapshot_oid,"
       "git_success,git_evidence_json,patch,artifact_path,artifact_sha256,changed_files_json,"
       "artifact_published_at,captured_at) VALUES(?1,'r','g',1,'d-g',?2,1,?3,CAST(?4 AS BLOB),?5,?6,?7,20,10)",
       job.id, std::string(40, 'b'), evidence, std::string_view(patch), path, sha, files);
  fs::create_directories((profile / path).parent_path());
  std::ofstream(profile / path, std::ios::binary) << patch;
  if (auto opened = open_patch_review(db, "r", "g", sha); !opened) fail(opened.error().display());
  return sha;
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-ensemble-commands");
  const fs::path profile = scratch.base / "data" / "profile";
  fs::create_directories(profile);
  const std::string patch = make_patch();
  auto opened = sdb::SessionDb::open(profile / "sessions.db");
  if (!opened) fail(opened.error().display());
  const sdb::SessionDb& db = *opened;
  const std::string sha = seed(db, profile, patch);
  const fs::path artifact = profile / vorlith_supervisor::validation_artifact_path("r", "g", 1, sha);
  bench_support::BenchHost host("ensemble_commands", profile.string());

  const json open_args = invoke("ensemble_open_patch_review", {{"run_id", "r"}, {"fork_id", "g"}, {"artifact_sha256", sha}});
  auto open_review = bench_support::alternate(
      kRounds,
      [&] {
        return timed_ms([&] {
          auto answer = host.round_trip("backend_invoke", open_args);
          if (answer.find(R"("result":{"committed":false})") == std::string::npos) fail("open: " + answer.substr(0, 300));
        });
      },
      [&] {
        return timed_ms([&] {
          auto replay = vorlith_supervisor::open_patch_review(db, "r", "g", sha);
          if (!replay || *replay != vorlith_supervisor::PatchReviewWrite::Replay) fail("bare open");
          host.status_trip();
        });
      },
      3);
  report_ms("ensemble_open_patch_review_replay", "bare open_patch_review plus host_status", open_review, 1.3);

  int ours_round = 0;
  int bare_round = 0;
  auto finish = bench_support::alternate(
      kRounds,
      [&] {
        const char* status = ++ours_round % 2 ? "done" : "running";
        return timed_ms([&] {
          auto answer = host.round_trip(
              "backend_invoke", invoke("ensemble_finish_fork", json::array({"l-0", status, "summary of the fork"})));
          if (answer.find(R"("result":null)") == std::string::npos) fail("finish: " + answer.substr(0, 300));
        });
      },
      [&] {
        const char* status = ++bare_round % 2 ? "done" : "running";
        return timed_ms([&] {
          if (!vorlith_supervisor::finish_ensemble_fork(db, "l-0", status, "summary of the fork")) fail("bare finish");
          host.status_trip();
        });
      },
      3);
  // What any command on a backend worker costs before it does anything
  // (list_personas, against a host_status round trip): the floor the bare
  // side, run on this warm thread, does not pay.
  const auto worker = bench_support::time_worker_start(host, kRounds);
  report_ms("ensemble_finish_fork_legacy", "bare finish_ensemble_fork plus host_status", finish, 1.3,
            bench_support::worker_start_fields(worker, finish));

  const json load_args = invoke("ensemble_load_patch_review", json::array({"r", "g"}));
  auto load = bench_support::alternate(
      kRounds,
      [&] {
        return timed_ms([&] {
          auto answer = host.round_trip("backend_invoke", load_args);
          if (answer.size() < kPatchBytes || answer.find(R"("ok":true)") == std::string::npos)
            fail("load: " + answer.substr(0, 300));
        });
      },
      [&] {
        return timed_ms([&] {
          int fd = ::open(artifact.c_str(), O_RDONLY | O_CLOEXEC);
          struct stat st{};
          if (fd < 0 || ::fstat(fd, &st) != 0) fail("open");
          std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
          std::size_t got = 0;
          while (got < bytes.size()) {
            auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) fail("read");
            got += static_cast<std::size_t>(n);
          }
          ::close(fd);
          if (vorlith_core::sha256_hex(bytes) != sha) fail("sha");
        });
      },
      3);
  // The floors a load through the host pays beside the bare read: a round
  // trip, and a request of the patch's size carried to the host and refused
  // there by its argument reader (the bytes cross the pipe and are parsed
  // once, as the answer's are).
  const json big_request = invoke("ensemble_cancel_run", json{{"run_id", json::array({patch})}});
  auto floors = bench_support::rotate(
      kRounds,
      {[&] { return timed_ms([&] { host.status_trip(); }); },
       [&] {
         return timed_ms([&] {
           auto answer = host.round_trip("backend_invoke", big_request);
           if (answer.find(R"("ok":false)") == std::string::npos) fail("big request");
         });
       }},
      3);
  report_ms("ensemble_load_patch_review_1900000_bytes", "open, read and SHA-256", load, 1.3,
            fmt::format("\"patch_bytes\":{},\"host_status_median_ms\":{:.4f},\"same_size_request_median_ms\":{:.4f},",
                        kPatchBytes, floors[0], floors[1]));
}
