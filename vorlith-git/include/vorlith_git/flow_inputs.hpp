#pragma once
// The inputs of a Flow stage as commits of the user's repository, pinned by
// refs in the host's own namespace (the anchors) from materialisation until
// the attempt is retired. An input commit's text holds nothing but its tree
// and its baseline, so its id can be recomputed at any time instead of being
// stored. Anchors are created, verified and deleted only through single ref
// transactions, so a failure leaves every ref as it was.
//
// Every operation blocks while git runs and keeps no state between calls.
// Failures are plain messages; the runner's own pass through unchanged.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {

inline constexpr std::size_t kMaxFlowInputs = 4;
inline constexpr std::size_t kMaxFlowInputPatch = 4'194'304;
inline constexpr std::size_t kMaxFlowHandoffRecord = 65'536;
inline constexpr std::string_view kFlowInputMessage = "Vorlith Flow input";
inline constexpr std::string_view kFlowInputAuthor = "Vorlith";

// The recorded identity of the repository a Flow works in.
struct FlowSource {
  std::string source_cwd;
  // Canonical top level, as recorded.
  std::string repository_root;
  // The source cwd below the root; empty at the root.
  std::string relative_cwd;
  std::string base_oid;
  // Canonical git common directory, as recorded.
  std::string git_common_dir;
};

// One input: the frozen tree it must reproduce and the patch from the
// baseline to it, with the patch's recorded SHA-256 (64 lower-case hex).
struct FlowInputPatch {
  std::string tree_oid;
  std::string patch;
  std::string patch_sha256;
};

// An input to retire: its input commit is recomputed from these two.
struct RetiringFlowInput {
  std::string base_oid;
  std::string tree_oid;
};

struct FlowAnchor {
  std::string ref;
  std::string oid;
  bool operator==(const FlowAnchor&) const = default;
};

// The canonical top level of the recorded source, after checking that it
// still names the same repository, the same cwd below it and a baseline
// that is a commit.
std::expected<std::string, std::string> resolve_flow_source(const FlowSource& source,
                                                            const GitSupervision& supervision);

// Applies the patch to the baseline's tree in an index of its own (the
// user's index is never touched), checks that the result is the recorded
// tree, and writes the input commit; its id.
std::expected<std::string, std::string> apply_flow_input_patch(std::string_view repository_dir,
                                                               std::string_view base_oid, const FlowInputPatch& input,
                                                               const GitSupervision& supervision);

// The input commit of `tree_oid` on `parent_oid`: stored with `write`,
// only computed without.
std::expected<std::string, std::string> write_flow_input_commit(std::string_view repository_dir,
                                                                std::string_view parent_oid, std::string_view tree_oid,
                                                                bool write, const GitSupervision& supervision);

// The whole text of an input commit.
std::string flow_input_commit_text(std::string_view tree_oid, std::string_view parent_oid);

// "refs/vorlith/flow-inputs/{run}/{fork}/attempt-{n}/input-{i}" paired with
// each id, in order.
std::expected<std::vector<FlowAnchor>, std::string> flow_input_refs(std::string_view run_id, std::string_view fork_id,
                                                                    std::uint64_t attempt,
                                                                    std::span<const std::string> input_oids);

// "refs/vorlith/flow-inputs/{run}/{fork}/attempt-{n}/handoff"; the ids are
// the caller's to have checked.
std::string flow_handoff_ref(std::string_view run_id, std::string_view fork_id, std::uint64_t attempt);

// "refs/vorlith/flow-runs/{run}/base".
std::expected<std::string, std::string> flow_run_base_ref(std::string_view run_id, std::string_view base_oid);

// The blob id of the handoff record: stored with `write`.
std::expected<std::string, std::string> fingerprint_handoff(std::string_view repository_dir, std::string_view record,
                                                            bool write, const GitSupervision& supervision);

// What a direct ref holds; none when it does not exist. A symbolic ref in
// its place is refused.
std::expected<std::optional<std::string>, std::string> read_direct_ref(std::string_view repository_dir,
                                                                        std::string_view ref,
                                                                        const GitSupervision& supervision);

// Runs "create", "verify" and "delete" lines as one transaction; nothing
// runs for an empty text.
std::expected<void, std::string> update_refs(std::string_view repository_dir, std::string_view commands,
                                             const GitSupervision& supervision);

// Creates the missing anchors of an attempt and verifies the present ones,
// all in one transaction; an anchor holding anything else stops it before
// any ref is written.
std::expected<void, std::string> reserve_flow_input_anchors(std::string_view repository_dir, std::string_view run_id,
                                                            std::string_view fork_id, std::uint64_t attempt,
                                                            std::span<const std::string> input_oids,
                                                            std::optional<std::string_view> handoff_record,
                                                            const GitSupervision& supervision);

// Every anchor present with exactly its id, and its object still stored.
std::expected<void, std::string> verify_flow_input_anchors(std::string_view repository_dir, std::string_view run_id,
                                                           std::string_view fork_id, std::uint64_t attempt,
                                                           std::span<const std::string> input_oids,
                                                           std::optional<std::string_view> handoff_record,
                                                           const GitSupervision& supervision);

std::expected<void, std::string> reserve_flow_run_base(std::string_view repository_dir, std::string_view run_id,
                                                       std::string_view base_oid, const GitSupervision& supervision);

std::expected<void, std::string> verify_flow_run_base(std::string_view repository_dir, std::string_view run_id,
                                                      std::string_view base_oid, const GitSupervision& supervision);

// Deletes the anchors of an attempt that still hold the ids recomputed from
// `inputs` and the handoff record, under the repository lock; an anchor
// already gone counts as retired. `git_common_dir` is the canonical path
// the caller recorded.
std::expected<void, std::string> retire_flow_inputs(std::string_view git_common_dir, std::string_view run_id,
                                                    std::string_view fork_id, std::uint64_t attempt,
                                                    std::span<const RetiringFlowInput> inputs,
                                                    std::optional<std::string_view> handoff_record,
                                                    GitSupervision::CancelCheck cancelled,
                                                    GitSupervision::Clock::duration timeout);

}  // namespace vorlith_git
