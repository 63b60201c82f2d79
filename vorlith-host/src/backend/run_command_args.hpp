#pragma once
// The arguments of command_run: a user's command for one supervised run,
// with the identities that make accepting it idempotent. Unlike the other
// argument records it refuses keys it does not know: a misspelt key of a
// durable command must not be dropped silently.
#include <string>

#include "vorlith_core/record.hpp"
#include "vorlith_core/types/run_command.hpp"

namespace vorlith_host::router {

struct RunCommandArgs {
  std::string workspace_id;
  std::string run_id;
  std::string request_id;
  vorlith_core::types::RunCommand command;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = RunCommandArgs;
    static const auto d = r::describe<R>("RunCommandArgs", r::UnknownKeys::Reject,
                                         r::field("workspace_id", &R::workspace_id), r::field("run_id", &R::run_id),
                                         r::field("request_id", &R::request_id), r::field("command", &R::command));
    return d;
  }
};

}  // namespace vorlith_host::router
