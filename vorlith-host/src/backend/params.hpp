#pragma once
// Params of backend_invoke, and how backend commands read their arguments.
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/record_take.hpp"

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

// A worker command's argument record, read by `read` (the record's own
// reader when none is given). Failures read "invalid backend arguments: {}".
template <class T, class Read>
std::expected<T, std::string> read_backend_args(const nlohmann::json& args, Read read) {
  auto record = read(vorlith_core::record::take_args_member(args));
  if (!record) return std::unexpected("invalid backend arguments: " + record.error().display());
  return std::move(*record);
}
template <class T>
std::expected<T, std::string> read_backend_args(const nlohmann::json& args) {
  return read_backend_args<T>(args, [](const nlohmann::json& value) { return vorlith_core::record::from_value<T>(value); });
}

// The same for a command that reads its arguments once and no more: their
// strings and generic values move into the record rather than being copied
// (a patch of megabytes), leaving empty ones behind in `args`.
template <class T>
std::expected<T, std::string> take_backend_args(nlohmann::json& args) {
  // The wrapper rule is the reader's own; `args` is ours to change.
  auto& value = const_cast<nlohmann::json&>(vorlith_core::record::take_args_member(args));
  auto record = vorlith_core::record::take_from_value<T>(value);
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
