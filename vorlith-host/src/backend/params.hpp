#pragma once
// Params of backend_invoke. The backend commands take this over when they
// join the host.
#include <string>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"

namespace vorlith_host::router {

struct BackendInvokeParams {
  std::string command;
  // Any JSON value; kept as its text so that each command reads its own
  // arguments with positions in its errors.
  vorlith_core::json::RawJson args;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = BackendInvokeParams;
    static const auto d = r::describe<R>("BackendInvokeParams", r::UnknownKeys::Reject,
                                         r::field("command", &R::command), r::field("args", &R::args));
    return d;
  }
};

}  // namespace vorlith_host::router
