// The winner patch review and apply beside their floors, in one run,
// alternating, medians kept. load_patch_review of a 4 MiB artifact (the
// stored target read from a real session database file) beside what it
// must do at the least, done bare: the statements it runs, recorded from
// the connection's trace with their values written in, the frozen
// snapshot's proof (its stored patch read through a blob handle as the
// proof reads it, and hashed) with the patch kept, open and read of the
// artifact a piece at a time held against the kept patch (bytes equal to
// it have its digest), the patch checked for valid UTF-8 and its lines
// walked once (the review names
// the links the patch makes); the target is within 1.1x. Open, read and
// SHA-256 of the artifact alone is printed beside it, with the floor's
// ratio to it.
// apply_winner_patch of a patch of about 4 MiB over 1,000 files (checkout and
// run reset untimed between rounds) beside the git runs it makes started
// through the same runner: check-attr of the changed paths, apply --check
// and apply; the target is within 1.2x. The reverse check runs only when the
// forward one fails, so the floor leaves it out. Prints one JSON line each.
//
// Beside them, in the same run, the steps each operation must take besides
// open, read and SHA-256 or its git runs, done bare: the frozen snapshot's
// proof, which reads the
// stored 4 MiB patch from SQLite and hashes it (the review's target load
// makes it once, the apply's reservation and its applied mark once each,
// where bytes already proved may stand in for the hash), its row read
// bare through the store's own statement that selects a job's snapshot
// (every column, the patch among them); and for the apply the checkout's
// identity, one git run, and the artifact read. The apply's
// floor runs as a side of its own, after the same reset, since a step after
// git's runs costs more than the same step repeated back to back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_flow.hpp"
#include "bench_sqlite.hpp"
#include "bench_support.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/hardened_git.hpp"
#include "vorlith_git/repository.hpp"
#include "vorlith_git/winner_patch.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/sql.hpp"
#include "vorlith_supervised_runs/winner_apply.hpp"
#include "vorlith_supervisor/evidence/validation_snapshot.hpp"
#include "vorlith_supervisor/fixtures/patch_reviews.hpp"
#include "vorlith_supervisor/fixtures/run_states.hpp"
#include "vorlith_supervisor/review/patch_review.hpp"
#include "vorlith_supervisor/statements.hpp"
#include "vorlith_supervisor/vocabulary/catalogue.hpp"

namespace {

namespace fs = std::filesystem;
using vorlith_persistence::session_db::SessionDb;
namespace fixtures = vorlith_supervisor::fixtures;

constexpr int kReviewRounds = 41;
constexpr int kApplyRounds = 21;
constexpr int kFiles = 1000;

using bench_support::fail;

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) fail("command failed: " + command);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Fixture {
  fs::path source;
  fs::path profile;
  std::string patch;
  std::vector<std::string> files;
};

// A checkout at its base commit and the patch that rewrites every line of
// its 1,000 files.
Fixture make_checkout(const fs::path& base) {
  Fixture f;
  f.source = base / "src";
  f.profile = base / "profile";
  fs::create_directories(f.source);
  const std::string git = "git -C '" + f.source.string() + "' ";
  sh(git + "init -q -b main");
  auto write_files = [&](char mark) {
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "d%02d/f%04d.txt", i / 100, i);
      fs::create_directories((f.source / name).parent_path());
      std::ofstream out(f.source / name, std::ios::binary);
      for (int line = 0; line < 40; ++line) out << mark << " line " << line << " of file " << i << std::string(24, mark) << '\n';
      if (mark == 'a') f.files.push_back(name);
    }
  };
  write_files('a');
  sh(git + "add -A && " + git + "-c user.name=B -c user.email=b@example.com commit -q -m base");
  write_files('b');
  sh(git + "diff > '" + (base / "patch").string() + "'");
  sh(git + "checkout -q -- .");
  f.patch = read_all(base / "patch");
  if (f.patch.size() > vorlith_supervised_runs::kPatchDisplayBound) fail("patch larger than 4 MiB");
  return f;
}

// A complete run "r" whose winner "g" was validated as the validation
// store records it, with an opened review.
void seed(const SessionDb& db, const Fixture& f) {
  using namespace vorlith_supervisor;
  {
    auto locked = db.lock_connection();
    bench_support::seed_parent(locked.db());
    bench_support::run(locked.db(), statements::kInsertRun, "r", "ws", "p", "consensus", std::int64_t{1},
                       std::int64_t{1}, bench_support::kParent, "{}");
    // Complete with its winner chosen: the store gets there only through a
    // whole validated run.
    if (auto complete = fixtures::mark_run_complete(locked.db(), "r", "g"); !complete)
      fail(complete.error().display());
  }
  const std::string head = [&] {
    sh("git -C '" + f.source.string() + "' rev-parse HEAD > '" + (f.source.parent_path() / "head").string() + "'");
    auto text = read_all(f.source.parent_path() / "head");
    return text.substr(0, text.find('\n'));
  }();
  const std::string sha = vorlith_core::sha256_hex(f.patch);
  const std::string path = validation_artifact_path("r", "g", 1, sha);
  const std::string files = *changed_files_to_json(f.files);
  const std::string evidence = *json_value_to_text(StoredGitValidationEvidence::to_value(
      {std::string(kSnapshotDiffCheckCommand), true, 0, "", f.files}));
  const std::string source = fs::canonical(f.source).string();
  const std::string common = fs::canonical(f.source / ".git").string();
  {
    auto locked = db.lock_connection();
    // The winner done in its worktree with a passed Git-only validation:
    // the store reaches that only through a launch and a validation run.
    if (auto winner = fixtures::insert_git_only_validated_winner(
            locked.db(), {"r", "g", source, common, head, evidence, path, sha, files}, "tile-g", "d-g", "/w");
        !winner)
      fail(winner.error().display());
    bench_support::seed_completed_validation(locked.db(), "r", "g", "d-g", head, evidence, f.patch, files);
  }
  fs::create_directories((f.profile / path).parent_path());
  std::ofstream(f.profile / path, std::ios::binary) << f.patch;
  if (auto opened = open_patch_review(db, "r", "g", sha); !opened) fail(opened.error().display());
}

void reset(const SessionDb& db, const Fixture& f) {
  sh("git -C '" + f.source.string() + "' checkout -q -- .");
  // The apply undone for the next round: no store operation takes it back.
  auto locked = db.lock_connection();
  if (auto undone = fixtures::undo_winner_patch_apply(locked.db(), "r"); !undone) fail(undone.error().display());
}

vorlith_git::GitRunOutput hardened(const fs::path& dir, std::vector<std::string_view> args, std::string input) {
  auto command = vorlith_git::hardened_command(dir.string());
  for (auto a : args) command.arg(a);
  auto run = vorlith_git::run_supervised(command, 512 * 1024, vorlith_git::GitInput(std::move(input)));
  if (!run || run->status != 0) fail("bare git failed");
  return *run;
}

}  // namespace

int main() {
  bench_support::ScratchDir scratch("vorlith-bench-winner-apply");
  const Fixture f = make_checkout(scratch.base);
  auto opened = SessionDb::open(scratch.base / "data" / "sessions.db");
  if (!opened) fail(opened.error().display());
  const SessionDb& db = *opened;
  seed(db, f);
  const fs::path artifact = f.profile / vorlith_supervisor::validation_artifact_path("r", "g", 1,
                                                                                     vorlith_core::sha256_hex(f.patch));

  const std::string job_id = vorlith_supervisor::validate_job("d-g").id;
  const std::string sha = vorlith_core::sha256_hex(f.patch);
  // The frozen snapshot's stored patch, read bare through the statement
  // the proof selects the snapshot with (its columns, the job's own row or
  // the one of its fork's attempt and dispatch) and looked at where SQLite
  // holds it.
  namespace supervisor_sql = vorlith_supervisor::statements;
  const std::string snapshot_sql = std::string(supervisor_sql::kSnapshotColumns) + supervisor_sql::kSnapshotRowsOfJob;
  constexpr int kPatchColumn = 8;
  auto stored_patch = [&](auto&& look) {
    using namespace vorlith_persistence::session_db;
    auto locked = db.lock_connection();
    Statement statement;
    if (!prepare_cached_bound(statement, locked.db(), snapshot_sql, job_id, "r", "g", std::int64_t{1}, "d-g"))
      fail("prepare");
    auto row = statement.step();
    if (!row || !*row) fail("no snapshot");
    look(statement.column_blob_view(kPatchColumn));
  };
  // The snapshot's proof, bare: its stored patch read and hashed.
  auto stored_proof = [&] {
    stored_patch([&](std::string_view patch) {
      if (vorlith_core::sha256_hex(patch) != sha) fail("stored sha");
    });
  };
  auto load = [&] {
    auto loaded = vorlith_supervised_runs::load_patch_review(db, "r", "g", f.profile);
    if (!loaded) fail(loaded.error());
  };
  const std::vector<std::string> review_statements = bench_support::traced_statements(db, load);
  const std::int64_t snapshot_rowid = bench_support::validation_snapshot_rowid(db.lock_connection().db(), "r", "g");
  auto artifact_hashed = [&] {
    auto bytes = bench_support::read_whole_bare(artifact);
    if (!bytes) fail("read");
    if (vorlith_core::sha256_hex(*bytes).size() != 64) fail("sha");
    return std::move(*bytes);
  };
  auto reviews = bench_support::rotate(
      kReviewRounds,
      {[&] { return bench_support::timed_ms(load); },
       [&] {
         return bench_support::timed_ms([&] {
           std::string kept;
           {
             auto locked = db.lock_connection();
             if (bench_support::run_bare(locked.db(), review_statements) == 0) fail("read nothing");
             kept = bench_support::stored_patch_bare(locked.db(), snapshot_rowid);
           }
           if (vorlith_core::sha256_hex(kept) != sha) fail("stored sha");
           if (!bench_support::file_equals_bare(artifact, kept)) fail("artifact");
           if (!vorlith_core::utf8::is_valid(kept)) fail("utf-8");
           if (bench_support::diff_sections(kept) != f.files.size()) fail("sections");
         });
       },
       [&] { return bench_support::timed_ms(artifact_hashed); },
       [&] { return bench_support::timed_ms(stored_proof); }});
  const bench_support::Sides review{reviews[0], reviews[1]};
  const std::string review_floor =
      "its " + std::to_string(review_statements.size()) +
      " statements bare, the stored patch read through a blob handle, SHA-256 and kept, the artifact's open and "
      "read a piece at a time against it, its UTF-8 check and one walk over its lines";
  bool ok = bench_support::report_us("load_patch_review 4 MiB", review_floor.c_str(), review, 1.1);
  bench_support::report_untargeted("load_patch_review 4 MiB: open, read and SHA-256 alone", reviews[2] * 1000, "us",
                                   "", 0, bench_support::field("floor_over_it", reviews[1] / reviews[2], "%.2f"));
  bench_support::report_untargeted("load_patch_review 4 MiB: floor part", reviews[3] * 1000, "us", "", 0,
                                   bench_support::field("part", "stored patch read from SQLite and SHA-256"));

  std::string paths;
  for (const auto& p : f.files) paths += p + '\0';
  auto bare_git = [&] {
    hardened(f.source, {"check-attr", "-z", "--stdin", "filter", "working-tree-encoding", "ident", "eol", "text", "crlf"},
             paths);
    hardened(f.source, {"apply", "--check", "-"}, f.patch);
    hardened(f.source, {"apply", "-"}, f.patch);
  };
  auto applies = bench_support::rotate(
      kApplyRounds,
      {[&] {
         reset(db, f);
         return bench_support::timed_ms([&] {
           auto applied = vorlith_supervised_runs::apply_winner_patch(db, "r", f.profile);
           if (!applied || *applied != vorlith_git::ApplyOutcome::Applied)
             fail(applied ? std::string(vorlith_git::display(*applied)) : applied.error());
         });
       },
       [&] {
         reset(db, f);
         return bench_support::timed_ms(bare_git);
       },
       // The floor, bare, in the same conditions: the reservation's proof of
       // the snapshot (its stored patch read, hashed and kept), the
       // checkout's identity (one git run), the artifact read and held
       // against the kept patch, the git runs, and the applied mark's proof
       // (the stored patch read again and held against the applied bytes).
       [&] {
         reset(db, f);
         return bench_support::timed_ms([&] {
           std::string kept;
           stored_patch([&](std::string_view patch) {
             if (vorlith_core::sha256_hex(patch) != sha) fail("stored sha");
             kept.assign(patch);
           });
           auto identity = vorlith_git::read_source_identity(f.source.string());
           if (!identity) fail(identity.error());
           auto bytes = bench_support::read_whole_bare(artifact);
           if (!bytes || *bytes != kept) fail("artifact");
           bare_git();
           stored_patch([&](std::string_view patch) {
             if (patch != *bytes) fail("stored patch");
           });
         });
       }});
  const bench_support::Sides apply{applies[0], applies[1]};
  ok = bench_support::report_us("apply_winner_patch 1,000 files", "check-attr, apply --check and apply", apply, 1.2) &&
       ok;
  bench_support::report_untargeted(
      "apply_winner_patch 1,000 files: floor", applies[2] * 1000, "us", "", 0,
      bench_support::field("floor",
                           "the baseline plus the stored patch read, SHA-256 and kept, read_source_identity, the "
                           "artifact read and compared, and the stored patch read and compared"));
  // The least the apply can cost beside its baseline, from this run's
  // medians.
  bench_support::report_untargeted(
      "apply_winner_patch 1,000 files: floor over baseline", applies[2] / apply.baseline, "ratio", "", 0,
      bench_support::field("floor",
                           "the baseline plus both proofs of the stored patch, read_source_identity and the "
                           "artifact read"));
  return ok ? 0 : 1;
}
