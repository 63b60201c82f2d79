#pragma once
// The critic of an ensemble run: several forks answered the same task, and
// a critic model scores each answer before a winner is chosen. These are
// its two pure halves: the user prompt, with every answer bounded and
// fenced as data, and the reader of the critic's reply, which clamps every
// score into 0 to 10. Matching the fork ids against the run is the caller's.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlith_core/record.hpp"

namespace vorlith_supervised_runs::ensemble_critic {

// The most characters of one fork's answer the critic sees.
inline constexpr std::size_t kMaxForkOutputChars = 6000;

// The critic call's system prompt.
extern const std::string_view kCriticSystemPrompt;

struct CriticForkOutput {
  std::string fork_id;
  std::string label;
  std::string output;
};

struct RawForkScore {
  std::string fork_id;
  double score = 0;  // 0 to 10 once parsed
  std::string rationale;

  bool operator==(const RawForkScore&) const = default;

  static const auto& record_description() {
    using R = RawForkScore;
    namespace record = vorlith_core::record;
    static const auto d = record::describe<R>("RawForkScore", record::UnknownKeys::Skip,
                                              record::field("fork_id", &R::fork_id),
                                              record::field("score", &R::score),
                                              record::field("rationale", &R::rationale));
    return d;
  }
};

struct RawCriticResponse {
  std::vector<RawForkScore> scores;  // in reply order
  std::string recommended_fork_id;

  bool operator==(const RawCriticResponse&) const = default;

  static const auto& record_description() {
    using R = RawCriticResponse;
    namespace record = vorlith_core::record;
    static const auto d = record::describe<R>("RawCriticResponse", record::UnknownKeys::Skip,
                                              record::field("scores", &R::scores),
                                              record::field("recommended_fork_id", &R::recommended_fork_id));
    return d;
  }
};

// The header, then one delimited block per fork, numbered from 1. Ids and
// labels go in as they are.
std::string build_critic_prompt(std::span<const CriticForkOutput> forks);

// The reply's JSON object (inside a code fence or prose around it), its
// scores clamped. Errors: "critic returned no JSON object", "critic JSON
// parse failed: {}", "critic returned empty scores array", "critic
// returned empty recommended_fork_id".
std::expected<RawCriticResponse, std::string> parse_critic_response(std::string_view reply);

}  // namespace vorlith_supervised_runs::ensemble_critic
