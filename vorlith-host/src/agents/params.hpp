#pragma once
// Params of the coding-agent CLI integration's methods: the API key, the
// agent watcher, agent insight, the Claude integration and the CLI
// inventory. That integration takes these over when it joins the host.
#include <string>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"

namespace vorlith_host::router {

struct AgentApiKeyWriteParams {
  std::string value;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = AgentApiKeyWriteParams;
    static const auto d =
        r::describe<R>("AgentApiKeyWriteParams", r::UnknownKeys::Reject, r::field("value", &R::value));
    return d;
  }
};

struct AgentWatcherLeaseParams {
  std::string leaseId;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = AgentWatcherLeaseParams;
    static const auto d =
        r::describe<R>("AgentWatcherLeaseParams", r::UnknownKeys::Reject, r::field("leaseId", &R::leaseId));
    return d;
  }
};

struct AgentSessionStatsParams {
  std::string tileId;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = AgentSessionStatsParams;
    static const auto d =
        r::describe<R>("AgentSessionStatsParams", r::UnknownKeys::Reject, r::field("tileId", &R::tileId));
    return d;
  }
};

struct ProjectRulesParams {
  std::string workspacePath;
  std::string tileId;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ProjectRulesParams;
    static const auto d = r::describe<R>("ProjectRulesParams", r::UnknownKeys::Reject,
                                         r::field("workspacePath", &R::workspacePath),
                                         r::field("tileId", &R::tileId));
    return d;
  }
};

struct ResumableSessionsParams {
  std::string workspacePath;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ResumableSessionsParams;
    static const auto d = r::describe<R>("ResumableSessionsParams", r::UnknownKeys::Reject,
                                         r::field("workspacePath", &R::workspacePath));
    return d;
  }
};

struct ClaudeCrossSessionParams {
  bool includeSessions = false;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ClaudeCrossSessionParams;
    static const auto d = r::describe<R>("ClaudeCrossSessionParams", r::UnknownKeys::Reject,
                                         r::field("includeSessions", &R::includeSessions));
    return d;
  }
};

struct CliInventoryParams {
  // Any JSON value reads; whether it is null or a workspace path is the
  // inventory's own check, answered with its own text.
  nlohmann::json workspacePath;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CliInventoryParams;
    static const auto d = r::describe<R>("CliInventoryParams", r::UnknownKeys::Reject,
                                         r::field("workspacePath", &R::workspacePath));
    return d;
  }
};

}  // namespace vorlith_host::router
