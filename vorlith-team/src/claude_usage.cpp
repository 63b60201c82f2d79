/*
 * Finds the newest assistant usage in the tail of a session log by walking its lines from last to
 * first and parsing each as JSON. The first record whose input and cache counters sum above zero
 * supplies the token counts, model and context window, and older lines are not parsed. When no
 * line qualifies, workflow activity passed in by the caller still yields a summary; without it the
 * result is an error.
 */
#include "vorlith_team/claude_usage.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "vorlith_core/context_window.hpp"

namespace vorlith_team::history {
namespace {

using nlohmann::json;

// A missing, negative, fractional or non-numeric counter reads as 0, so one odd field does not
// reject the whole record.
std::uint64_t non_negative_integer(const json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return 0;
}

// Comparing b with the room left above a detects overflow before the addition could wrap.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<std::string> usable_model(const json& message) {
  auto found = message.find("model");
  if (found == message.end() || !found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  if (text.size() > kMaxUsageModelBytes) return std::nullopt;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return std::nullopt;
  }
  return text;
}

}  // namespace

std::expected<ClaudeUsageSummary, std::string> read_claude_usage_tail(std::string_view tail,
                                                                      std::optional<std::uint64_t> workflow_tokens,
                                                                      bool workflow_active) {
  ClaudeUsageSummary summary;
  summary.workflow_tokens = workflow_tokens;
  summary.workflow_active = workflow_active;

  // A final newline ends the last line; it does not start an empty one.
  std::size_t end = tail.size();
  if (end > 0 && tail[end - 1] == '\n') --end;
  for (;;) {
    // For "A\nB\n", end starts at 3 and the newline at 1 gives "B"; end then becomes 1 and "A"
    // follows. The test for 0 keeps end - 1 from wrapping when the text starts with a newline.
    std::size_t newline = end == 0 ? std::string_view::npos : tail.rfind('\n', end - 1);
    std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = tail.substr(start, end - start);

    // With exceptions off, a malformed line, such as a first line cut by the tail's start, becomes
    // a discarded value that fails is_object and is skipped.
    json record = json::parse(line.begin(), line.end(), nullptr, false);
    if (record.is_object()) {
      auto type = record.find("type");
      auto message = record.find("message");
      if (type != record.end() && *type == "assistant" && message != record.end() && message->is_object()) {
        auto usage = message->find("usage");
        if (usage != message->end() && usage->is_object()) {
          std::uint64_t context = add_saturating(
              add_saturating(non_negative_integer(*usage, "input_tokens"),
                             non_negative_integer(*usage, "cache_read_input_tokens")),
              non_negative_integer(*usage, "cache_creation_input_tokens"));
          // A zero sum sends the search on to older lines, even if output_tokens is set.
          if (context != 0) {
            summary.context_tokens = context;
            summary.output_tokens = non_negative_integer(*usage, "output_tokens");
            summary.model = usable_model(*message);
            summary.context_window = vorlith_core::compaction::context_window_tokens(summary.model.value_or(""));
            return summary;
          }
        }
      }
    }
    if (newline == std::string_view::npos) break;
    end = newline;
  }

  // A workflow count of zero does not suffice by itself: unless the workflow is active, it ends in
  // the error below.
  if (workflow_active || (workflow_tokens && *workflow_tokens != 0)) {
    summary.context_window = vorlith_core::compaction::context_window_tokens("");
    return summary;
  }
  return std::unexpected("No assistant usage found in bounded Claude session tail");
}

}  // namespace vorlith_team::history
