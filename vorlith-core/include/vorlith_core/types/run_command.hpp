#pragma once
// A user's command for one supervised run: steer it with an instruction
// (optionally for one fork), retry one fork, or cancel the run. Tagged inside
// the object by `operation`.
#include <optional>
#include <string>
#include <variant>

#include "vorlith_core/record.hpp"
#include "vorlith_core/record_tagged.hpp"

namespace vorlith_core::types {

struct RunCommand {
  struct Steer {
    std::string instruction;
    std::optional<std::string> fork_id;

    bool operator==(const Steer&) const = default;

    static const auto& record_description() {
      static const auto d = record::describe_variant<Steer>("RunCommand::Steer", record::UnknownKeys::Reject,
                                                            record::field("instruction", &Steer::instruction),
                                                            record::field("fork_id", &Steer::fork_id));
      return d;
    }
  };

  struct Retry {
    std::string fork_id;
    std::string reason;

    bool operator==(const Retry&) const = default;

    static const auto& record_description() {
      static const auto d = record::describe_variant<Retry>("RunCommand::Retry", record::UnknownKeys::Reject,
                                                            record::field("fork_id", &Retry::fork_id),
                                                            record::field("reason", &Retry::reason));
      return d;
    }
  };

  // Carries nothing; other members of its object are ignored.
  struct Cancel {
    bool operator==(const Cancel&) const = default;
  };

  std::variant<Steer, Retry, Cancel> value;

  bool operator==(const RunCommand&) const = default;

  static const auto& tagged_description() {
    static const auto d = record::describe_tagged<RunCommand>(
        "RunCommand", "operation", &RunCommand::value, record::struct_variant<Steer>("steer"),
        record::struct_variant<Retry>("retry"), record::unit_variant<Cancel>("cancel"));
    return d;
  }
};

}  // namespace vorlith_core::types
