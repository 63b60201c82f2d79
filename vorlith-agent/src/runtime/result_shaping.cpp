#include "vorlith_agent/runtime/result_shaping.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_agent/runtime/tool_round.hpp"
#include "vorlith_agent/tools/builtin/fs.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "tools/catalogue.hpp"

namespace vorlith_agent::runtime::agent_loop {

using nlohmann::json;
using vorlith_core::utf8::first_chars;
namespace fs = std::filesystem;

namespace {

// The results directory, made owner-only: spilled results hold file
// contents and command output verbatim. A directory already there keeps
// its mode.
std::optional<fs::path> results_dir() {
  auto logs = vorlith_persistence::profile::logs_dir();
  if (!logs || !logs->has_parent_path()) return std::nullopt;
  const fs::path dir = logs->parent_path() / tools::builtin::fs::kSpilledResultsDirectory;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

// The file's path once all of `content` is in it; none when it could not be
// created or written (a partial file may stay behind).
std::optional<fs::path> write_spill_file(const fs::path& dir, std::string_view content) {
  auto id = vorlith_core::uuid::new_v4();
  if (!id) return std::nullopt;
  fs::path path = dir / (vorlith_core::uuid::format_hyphenated(*id) + ".txt");
  vorlith_platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::nullopt;
  if (vorlith_platform::write_all(fd.get(), content)) return std::nullopt;
  return path;
}

bool ends_with_marker(std::string_view text) {
  constexpr std::string_view tail = " chars original]";
  constexpr std::string_view head = "… [compacted, ";
  if (!text.ends_with(tail)) return false;
  std::string_view rest = text.substr(0, text.size() - tail.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[rest.size() - 1 - digits] >= '0' && rest[rest.size() - 1 - digits] <= '9')
    ++digits;
  if (digits == 0) return false;
  return rest.substr(0, rest.size() - digits).ends_with(head);
}

// Cuts `value` (a string) when it is long and not cut already.
bool shorten(json& value) {
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() <= kShortenAboveBytes || ends_with_marker(text)) return false;
  value = fmt::format("{}… [compacted, {} chars original]", first_chars(text, kShortenAboveBytes), text.size());
  return true;
}

bool is_string_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

}  // namespace

void spill_large_tool_results(std::vector<ToolResultPair>& results, std::span<const CallRow> rows) {
  std::optional<fs::path> dir;
  bool dir_tried = false;
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto& [result, call] = results[i];
    if (result.is_error || call.name == tools::catalogue::kReadFile || result.content.size() <= kSpillAboveBytes ||
        tools::catalogue::class_of(rows[i]).action)
      continue;
    if (!dir_tried) {
      dir = results_dir();
      dir_tried = true;
    }
    if (!dir) return;
    auto path = write_spill_file(*dir, result.content);
    if (!path) continue;
    const std::string p = path->string();
    vorlith_core::log::info(kLogTarget, "[tool-loop] Spilled {} result to disk: {} ({} bytes)", call.name, p,
                            result.content.size());
    json spill{{"instructions", kSpillInstructions},
               {"preview", first_chars(result.content, kSpillPreviewChars)},
               {"read_file", {{"byte_offset", 0}, {"max_bytes", kSpillPageBytes}, {"path", p}}},
               {"result_file", p},
               {"total_bytes", result.content.size()}};
    result.content = vorlith_core::json::dump_compact(spill);
  }
}

std::size_t shorten_old_tool_results(std::vector<json>& transcript) {
  if (transcript.size() <= kShortenKeepMessages) return 0;
  std::size_t replaced = 0;
  const std::size_t end = transcript.size() - kShortenKeepMessages;
  for (std::size_t i = 0; i < end; ++i) {
    json& message = transcript[i];
    if (!message.is_object()) continue;
    if (auto content = message.find("content"); content != message.end() && content->is_array()) {
      for (auto& block : *content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        if (type == block.end() || *type != "tool_result" || !is_string_member(block, "content")) continue;
        if (shorten(block["content"])) ++replaced;
      }
    }
    if (auto role = message.find("role");
        role != message.end() && *role == "tool" && is_string_member(message, "content")) {
      if (shorten(message["content"])) ++replaced;
    }
    if (auto type = message.find("type");
        type != message.end() && *type == "function_call_output" && is_string_member(message, "output")) {
      if (shorten(message["output"])) ++replaced;
    }
  }
  if (replaced > 0) {
    vorlith_core::log::info(kLogTarget, "[tool-loop] Compacted {} old tool results (keeping last {} messages)",
                            replaced, kShortenKeepMessages);
  }
  return replaced;
}

}  // namespace vorlith_agent::runtime::agent_loop
