// The ensemble commands through the built host, each beside what it is made
// of done bare in this program on a handle of its own to the same file, one
// run, alternating, medians kept:
// - ensemble_open_patch_review (a review opened before: the replay) beside
//   the bare store call plus one host_status round trip (target 1.3x);
// - ensemble_finish_fork of a legacy fork (status and summary written each
//   time) beside the statements it runs, recorded from the connection's
//   trace with their values written in and run bare, plus one host_status
//   round trip and the two threads every worker-run command starts and
//   joins (the worker's own and the deadline watchdog it starts), started
//   bare (target 1.3x);
//   both also without the worker start every backend command pays (a thread
//   of its own under the deadline watchdog), which the bare side of the
//   review, run on this warm thread, does not;
// - ensemble_load_patch_review (target 1.3x), twice: a patch of 1,900,000
//   bytes, about the largest whose answer fits one frame (at most 2 MiB),
//   and one of the 4 MiB display bound, which the host loads and checks in
//   full and then answers with the response_too_large refusal. Each beside
//   what a load must do at the least, done bare: the worker start, the
//   statements load_patch_review runs (recorded from the connection's trace
//   with their values written in), the stored patch read through a blob
//   handle, hashed and kept as the review target's proof does, the
//   artifact's open and read, a piece at a time, held against the kept
//   patch, its UTF-8 check and one walk over its lines (the review names
//   the links the patch makes), and the answer: the
//   patch encoded as a JSON string and its bytes carried through the same
//   pipes by a program that only answers (this one, started with --answer),
//   or for the refusal a host_status round trip. Open, read and SHA-256 of
//   the artifact alone, which leaves out the proof, the checks and the
//   answer, is printed beside it with the floor's ratio to it; and what the
//   host's heap setting adds to each patch-sized buffer (a block over 1 MiB
//   is mapped and faulted in afresh on every load), with the ratio to the
//   floor and it together.
// Prints one JSON line per measurement.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_flow.hpp"
#include "bench_host.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "platform/thread.hpp"
#include "platform/thread_beside.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_persistence/session_db/workspaces.hpp"
#include "vorlith_supervised_runs/winner_apply.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/fixtures/run_states.hpp"
#include "vorlith_supervisor/review/ensemble_commands.hpp"
#include "vorlith_supervisor/review/patch_review.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"

namespace {

namespace fs = std::filesystem;
namespace sdb = vorlith_persistence::session_db;
namespace supervisor_sql = vorlith_supervisor::statements;
using nlohmann::json;
using bench_support::invoke;
using bench_support::report_ms;
using bench_support::timed_ms;

constexpr int kRounds = 41;
constexpr std::size_t kPatchBytes = 1'900'000;
constexpr std::size_t kBoundPatchBytes = 4'194'304;

using bench_support::fail;

// A diff-like text of 100-byte lines: nothing in it needs a JSON escape
// but the line breaks.
std::string make_patch(std::size_t bytes) {
  std::string patch;
  patch.reserve(bytes);
  for (int line = 0; patch.size() < bytes; ++line) {
    std::string text = fmt::format("+line {} of the reviewed patch ", line);
    text.resize(99, 'x');
    patch += text;
    patch += '\n';
  }
  patch.resize(bytes);
  return patch;
}

// The workspace and parent session the runs share, and a legacy run "l"
// with one fork. The parent session.
sdb::RowId seed_common(const sdb::SessionDb& db) {
  if (auto ok = sdb::upsert_workspace(db, {"ws", "ws", "/work", std::nullopt, std::nullopt, 1, 1}); !ok)
    fail(ok.error().display());
  auto parent = sdb::ensure_session(db, {"ws", std::nullopt, "rozo", "p", "m", std::nullopt}, std::nullopt,
                                    "00000000000000000000000000000001");
  if (!parent) fail(parent.error().display());
  auto locked = db.lock_connection();
  // A legacy run, without parent, policy, jobs or branch identity: the store creates no run of that form.
  if (auto seeded = vorlith_supervisor::fixtures::seed_legacy_run(locked.db(), "ws", "l", "l-0", "tile-l-0"); !seeded)
    fail(seeded.error().display());
  return *parent;
}

// A complete supervised run `run` whose winner `fork` was validated as the
// validation store records it, its artifact `patch` under the profile and
// its review opened. The artifact's SHA-256.
std::string seed_review(const sdb::SessionDb& db, const sdb::RowId& parent, const fs::path& profile,
                        const std::string& run, const std::string& fork, const std::string& patch) {
  using namespace vorlith_supervisor;
  const std::string oid(40, 'a');
  const std::vector<std::string> changed = {"README"};
  const std::string sha = vorlith_core::sha256_hex(patch);
  const std::string path = validation_artifact_path(run, fork, 1, sha);
  const std::string files = *changed_files_to_json(changed);
  const std::string evidence = *json_value_to_text(
      StoredGitValidationEvidence::to_value({std::string(kSnapshotDiffCheckCommand), true, 0, "", changed}));
  const std::string dispatch = "d-" + fork;
  {
    auto locked = db.lock_connection();
    sqlite3* handle = locked.db();
    // The run through the store's own statement; already complete with its validated winner: the store
    // writes these only through a validation from a checkout and a run's settlement, which the review
    // commands do not measure.
    bench_support::run(handle, supervisor_sql::kInsertRun, run, "ws", "p", "consensus", std::int64_t{1},
                       std::int64_t{1}, parent, "{}");
    if (auto winner = fixtures::insert_git_only_validated_winner(
            handle, {run, fork, "/src", "/src/.git", oid, evidence, path, sha, files}, "tile-" + fork, dispatch, "/w");
        !winner)
      fail(winner.error().display());
    if (auto complete = fixtures::mark_run_complete(handle, run, fork); !complete) fail(complete.error().display());
    // The validation job queued, leased and complete and its snapshot captured and published through the
    // store's own statements.
    bench_support::seed_completed_validation(handle, run, fork, dispatch, std::string(40, 'b'), evidence, patch,
                                             files);
  }
  fs::create_directories((profile / path).parent_path());
  std::ofstream(profile / path, std::ios::binary) << patch;
  if (auto opened = open_patch_review(db, run, fork, sha); !opened) fail(opened.error().display());
  return sha;
}

// Open, fstat, read and SHA-256 of the artifact alone: what a load was once
// held to, which leaves out the proof, the checks and the answer.
void read_and_hash(const fs::path& artifact, const std::string& sha) {
  auto bytes = bench_support::read_whole_bare(artifact);
  if (!bytes) fail("read");
  if (vorlith_core::sha256_hex(*bytes) != sha) fail("sha");
}

// The statements of a load bare, then the stored patch of snapshot row
// `rowid` read, hashed and held to the recorded SHA-256, as the review
// target's proof reads it outside the statements, and kept. The kept patch.
std::string statements_with_proof_bare(sqlite3* db, const std::vector<std::string>& statements, std::int64_t rowid,
                                       const std::string& sha) {
  if (bench_support::run_bare(db, statements) == 0) fail("read nothing");
  std::string kept = bench_support::stored_patch_bare(db, rowid);
  if (vorlith_core::sha256_hex(kept) != sha) fail("stored patch");
  return kept;
}

// What a load must do at the least before it answers, bare: its statements
// with the stored patch's proof, the artifact read and held against the
// kept patch, which is then checked for valid UTF-8 and its lines walked
// once. The kept patch.
std::string load_steps_bare(const sdb::SessionDb& db, const std::vector<std::string>& statements,
                            std::int64_t rowid, const fs::path& artifact, const std::string& sha) {
  std::string kept;
  {
    auto locked = db.lock_connection();
    kept = statements_with_proof_bare(locked.db(), statements, rowid, sha);
  }
  if (!bench_support::file_equals_bare(artifact, kept)) fail("artifact");
  if (!vorlith_core::utf8::is_valid(kept)) fail("utf-8");
  if (bench_support::diff_sections(kept) != 0) fail("sections");
  return kept;
}

// The name of a load's floor of `statements` statements, the sending of
// its answer last.
std::string floor_text(std::size_t statements, std::string_view answer) {
  return "the worker start, its " + std::to_string(statements) +
         " statements bare, the stored patch read, SHA-256 and kept, the artifact read a piece at a time against it, "
         "its UTF-8 check, one walk over its lines" +
         std::string(answer);
}

// What a backend worker's start costs at the least: its thread started, on
// it the deadline watchdog's started and joined, and the worker joined.
void worker_threads_bare() {
  auto worker = vorlith_platform::spawn_named_thread_beside_caller("bench-backend", [] {
    auto watchdog = vorlith_platform::spawn_named_thread_beside_caller("bench-deadline", [] {});
    if (!watchdog) fail("watchdog thread");
    watchdog->join();
  });
  if (!worker) fail("worker thread");
  worker->join();
}

// The patch written as a JSON string into a buffer sized for it, as an
// answer carries it.
void encode(const std::string& patch) {
  std::string out;
  out.reserve(vorlith_core::json::string_size(patch));
  vorlith_core::json::append_string(out, patch);
  if (out.size() < patch.size()) fail("encode");
}

// A block of `bytes` as the host's allocator hands out any block over its
// 1 MiB mapping threshold: mapped afresh, each page faulted in by a write,
// and unmapped when freed. Not a step of the load itself but the price the
// host's heap setting puts on each of its patch-sized buffers (the bare
// sides here reuse their heap's pages), timed to name what remains above
// the floor.
void fresh_block(std::size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) fail("mmap");
  for (std::size_t at = 0; at < bytes; at += 4096) static_cast<volatile char*>(block)[at] = 1;
  ::munmap(block, bytes);
}

bool read_all(int fd, char* to, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, to, n);
    if (got <= 0) return false;
    to += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The floor of an answer's transport: reads each request frame from
// standard input and answers it with the payload in `answer_file`, written
// whole to standard output.
int answer_main(const char* answer_file) {
  std::ifstream in(answer_file, std::ios::binary);
  const std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::string framed = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                         static_cast<char>(n >> 8), static_cast<char>(n)} +
                             payload;
  std::vector<char> request;
  for (;;) {
    unsigned char length[4];
    if (!read_all(0, reinterpret_cast<char*>(length), 4)) return 0;
    request.resize((std::size_t{length[0]} << 24) | (std::size_t{length[1]} << 16) | (std::size_t{length[2]} << 8) |
                   length[3]);
    if (!read_all(0, request.data(), request.size())) return 0;
    for (std::size_t done = 0; done < framed.size();) {
      const ssize_t put = ::write(1, framed.data() + done, framed.size() - done);
      if (put <= 0) return 1;
      done += static_cast<std::size_t>(put);
    }
  }
}

// The answer program behind the same pipes as the host, driven by the same
// client calls as a host round trip.
class AnswerFloor {
 public:
  explicit AnswerFloor(const fs::path& answer_file) {
    vorlith_host_client::ClientOptions options;
    options.binary = fs::canonical("/proc/self/exe").string();
    options.args = {"--answer", answer_file.string()};
    options.stderr_mode = vorlith_host_client::StderrMode::Discard;
    auto started = vorlith_host_client::HostClient::start(options);
    if (!started) fail("cannot start the answer floor");
    client_.emplace(std::move(*started));
  }
  std::string round_trip(const json& params) {
    if (!client_->send_request("backend_invoke", params, 120'000)) fail("floor request not sent");
    auto payload = client_->read_payload(std::chrono::seconds(120));
    if (!payload) fail("no floor answer");
    return std::string(*payload);
  }

 private:
  std::optional<vorlith_host_client::HostClient> client_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--answer") == 0) return answer_main(argv[2]);
  bench_support::ScratchDir scratch("vorlith-bench-ensemble-commands");
  const fs::path profile = scratch.base / "data" / "profile";
  fs::create_directories(profile);
  const std::string patch = make_patch(kPatchBytes);
  const std::string bound_patch = make_patch(kBoundPatchBytes);
  auto opened = sdb::SessionDb::open(profile / "sessions.db");
  if (!opened) fail(opened.error().display());
  const sdb::SessionDb& db = *opened;
  const sdb::RowId parent = seed_common(db);
  const std::string sha = seed_review(db, parent, profile, "r", "g", patch);
  const std::string bound_sha = seed_review(db, parent, profile, "r4", "g4", bound_patch);
  const fs::path artifact = profile / vorlith_supervisor::validation_artifact_path("r", "g", 1, sha);
  const fs::path bound_artifact = profile / vorlith_supervisor::validation_artifact_path("r4", "g4", 1, bound_sha);
  bench_support::BenchHost host("ensemble_commands", profile.string());

  // What any command on a backend worker costs before it does anything
  // (list_personas, against a host_status round trip), timed in each
  // measure's own rotation: the floor the bare sides, run on this warm
  // thread, do not pay.
  const json personas = invoke("list_personas", json::object());
  const std::function<double()> list_personas = [&] {
    return timed_ms([&] { host.round_trip("backend_invoke", personas); });
  };
  const std::function<double()> host_status = [&] { return timed_ms([&] { host.status_trip(); }); };

  const json open_args = invoke("ensemble_open_patch_review", {{"run_id", "r"}, {"fork_id", "g"}, {"artifact_sha256", sha}});
  auto open_review = bench_support::rotate(
      kRounds,
      {[&] {
         return timed_ms([&] {
           auto answer = host.round_trip("backend_invoke", open_args);
           if (answer.find(R"("result":{"committed":false})") == std::string::npos)
             fail("open: " + answer.substr(0, 300));
         });
       },
       [&] {
         return timed_ms([&] {
           auto replay = vorlith_supervisor::open_patch_review(db, "r", "g", sha);
           if (!replay || *replay != vorlith_supervisor::PatchReviewWrite::Replay) fail("bare open");
           host.status_trip();
         });
       },
       list_personas, host_status},
      3);
  report_ms("ensemble_open_patch_review_replay", "bare open_patch_review plus host_status",
            {open_review[0], open_review[1]}, 1.3,
            bench_support::worker_start_fields({open_review[2], open_review[3]}, {open_review[0], open_review[1]}));

  // The fork's two statuses in turn, each one's statements as the store
  // runs them.
  const char* const finish_statuses[] = {"done", "running"};
  std::vector<std::string> finish_statements[2];
  for (int k = 0; k < 2; ++k)
    finish_statements[k] = bench_support::traced_statements(db, [&] {
      if (!vorlith_supervisor::finish_ensemble_fork(db, "l-0", finish_statuses[k], "summary of the fork"))
        fail("finish to trace");
    });
  int ours_round = 0;
  int bare_round = 0;
  auto finish = bench_support::rotate(
      kRounds,
      {[&] {
         const char* status = ++ours_round % 2 ? "done" : "running";
         return timed_ms([&] {
           auto answer = host.round_trip(
               "backend_invoke", invoke("ensemble_finish_fork", json::array({"l-0", status, "summary of the fork"})));
           if (answer.find(R"("result":null)") == std::string::npos) fail("finish: " + answer.substr(0, 300));
         });
       },
       [&] {
         const std::vector<std::string>& statements = finish_statements[++bare_round % 2 ? 0 : 1];
         return timed_ms([&] {
           worker_threads_bare();
           {
             auto locked = db.lock_connection();
             if (bench_support::run_bare(locked.db(), statements) == 0) fail("bare finish");
           }
           host.status_trip();
         });
       },
       // The floor's parts, each alone.
       [&] { return timed_ms(worker_threads_bare); }, host_status},
      3);
  report_ms("ensemble_finish_fork_legacy",
            "its statements bare, host_status and the worker's and its watchdog's threads started and joined",
            {finish[0], finish[1]}, 1.3,
            fmt::format("\"statements\":{},\"worker_threads_median_ms\":{:.4f},\"host_status_median_ms\":{:.4f},",
                        finish_statements[0].size(), finish[2], finish[3]));

  // The load of the patch whose answer fits a frame, in one rotation with
  // its baseline and floors.
  const json load_args = invoke("ensemble_load_patch_review", json::array({"r", "g"}));
  const std::string answer = host.round_trip("backend_invoke", load_args);
  if (answer.size() < kPatchBytes || answer.find(R"("ok":true)") == std::string::npos)
    fail("load: " + answer.substr(0, 300));
  const fs::path answer_file = scratch.base / "answer.json";
  std::ofstream(answer_file, std::ios::binary) << answer;
  AnswerFloor answer_floor(answer_file);
  // The statements each load runs, traced on this program's handle to the
  // same file.
  auto traced_load = [&](const char* run, const char* fork) {
    return bench_support::traced_statements(db, [&] {
      if (!vorlith_supervised_runs::load_patch_review(db, run, fork, profile)) fail("load to trace");
    });
  };
  const std::vector<std::string> load_statements = traced_load("r", "g");
  const std::int64_t load_rowid = bench_support::validation_snapshot_rowid(db.lock_connection().db(), "r", "g");
  auto load = bench_support::rotate(
      kRounds,
      {[&] {
         return timed_ms([&] {
           auto got = host.round_trip("backend_invoke", load_args);
           if (got.size() != answer.size()) fail("load: " + got.substr(0, 300));
         });
       },
       [&] {
         return timed_ms([&] {
           encode(load_steps_bare(db, load_statements, load_rowid, artifact, sha));
           if (answer_floor.round_trip(load_args).size() != answer.size()) fail("floor answer");
         });
       },
       list_personas, host_status,
       [&] { return timed_ms([&] { read_and_hash(artifact, sha); }); },
       // The floor's parts, each alone.
       [&] { return timed_ms([&] { load_steps_bare(db, load_statements, load_rowid, artifact, sha); }); },
       [&] { return timed_ms([&] { encode(patch); }); },
       [&] {
         return timed_ms([&] {
           if (answer_floor.round_trip(load_args).size() != answer.size()) fail("floor answer");
         });
       },
       // The host's patch-sized buffers: the stored patch it keeps (and
       // shows) and the answer's frame.
       [&] {
         return timed_ms([&] {
           fresh_block(kPatchBytes);
           fresh_block(answer.size() + 4);
         });
       }},
      3);
  const double worker_start = load[2] - load[3];
  const double load_floor = worker_start + load[1];
  const std::string load_floor_text =
      floor_text(load_statements.size(), ", its JSON encoding and the same answer through the same pipes");
  report_ms("ensemble_load_patch_review_1900000_bytes", load_floor_text.c_str(), {load[0], load_floor}, 1.3,
            fmt::format("\"patch_bytes\":{},\"answer_bytes\":{},\"worker_start_median_ms\":{:.4f},"
                        "\"load_steps_median_ms\":{:.4f},\"json_encode_median_ms\":{:.4f},"
                        "\"same_answer_same_pipe_median_ms\":{:.4f},\"open_read_and_sha256_median_ms\":{:.4f},"
                        "\"floor_over_open_read_and_sha256\":{:.2f},\"ratio_to_open_read_and_sha256\":{:.2f},"
                        "\"fresh_pages_of_two_buffers_median_ms\":{:.4f},\"ratio_to_floor_and_fresh_pages\":{:.2f},",
                        kPatchBytes, answer.size(), worker_start, load[5], load[6], load[7], load[4],
                        load_floor / load[4], load[0] / load[4], load[8], load[0] / (load_floor + load[8])));

  // The display bound: loaded and checked whole, then refused as too large
  // for a frame; the refusal is small, so its transport is a host_status
  // round trip.
  const json bound_args = invoke("ensemble_load_patch_review", json::array({"r4", "g4"}));
  const std::vector<std::string> bound_statements = traced_load("r4", "g4");
  const std::int64_t bound_rowid = bench_support::validation_snapshot_rowid(db.lock_connection().db(), "r4", "g4");
  auto bound = bench_support::rotate(
      kRounds,
      {[&] {
         return timed_ms([&] {
           auto got = host.round_trip("backend_invoke", bound_args);
           if (got.find(R"("code":"response_too_large")") == std::string::npos)
             fail("bound load: " + got.substr(0, 300));
         });
       },
       [&] {
         return timed_ms([&] {
           load_steps_bare(db, bound_statements, bound_rowid, bound_artifact, bound_sha);
           host.status_trip();
         });
       },
       list_personas, host_status,
       [&] { return timed_ms([&] { read_and_hash(bound_artifact, bound_sha); }); },
       // The load's steps alone.
       [&] {
         return timed_ms([&] { load_steps_bare(db, bound_statements, bound_rowid, bound_artifact, bound_sha); });
       },
       // The stored patch the host keeps.
       [&] { return timed_ms([&] { fresh_block(kBoundPatchBytes); }); }},
      3);
  const double bound_worker_start = bound[2] - bound[3];
  const double bound_floor = bound_worker_start + bound[1];
  const std::string bound_floor_text = floor_text(bound_statements.size(), " and host_status");
  report_ms("ensemble_load_patch_review_4194304_bytes", bound_floor_text.c_str(), {bound[0], bound_floor}, 1.3,
            fmt::format("\"patch_bytes\":{},\"answer\":\"response_too_large\",\"worker_start_median_ms\":{:.4f},"
                        "\"load_steps_median_ms\":{:.4f},\"host_status_median_ms\":{:.4f},"
                        "\"open_read_and_sha256_median_ms\":{:.4f},\"floor_over_open_read_and_sha256\":{:.2f},"
                        "\"ratio_to_open_read_and_sha256\":{:.2f},\"fresh_pages_of_one_buffer_median_ms\":{:.4f},"
                        "\"ratio_to_floor_and_fresh_pages\":{:.2f},",
                        kBoundPatchBytes, bound_worker_start, bound[5], bound[3], bound[4], bound_floor / bound[4],
                        bound[0] / bound[4], bound[6], bound[0] / (bound_floor + bound[6])));
}
