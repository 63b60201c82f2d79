#pragma once
// The service side of the "interaction" operation: the query of a listing,
// the user's answer, and the listing as the front end shows it.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"
#include "vorlith_machine/machine_interactions.hpp"

namespace vorlith_machine::process_runtime {

inline constexpr std::size_t kInteractionArgsBound = 131'072;

using machine_interaction::InteractionAnswer;

struct List {
  std::optional<std::string> workspace_id;
  static const auto& record_description() {
    namespace record = vorlith_core::record;
    static const auto d = record::describe<List>("List", record::UnknownKeys::Reject,
                                                 record::defaulted("workspace_id", &List::workspace_id));
    return d;
  }
};

struct Answer {
  std::string workspace_id;
  std::string id;
  std::string request_sha256;
  std::string nonce;
  InteractionAnswer answer;
  static const auto& record_description() {
    namespace record = vorlith_core::record;
    static const auto d = record::describe<Answer>(
        "Answer", record::UnknownKeys::Reject, record::field("workspace_id", &Answer::workspace_id),
        record::field("id", &Answer::id), record::field("request_sha256", &Answer::request_sha256),
        record::field("nonce", &Answer::nonce), record::field("answer", &Answer::answer));
    return d;
  }
};

// One object per listed interaction, keys in ascending order, nulls kept.
std::expected<nlohmann::json, std::string> interactions_json(
    const std::vector<machine_interactions::InteractionListing>& listing);

// "machine_list_interactions" or "machine_answer_interaction" with `args`.
std::expected<nlohmann::json, std::string> interaction_operation(const machine_attempts::SessionDb& db,
                                                                 std::string_view command, const nlohmann::json& args);

}  // namespace vorlith_machine::process_runtime
