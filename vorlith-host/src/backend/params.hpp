#pragma once
// Params of backend_invoke, and how backend commands read their arguments.
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_host::router {

struct BackendInvokeParams {
  std::string command;
  // Any JSON value, as the parsed request holds it: a key the request text
  // repeats has kept its last value.
  nlohmann::json args;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = BackendInvokeParams;
    static const auto d = r::describe<R>("BackendInvokeParams", r::UnknownKeys::Reject,
                                         r::field("command", &R::command), r::field("args", &R::args));
    return d;
  }
};

// A worker command's arguments: an object whose one member is "args" stands
// for that member's value. Failures read "invalid backend arguments: {}".
template <class T>
std::expected<T, std::string> read_backend_args(const nlohmann::json& args) {
  const nlohmann::json& value =
      args.is_object() && args.size() == 1 && args.contains("args") ? args["args"] : args;
  auto record = vorlith_core::record::from_value<T>(value);
  if (!record) return std::unexpected("invalid backend arguments: " + record.error().display());
  return std::move(*record);
}

// An inline command's arguments: an object with a member "args" stands for
// that member's value, whatever else it holds.
inline const nlohmann::json& inline_args(const nlohmann::json& args) {
  if (args.is_object())
    if (auto it = args.find("args"); it != args.end()) return *it;
  return args;
}

struct ResolveWorkspaceActionArgs {
  std::string action_id;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = ResolveWorkspaceActionArgs;
    static const auto d =
        r::describe<R>("ResolveWorkspaceAction", r::UnknownKeys::Reject, r::field("action_id", &R::action_id));
    return d;
  }
};

struct FileAliasesArgs {
  std::string path;
  std::vector<std::string> candidates;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = FileAliasesArgs;
    static const auto d = r::describe<R>("FileAliases", r::UnknownKeys::Reject, r::field("path", &R::path),
                                         r::field("candidates", &R::candidates));
    return d;
  }
};

}  // namespace vorlith_host::router
