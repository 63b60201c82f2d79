#pragma once
// One fork to be judged by the ensemble critic.
#include <cstdint>
#include <optional>
#include <string>

#include "vorlith_core/record.hpp"

namespace vorlith_core::types {

struct CriticForkArgs {
  std::string fork_id;
  std::string tile_id;
  std::string cwd;
  std::optional<std::uint32_t> pid;
  std::optional<std::int64_t> attempt;
  std::optional<std::string> dispatch_id;
  std::optional<std::string> version;

  bool operator==(const CriticForkArgs&) const = default;

  // `pid` may be null but must be there in the array form; the fields after
  // it may be left off the end.
  static const auto& record_description() {
    using R = CriticForkArgs;
    static const auto d = record::describe<R>(
        "CriticForkArgs", record::UnknownKeys::Skip, record::field("fork_id", &R::fork_id),
        record::field("tile_id", &R::tile_id), record::field("cwd", &R::cwd), record::field("pid", &R::pid),
        record::defaulted("attempt", &R::attempt), record::defaulted("dispatch_id", &R::dispatch_id),
        record::defaulted("version", &R::version));
    return d;
  }
};

}  // namespace vorlith_core::types
