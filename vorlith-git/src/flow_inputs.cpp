/*
 * Freezes the inputs of a Flow attempt as git objects and keeps them reachable through refs under
 * refs/vorlith. A source is first matched against its recorded repository, then a patch on a
 * baseline is replayed in a temporary index and becomes a commit whose id depends only on its tree
 * and parent. Reserving, verifying and retiring all derive the same ref names and object ids from
 * their arguments, so no list of anchors is stored here. Refs change only through one update-ref
 * transaction per call, and errors travel back as strings in std::expected.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_git/flow_inputs.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/path.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_git/attempt_identity.hpp"
#include "vorlith_git/local_author.hpp"
#include "vorlith_git/profile_marker.hpp"
#include "vorlith_git/repository.hpp"
#ifdef VORLITH_TEST_SEAMS
#include "vorlith_persistence/session_db/test_seams.hpp"
#endif
#include "private_index_dir.hpp"
#include "ref_listing.hpp"

namespace vorlith_git {
namespace {

// Passed as the output limit of "cat-file -t"; the longest type git prints is "commit" with its
// newline, 7 bytes, so 16 leaves room.
constexpr std::size_t kCatFileTypeCap = 16;
// Has to hold one id and its newline: 41 bytes with SHA-1, 65 with SHA-256.
constexpr std::size_t kObjectIdCap = 128;
constexpr std::size_t kRefCap = 1'024;
constexpr std::size_t kReadTreeCap = 8'192;
// The newline belongs to the value, because the output of git is compared whole and untrimmed.
constexpr std::string_view kCommitType = "commit\n";

// The unexpected value converts to every std::expected with a string error, whatever its success
// type, so all functions here can return it directly.
std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// Ids end up as git arguments, as lines of a commit text and as words of update-ref commands, so
// they must be known to be plain ids before any of these is built.
std::expected<void, std::string> check_object_id(std::string_view oid) {
  if (!is_object_id(oid)) return fail("invalid frozen snapshot object id");
  return {};
}

// The path's components, without empty ones and ".": how two spellings of
// one canonical path are compared.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the caller's text, which must outlive the result. "/a//b/./" gives a, b;
  // "", "." and "/" all give an empty list. A ".." is kept as it is, so callers canonicalize
  // first.
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// A leading slash makes no difference: "/a/b" equals "a/b". Every caller therefore compares like
// with like, absolute with absolute or relative with relative.
bool same_path(std::string_view first, std::string_view second) { return components(first) == components(second); }

// Both ids become path components of ref names, hence the check before any name is formatted.
// Attempts count from 1, and exactly kMaxFlowInputs inputs still pass.
std::expected<void, std::string> check_identity(std::string_view run_id, std::string_view fork_id,
                                                std::uint64_t attempt, std::size_t inputs) {
  if (auto ok = check_attempt_id(run_id, "run id"); !ok) return ok;
  if (auto ok = check_attempt_id(fork_id, "fork id"); !ok) return ok;
  if (inputs > kMaxFlowInputs || attempt < 1 || attempt > kMaxAttempt)
    return fail("invalid Flow input retention identity");
  return {};
}

// Absent and empty differ: no record means the attempt has no handoff and passes, while a record
// of zero bytes is refused.
std::expected<void, std::string> check_handoff_size(std::optional<std::string_view> record) {
  if (record && (record->empty() || record->size() > kMaxFlowHandoffRecord))
    return fail("Flow handoff record exceeds its bound");
  return {};
}

// "cat-file -t" of the id must say commit.
std::expected<bool, std::string> is_commit(std::string_view dir, std::string_view oid,
                                           const GitSupervision& supervision) {
  const std::string_view args[] = {"cat-file", "-t", oid};
  constexpr int kZero[] = {0};
  auto run = run_checked(dir, std::nullopt, args, kZero, kCatFileTypeCap, &supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  return run->out == kCommitType;
}

// The command that creates the anchor when missing, verifies it when it
// holds `oid`; none when it holds something else.
std::optional<std::string> reserve_line(const std::optional<std::string>& held, const FlowAnchor& anchor) {
  // Both commands make git check the ref again inside the transaction: "create" fails if the ref
  // has appeared since it was read, "verify" fails if it has moved. That closes the gap between
  // reading and updating, and lets a repeated reservation succeed without changing anything.
  if (!held) return fmt::format("create {} {}\n", anchor.ref, anchor.oid);
  if (*held == anchor.oid) return fmt::format("verify {} {}\n", anchor.ref, anchor.oid);
  return std::nullopt;
}

}  // namespace

// Returns the canonical top level of the working tree once the source still matches its recorded
// root, common directory, relative directory and baseline. Nothing is written.
std::expected<std::string, std::string> resolve_flow_source(const FlowSource& source,
                                                            const GitSupervision& supervision) {
  if (auto checked = supervision.check(); !checked) return std::unexpected(std::move(checked.error()));
  if (auto ok = check_object_id(source.base_oid); !ok) return std::unexpected(std::move(ok.error()));
  auto cwd = vorlith_platform::canonical_path(source.source_cwd);
  if (!cwd) return std::unexpected(fmt::format("invalid Flow source: {}", cwd.error().message()));

  auto toplevel = read_git_value(*cwd, {"rev-parse", "--show-toplevel"}, &supervision);
  if (!toplevel) return std::unexpected(std::move(toplevel.error()));
  auto top = vorlith_platform::canonical_path(*toplevel);
  if (!top) return std::unexpected(top.error().message());

  auto common = read_git_value(*cwd, {"rev-parse", "--git-common-dir"}, &supervision);
  if (!common) return std::unexpected(std::move(common.error()));
  // git may answer relative to the directory it ran in. With cwd "/r/sub" and the answer
  // "../.git", the joined "/r/sub/../.git" canonicalizes to "/r/.git"; a linked worktree usually
  // gets an absolute path, which is taken as it is.
  auto common_dir =
      vorlith_platform::canonical_path(common->starts_with('/') ? *common : fmt::format("{}/{}", *cwd, *common));
  if (!common_dir) return std::unexpected(common_dir.error().message());

  // Both are needed: linked worktrees share one common directory but have different top levels, so
  // either match alone would accept the wrong checkout.
  if (!same_path(*top, source.repository_root) || !same_path(*common_dir, source.git_common_dir))
    return fail("Flow source repository identity changed");
  auto relative = path_below(*cwd, *top);
  if (!relative) return fail("Flow source escapes its repository");
  // With cwd "/r/sub" and top "/r" the part compared is "sub". At the top level itself, "" and "."
  // count as the same recorded value.
  if (!same_path(*relative, source.relative_cwd)) return fail("Flow source repository identity changed");

  auto commit = is_commit(*top, source.base_oid, supervision);
  if (!commit) return std::unexpected(std::move(commit.error()));
  if (!*commit) return fail("Flow baseline must be a commit");
  // The value lives inside the expected, so it is not moved implicitly; without std::move it would
  // be copied.
  return std::move(*top);
}

// Replays the patch on the baseline and returns the commit only if the resulting tree is exactly
// input.tree_oid. The work happens in an index of its own, leaving the index and files of the
// checkout alone.
std::expected<std::string, std::string> apply_flow_input_patch(std::string_view repository_dir,
                                                               std::string_view base_oid, const FlowInputPatch& input,
                                                               const GitSupervision& supervision) {
  if (auto ok = check_object_id(input.tree_oid); !ok) return std::unexpected(std::move(ok.error()));
  // The baseline becomes an argument of read-tree before the commit text
  // checks it: an id is all it may be.
  if (auto ok = check_object_id(base_oid); !ok) return std::unexpected(std::move(ok.error()));
  // The size is tested first, so an oversized patch is never hashed.
  if (input.patch.size() > kMaxFlowInputPatch || vorlith_core::sha256_hex(input.patch) != input.patch_sha256)
    return fail("Flow input patch fingerprint or size is invalid");

  // Must stay in scope to the end of the function, because every git command below that takes the
  // index uses a file in this directory.
  auto temp = detail::PrivateIndexDir::create(".tmp", 6, "Flow private index");
  if (!temp) return std::unexpected(std::move(temp.error()));
  const std::string index = temp->path() + "/index";
  constexpr int kZero[] = {0};

  // Fills the new index with the tree of the baseline; the patch below needs these entries as its
  // preimage.
  const std::string_view read_tree[] = {"read-tree", base_oid};
  if (auto run = run_checked(repository_dir, index, read_tree, kZero, kReadTreeCap, &supervision); !run)
    return std::unexpected(std::move(run.error()));

  // git apply treats empty input as an error, so an empty patch skips it. The index then still
  // holds the baseline, and the tree check below passes only if tree_oid is the baseline's own
  // tree.
  if (!input.patch.empty()) {
    auto apply = hardened_command(repository_dir, index);
    // "--cached" confines the patch to the index, and "-" reads it from standard input. Whitespace
    // warnings are turned off because the content has to be reproduced as it is, not judged.
    apply.arg("apply").arg("--cached").arg("--binary").arg("--whitespace=nowarn").arg("-");
    auto run = run_supervised(apply, 0, GitInput(input.patch), &supervision);
    if (!run) return std::unexpected(std::move(run.error()));
    // The status is tested here so that git's own explanation can go into the message. It may
    // quote paths that are not valid UTF-8, hence the lossy decoding.
    if (run->status != 0)
      return std::unexpected(
          fmt::format("Flow input patch does not apply to its baseline: {}", vorlith_core::utf8::decode_lossy(run->err)));
  }

  // Stores the index as a tree object, so the tree already exists when the commit written at the
  // end refers to it.
  const std::string_view write_tree[] = {"write-tree"};
  auto written = run_checked(repository_dir, index, write_tree, kZero, kObjectIdCap, &supervision);
  if (!written) return std::unexpected(std::move(written.error()));
  auto tree = parse_object_id(written->out);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // The fingerprint above proves only which patch was given; this comparison proves that the patch
  // and this baseline together lead to the expected tree.
  if (*tree != input.tree_oid) return fail("Flow input patch does not reproduce its frozen tree");
  return write_flow_input_commit(repository_dir, base_oid, input.tree_oid, true, supervision);
}

// Author, committer, message and time are fixed, with the time at 0 +0000, so equal tree and
// parent give equal bytes and an equal commit id. Retirement recomputes ids from this text:
// changing a single byte of it would make existing anchors look altered.
std::string flow_input_commit_text(std::string_view tree_oid, std::string_view parent_oid) {
  return fmt::format("tree {}\nparent {}\nauthor {} <{}> 0 +0000\ncommitter {} <{}> 0 +0000\n\n{}\n", tree_oid,
                     parent_oid, kFlowInputAuthor, kLocalAuthorEmail, kFlowInputAuthor, kLocalAuthorEmail,
                     kFlowInputMessage);
}

// Hashes the commit text and returns its id. With `write` false nothing is stored, yet the id is
// the same, which is how retirement learns what an anchor should hold without adding objects.
std::expected<std::string, std::string> write_flow_input_commit(std::string_view repository_dir,
                                                                std::string_view parent_oid, std::string_view tree_oid,
                                                                bool write, const GitSupervision& supervision) {
  // Both ids are inserted into header lines of the commit, where a stray newline would start
  // another header.
  if (auto ok = check_object_id(parent_oid); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_object_id(tree_oid); !ok) return std::unexpected(std::move(ok.error()));
  auto command = hardened_command(repository_dir);
  command.arg("hash-object").arg("-t").arg("commit").arg("--stdin");
  if (write) command.arg("-w");
  auto run = run_supervised(command, kObjectIdCap, GitInput(flow_input_commit_text(tree_oid, parent_oid)),
                            &supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != 0) return fail("failed to write Flow input commit");
  return parse_object_id(run->out);
}

// Pairs each id with a ref named by its position: run r1, fork f1, attempt 2 gives
// "refs/vorlith/flow-inputs/r1/f1/attempt-2/input-0" for the first. The order of the ids is
// therefore part of the identity, and reserving, verifying and retiring must pass the same one. A
// repeated id gets a ref for each position; no ids give an empty list, though run, fork and
// attempt are still checked.
std::expected<std::vector<FlowAnchor>, std::string> flow_input_refs(std::string_view run_id, std::string_view fork_id,
                                                                    std::uint64_t attempt,
                                                                    std::span<const std::string> input_oids) {
  if (auto ok = check_identity(run_id, fork_id, attempt, input_oids.size()); !ok)
    return std::unexpected(std::move(ok.error()));
  std::vector<FlowAnchor> anchors;
  anchors.reserve(input_oids.size());
  for (std::size_t index = 0; index < input_oids.size(); ++index) {
    if (auto ok = check_object_id(input_oids[index]); !ok) return std::unexpected(std::move(ok.error()));
    anchors.push_back({fmt::format("refs/vorlith/flow-inputs/{}/{}/attempt-{}/input-{}", run_id, fork_id, attempt, index),
                       input_oids[index]});
  }
  return anchors;
}

// Formats without checking its arguments. The functions here that use it call flow_input_refs with
// the same run, fork and attempt first, and stop if that fails.
std::string flow_handoff_ref(std::string_view run_id, std::string_view fork_id, std::uint64_t attempt) {
  return fmt::format("refs/vorlith/flow-inputs/{}/{}/attempt-{}/handoff", run_id, fork_id, attempt);
}

// The baseline id is validated but is not part of the name, so a run has one base ref, and
// reserving it with a different id conflicts instead of adding a second ref.
std::expected<std::string, std::string> flow_run_base_ref(std::string_view run_id, std::string_view base_oid) {
  if (auto ok = check_attempt_id(run_id, "run id"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_object_id(base_oid); !ok) return std::unexpected(std::move(ok.error()));
  return fmt::format("refs/vorlith/flow-runs/{}/base", run_id);
}

// The id of the record as a git blob, so equal bytes always give the same id within a repository.
// An empty record is refused. As with commits, `write` decides only whether the blob is also
// stored.
std::expected<std::string, std::string> fingerprint_handoff(std::string_view repository_dir, std::string_view record,
                                                            bool write, const GitSupervision& supervision) {
  if (auto ok = check_handoff_size(record); !ok) return std::unexpected(std::move(ok.error()));
  auto command = hardened_command(repository_dir);
  command.arg("hash-object").arg("-t").arg("blob").arg("--stdin");
  if (write) command.arg("-w");
  auto run = run_supervised(command, kObjectIdCap, GitInput(std::string(record)), &supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != 0) return fail("failed to fingerprint Flow handoff");
  return parse_object_id(run->out);
}

// Three outcomes: an id, an empty optional when the ref does not exist, and an error when it is
// symbolic or git fails. Callers treat a missing ref differently, so it must not be folded into
// the errors.
std::expected<std::optional<std::string>, std::string> read_direct_ref(std::string_view repository_dir,
                                                                        std::string_view ref,
                                                                        const GitSupervision& supervision) {
  constexpr int kZeroOrOne[] = {0, 1};
  // One listing answers the plain cases; the rest are read again below,
  // where their refusals and messages come from. A listing stopped by the
  // supervision (or one git could not run) ends the read as the first of
  // those reads would have ended; only a listing too long is left to them.
  {
    const std::string_view refs[] = {ref};
    auto command = hardened_command(repository_dir);
    for (const auto& arg : ref_listing_args(refs)) command.arg(arg);
    auto listed = run_supervised_coded(command, kRefCap, std::nullopt, &supervision);
    if (listed) {
      auto held = parse_ref_listing(listed->status, listed->out, listed->err, refs);
      // One ref was asked for, so the first entry is the whole answer; it may be an empty
      // optional.
      if (held) return std::move(held->front());
    } else if (listed.error().code == GitRunError::Code::Other) {
      return std::unexpected(std::move(listed.error().message));
    }
  }
  // Has to come before rev-parse, which follows a symbolic ref and would return the id of its
  // target as if the ref held it directly. Status 0 means symbolic; status 1 covers both a plain
  // ref and a missing one.
  const std::string_view symbolic[] = {"symbolic-ref", "--quiet", ref};
  auto link = run_checked(repository_dir, std::nullopt, symbolic, kZeroOrOne, kRefCap, &supervision);
  if (!link) return std::unexpected(std::move(link.error()));
  if (link->status == 0) return fail("Flow input anchor became a symbolic reference");
  const std::string_view verify[] = {"rev-parse", "--verify", "--quiet", ref};
  auto held = run_checked(repository_dir, std::nullopt, verify, kZeroOrOne, kObjectIdCap, &supervision);
  if (!held) return std::unexpected(std::move(held.error()));
  // With "--verify --quiet", status 1 is how git reports a name that does not resolve.
  if (held->status == 1) return std::optional<std::string>();
  auto oid = parse_object_id(held->out);
  if (!oid) return std::unexpected(std::move(oid.error()));
  return std::optional<std::string>(std::move(*oid));
}

// Runs the command lines as one transaction: either all refs change or none. Each line must bring
// its own newline, as "prepare" follows directly: "create R O\n" is sent as "start\ncreate R
// O\nprepare\ncommit\n". With "--no-deref" a symbolic ref would itself be acted on, not the ref it
// points to.
std::expected<void, std::string> update_refs(std::string_view repository_dir, std::string_view commands,
                                             const GitSupervision& supervision) {
  // Nothing to change is a success and starts no git process; retirement relies on this when its
  // refs are already gone.
  if (commands.empty()) return {};
  auto command = hardened_command(repository_dir);
  command.arg("update-ref").arg("--no-deref").arg("--stdin");
  auto run = run_supervised(command, kRefCap, GitInput(fmt::format("start\n{}prepare\ncommit\n", commands)),
                            &supervision);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status != 0)
    return std::unexpected(
        fmt::format("Flow input anchor transaction failed: {}", vorlith_core::utf8::decode_lossy(run->err)));
  return {};
}

// Collects one command per anchor and sends them together, so an attempt never ends up with part
// of its anchors. Repeating the call with the same arguments yields only "verify" lines and
// succeeds; a ref that holds another id fails the call before any ref is touched.
std::expected<void, std::string> reserve_flow_input_anchors(std::string_view repository_dir, std::string_view run_id,
                                                            std::string_view fork_id, std::uint64_t attempt,
                                                            std::span<const std::string> input_oids,
                                                            std::optional<std::string_view> handoff_record,
                                                            const GitSupervision& supervision) {
  auto anchors = flow_input_refs(run_id, fork_id, attempt, input_oids);
  if (!anchors) return std::unexpected(std::move(anchors.error()));
  // Every bound of the input is judged before git runs at all.
  if (auto ok = check_handoff_size(handoff_record); !ok) return ok;
  std::string commands;
  for (const auto& anchor : *anchors) {
    auto commit = is_commit(repository_dir, anchor.oid, supervision);
    if (!commit) return std::unexpected(std::move(commit.error()));
    if (!*commit) return fail("Flow input anchor requires a commit");
    auto held = read_direct_ref(repository_dir, anchor.ref, supervision);
    if (!held) return std::unexpected(std::move(held.error()));
    auto line = reserve_line(*held, anchor);
    if (!line) return fail("Flow input anchor differs from its reserved version");
    commands += *line;
  }
  if (handoff_record) {
    // Stored before the transaction, because the ref created there needs an existing object. If a
    // later step fails, the blob stays behind without a ref from this call.
    auto blob = fingerprint_handoff(repository_dir, *handoff_record, true, supervision);
    if (!blob) return std::unexpected(std::move(blob.error()));
    FlowAnchor handoff{flow_handoff_ref(run_id, fork_id, attempt), std::move(*blob)};
    auto held = read_direct_ref(repository_dir, handoff.ref, supervision);
    if (!held) return std::unexpected(std::move(held.error()));
    auto line = reserve_line(*held, handoff);
    if (!line) return fail("Flow handoff anchor differs from its reserved content");
    commands += *line;
  }
#ifdef VORLITH_TEST_SEAMS
  vorlith_persistence::session_db::test_seams::crash_point("git.flow_inputs.before_anchor_transaction");
#endif
  return update_refs(repository_dir, commands, supervision);
}

// Changes nothing and accepts no gap: unlike reserving, a missing ref is an error here too.
std::expected<void, std::string> verify_flow_input_anchors(std::string_view repository_dir, std::string_view run_id,
                                                           std::string_view fork_id, std::uint64_t attempt,
                                                           std::span<const std::string> input_oids,
                                                           std::optional<std::string_view> handoff_record,
                                                           const GitSupervision& supervision) {
  auto anchors = flow_input_refs(run_id, fork_id, attempt, input_oids);
  if (!anchors) return std::unexpected(std::move(anchors.error()));
  if (auto ok = check_handoff_size(handoff_record); !ok) return ok;
  if (handoff_record) {
    // Only computes the id. Whether the blob is really stored is established by the existence
    // check in the loop.
    auto blob = fingerprint_handoff(repository_dir, *handoff_record, false, supervision);
    if (!blob) return std::unexpected(std::move(blob.error()));
    anchors->push_back({flow_handoff_ref(run_id, fork_id, attempt), std::move(*blob)});
  }
  constexpr int kZero[] = {0};
  for (const auto& anchor : *anchors) {
    auto held = read_direct_ref(repository_dir, anchor.ref, supervision);
    if (!held) return std::unexpected(std::move(held.error()));
    // `*held` is an optional, and an empty one is unequal to every id, so this one test catches
    // both a deleted and a moved ref.
    if (*held != anchor.oid) return fail("Flow input or handoff reference changed before dispatch");
    // A ref can name an object that is gone from the store, so the object is looked up as well.
    // "cat-file -e" answers through its exit status and prints nothing on success, which fits the
    // limit of 0.
    const std::string_view exists[] = {"cat-file", "-e", anchor.oid};
    if (auto run = run_checked(repository_dir, std::nullopt, exists, kZero, 0, &supervision); !run)
      return std::unexpected(std::move(run.error()));
  }
  return {};
}

// Creates the base ref on the first call for a run and merely verifies it on later calls with the
// same id, so several attempts of one run can each call it.
std::expected<void, std::string> reserve_flow_run_base(std::string_view repository_dir, std::string_view run_id,
                                                       std::string_view base_oid, const GitSupervision& supervision) {
  auto ref = flow_run_base_ref(run_id, base_oid);
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto held = read_direct_ref(repository_dir, *ref, supervision);
  if (!held) return std::unexpected(std::move(held.error()));
  auto line = reserve_line(*held, FlowAnchor{*ref, std::string(base_oid)});
  if (!line) return fail("Flow run baseline reference changed");
  return update_refs(repository_dir, *line, supervision);
}

std::expected<void, std::string> verify_flow_run_base(std::string_view repository_dir, std::string_view run_id,
                                                      std::string_view base_oid, const GitSupervision& supervision) {
  auto ref = flow_run_base_ref(run_id, base_oid);
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto held = read_direct_ref(repository_dir, *ref, supervision);
  if (!held) return std::unexpected(std::move(held.error()));
  // An empty optional also differs from base_oid, so a base that was never reserved fails here.
  if (*held != base_oid) return fail("Flow run baseline reference changed before dispatch");
  return {};
}

// Deletes the refs of one attempt after recomputing what each must hold. It can be repeated: refs
// already gone are skipped, so a call interrupted after its transaction succeeds when run again.
// The inputs must come in the order in which they were reserved.
std::expected<void, std::string> retire_flow_inputs(std::string_view git_common_dir, std::string_view run_id,
                                                    std::string_view fork_id, std::uint64_t attempt,
                                                    std::span<const RetiringFlowInput> inputs,
                                                    std::optional<std::string_view> handoff_record,
                                                    GitSupervision::CancelCheck cancelled,
                                                    GitSupervision::Clock::duration timeout) {
  // Started once and handed to every git call and to the lock, so cancellation and the timeout
  // cover the whole retirement, not each step.
  auto supervision = GitSupervision::start(std::move(cancelled), timeout);
  if (!supervision) return std::unexpected(std::move(supervision.error()));
  // The count passed is 0 so that only run, fork and attempt are judged here; too many inputs get
  // their own message on the next check.
  if (auto ok = check_identity(run_id, fork_id, attempt, 0); !ok) return ok;
  if (inputs.size() > kMaxFlowInputs) return fail("too many retiring Flow inputs");
  if (inputs.empty() && !handoff_record) return {};
  if (auto ok = check_handoff_size(handoff_record); !ok) return ok;

  auto canonical = vorlith_platform::canonical_path(git_common_dir);
  if (!canonical) return std::unexpected(fmt::format("invalid Flow repository: {}", canonical.error().message()));
  // The caller must pass an already canonical path. If a component has become a symlink, the
  // canonical form differs and the call stops.
  if (!same_path(*canonical, git_common_dir)) return fail("Flow input retirement repository path changed");
  auto common = read_git_value(*canonical, {"rev-parse", "--git-common-dir"}, &*supervision);
  if (!common) return std::unexpected(std::move(common.error()));
  auto common_dir = vorlith_platform::canonical_path(
      common->starts_with('/') ? *common : fmt::format("{}/{}", *canonical, *common));
  if (!common_dir) return std::unexpected(common_dir.error().message());
  // The directory must be the common directory itself, not a checkout. From "/r/.git" git answers
  // ".", which resolves to the same path; from "/r" it answers ".git", giving "/r/.git", and the
  // call is refused.
  if (!same_path(*common_dir, *canonical)) return fail("Flow input retirement repository changed");

  std::vector<std::string> commits;
  commits.reserve(inputs.size());
  for (const auto& input : inputs) {
    auto commit = write_flow_input_commit(*canonical, input.base_oid, input.tree_oid, false, *supervision);
    if (!commit) return std::unexpected(std::move(commit.error()));
    commits.push_back(std::move(*commit));
  }
  auto anchors = flow_input_refs(run_id, fork_id, attempt, commits);
  if (!anchors) return std::unexpected(std::move(anchors.error()));
  if (handoff_record) {
    auto blob = fingerprint_handoff(*canonical, *handoff_record, false, *supervision);
    if (!blob) return std::unexpected(std::move(blob.error()));
    anchors->push_back({flow_handoff_ref(run_id, fork_id, attempt), std::move(*blob)});
  }

  // Taken after the hashing, which touches no refs, and kept in scope until the return, so that
  // reading the refs and deleting them both happen under it.
  auto lock = lock_repository(*canonical, *supervision);
  if (!lock) return std::unexpected(std::move(lock.error()));
  std::string commands;
  for (const auto& anchor : *anchors) {
    auto held = read_direct_ref(*canonical, anchor.ref, *supervision);
    if (!held) return std::unexpected(std::move(held.error()));
    // With input-0 already deleted and input-1 still present, only one delete line is produced.
    if (!*held) continue;
    // Returning here leaves every ref in place, since the lines collected so far have not been
    // sent.
    if (**held != anchor.oid) return fail("Flow input retirement anchor changed");
    // The id makes the deletion conditional: git rejects the whole transaction if the ref no
    // longer holds it.
    commands += fmt::format("delete {} {}\n", anchor.ref, anchor.oid);
  }
  auto deleted = update_refs(*canonical, commands, *supervision);
#ifdef VORLITH_TEST_SEAMS
  if (deleted) vorlith_persistence::session_db::test_seams::crash_point("git.flow_inputs.after_retire_transaction");
#endif
  return deleted;
}

}  // namespace vorlith_git
