#pragma once
// The argument records of the ensemble commands: settling a run and its
// forks, the review of a fork's patch, the application of the winner's
// patch and the critic. Keys are snake_case; members that are not fields
// are skipped. Checks beyond the shape (hash form, consent) belong to the
// command or the store that uses the value.
#include <optional>
#include <string>
#include <vector>

#include "vorlith_core/record.hpp"
#include "vorlith_core/types/config.hpp"
#include "vorlith_core/types/critic_args.hpp"

namespace vorlith_agent::backend {

struct WinnerArgs {
  std::string run_id;
  std::string winner_fork_id;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = WinnerArgs;
    static const auto d = r::describe<R>("WinnerArgs", r::UnknownKeys::Skip, r::field("run_id", &R::run_id),
                                         r::field("winner_fork_id", &R::winner_fork_id));
    return d;
  }
};

struct CriticArgs {
  std::string run_id;
  std::vector<vorlith_core::types::CriticForkArgs> forks;
  vorlith_core::types::AgentApiConfig config;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CriticArgs;
    static const auto d = r::describe<R>("CriticArgs", r::UnknownKeys::Skip, r::field("run_id", &R::run_id),
                                         r::field("forks", &R::forks), r::field("config", &R::config));
    return d;
  }
};

struct RunIdArgs {
  std::string run_id;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = RunIdArgs;
    static const auto d = r::describe<R>("RunIdArgs", r::UnknownKeys::Skip, r::field("run_id", &R::run_id));
    return d;
  }
};

struct FinishForkArgs {
  std::string fork_id;
  std::string status;
  // Absent: the stored summary stays.
  std::optional<std::string> summary_text;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = FinishForkArgs;
    static const auto d =
        r::describe<R>("FinishForkArgs", r::UnknownKeys::Skip, r::field("fork_id", &R::fork_id),
                       r::field("status", &R::status), r::field("summary_text", &R::summary_text));
    return d;
  }
};

struct PatchArgs {
  std::string run_id;
  std::string fork_id;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = PatchArgs;
    static const auto d = r::describe<R>("PatchArgs", r::UnknownKeys::Skip, r::field("run_id", &R::run_id),
                                         r::field("fork_id", &R::fork_id));
    return d;
  }
};

struct PatchOpenArgs {
  std::string run_id;
  std::string fork_id;
  // The digest of the patch the user was shown.
  std::string artifact_sha256;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = PatchOpenArgs;
    static const auto d =
        r::describe<R>("PatchOpenArgs", r::UnknownKeys::Skip, r::field("run_id", &R::run_id),
                       r::field("fork_id", &R::fork_id), r::field("artifact_sha256", &R::artifact_sha256));
    return d;
  }
};

struct PatchDecisionArgs {
  std::string run_id;
  std::string fork_id;
  bool confirmed = false;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = PatchDecisionArgs;
    static const auto d =
        r::describe<R>("PatchDecisionArgs", r::UnknownKeys::Skip, r::field("run_id", &R::run_id),
                       r::field("fork_id", &R::fork_id), r::field("confirmed", &R::confirmed));
    return d;
  }
};

struct ApplyArgs {
  std::string run_id;
  bool approved = false;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ApplyArgs;
    static const auto d = r::describe<R>("ApplyArgs", r::UnknownKeys::Skip, r::field("run_id", &R::run_id),
                                         r::field("approved", &R::approved));
    return d;
  }
};

}  // namespace vorlith_agent::backend
