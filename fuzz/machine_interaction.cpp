// Feeds a native execution's interaction requests to the reader and answers
// to the validator. The first input byte picks the method; the rest holds
// the params, context and answer texts separated by NUL bytes, each read by
// the host's strict reader as the app-server client reads its frames.
// Neither operation may crash or throw, and both must give the same result
// twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record_tagged.hpp"
#include "vorlith_machine/machine_interaction.hpp"

namespace {

namespace mi = vorlith_machine::machine_interaction;

constexpr std::string_view kMethods[] = {
    "item/tool/requestUserInput",
    "item/fileChange/requestApproval",
    "item/permissions/requestApproval",
    "item/commandExecution/requestApproval",
    "item/other",
};

std::optional<nlohmann::json> value_of(std::string_view text) {
  nlohmann::json value;
  vorlith_core::json::TextReader reader(text);
  auto parsed = reader.parse_value(value);
  if (parsed) parsed = reader.end();
  if (!parsed) return std::nullopt;
  return value;
}

// The next NUL-separated part of `rest`.
std::string_view next_part(std::string_view& rest) {
  const std::size_t end = rest.find('\0');
  std::string_view part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view method = kMethods[data[0] % std::size(kMethods)];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto params = value_of(next_part(rest));
  const std::string_view context_text = next_part(rest);
  auto context = context_text.empty() ? std::nullopt : value_of(context_text);
  const std::string_view answer_text = next_part(rest);
  if (!params) return 0;

  const nlohmann::json* context_ptr = context ? &*context : nullptr;
  auto request = mi::parse_interaction_request(method, *params, context_ptr);
  if (request != mi::parse_interaction_request(method, *params, context_ptr)) std::abort();
  if (!request) return 0;
  if (request->choices.size() != request->responses.size()) std::abort();

  auto answer = vorlith_core::record::from_text<mi::InteractionAnswer>(answer_text);
  if (!answer) {
    // Without an answer text, take each choice in turn.
    for (const auto& choice : request->choices)
      (void)mi::validate_interaction_answer(*request, mi::InteractionAnswer{mi::InteractionAnswer::Choice{choice.id}});
    return 0;
  }
  auto validated = mi::validate_interaction_answer(*request, *answer);
  if (validated != mi::validate_interaction_answer(*request, *answer)) std::abort();
  return 0;
}
