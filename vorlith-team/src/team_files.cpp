#include "vorlith_team/team_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/io.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/writer.hpp"
#include "directory_scan.hpp"

namespace vorlith_team {
namespace {

constexpr std::string_view kJsonSuffix = ".json";
constexpr std::size_t kStateNameMaxBytes = 512;
constexpr std::size_t kTextMaxBytes = 65'536;
constexpr std::size_t kTimestampMaxBytes = 128;
constexpr std::size_t kColorMaxBytes = 64;
constexpr std::size_t kSummaryMaxBytes = 16'384;
constexpr std::size_t kSubjectMaxBytes = 16'384;
constexpr std::size_t kDependencyLimit = 512;

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    auto cp = vorlith_core::utf8::decode(text);
    if (!cp) return false;
    text.remove_prefix(cp->length);
  }
  return true;
}

bool bounded_clean(std::string_view text, std::size_t max_bytes, bool line_breaks) {
  return text.size() <= max_bytes && discovery::is_clean_text(text, line_breaks);
}

// One file's bytes as one JSON value: nothing but white space may follow,
// a repeated key keeps its last value, and containers 128 deep are refused
// by the reader before the depth rule is applied.
std::expected<nlohmann::json, std::string> parse_state_file(std::string_view bytes, std::string_view invalid) {
  vorlith_core::json::TextReader reader(bytes);
  nlohmann::json value;
  if (!reader.parse_value(value) || !reader.end()) return std::unexpected(std::string(invalid));
  if (auto depth = discovery::check_state_json_depth(value); !depth) return std::unexpected(std::move(depth.error()));
  return value;
}

struct StateFile {
  std::string name;
  nlohmann::json value;
};

// Reads, accounts for and parses each state file in turn, handing each
// parsed value to `take`, which may end the operation with a failure.
template <class Take>
std::expected<void, std::string> read_state_files(int directory_fd, const DiscoverySupervision& supervision,
                                                  std::string_view scan_label, std::string_view step_label,
                                                  std::string_view file_label, std::uint64_t file_limit,
                                                  std::string_view invalid_json, Take&& take) {
  auto names = discovery::scan_team_state_dir(directory_fd, supervision, scan_label);
  if (!names) return std::unexpected(std::move(names.error()));
  std::uint64_t total = 0;
  for (auto& name : *names) {
    if (auto go_on = discovery::check_operation(supervision, step_label); !go_on) return go_on;
    auto bytes = discovery::read_bounded_private_file(directory_fd, name, file_limit, supervision, file_label);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto sum = discovery::add_state_bytes(total, bytes->size());
    if (!sum) return std::unexpected(std::move(sum.error()));
    total = *sum;
    auto value = parse_state_file(*bytes, invalid_json);
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto taken = take(StateFile{std::move(name), std::move(*value)}); !taken) return taken;
  }
  return {};
}

void write_message(vorlith_core::json::Writer& w, const TeamMessage& m) {
  // Ascending key order, as every map-built object the host writes.
  w.begin_object();
  w.key("color");
  w.string(m.color);
  w.key("from");
  w.string(m.from);
  w.key("read");
  w.boolean(m.read);
  w.key("summary");
  w.string(m.summary);
  w.key("text");
  w.string(m.text);
  w.key("timestamp");
  w.string(m.timestamp);
  w.key("to");
  w.string(m.to);
  w.end_object();
}

void write_strings(vorlith_core::json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& item : items) w.string(item);
  w.end_array();
}

void write_task(vorlith_core::json::Writer& w, const TeamTask& t) {
  w.begin_object();
  w.key("blockedBy");
  write_strings(w, t.blockedBy);
  w.key("blocks");
  write_strings(w, t.blocks);
  w.key("id");
  w.string(t.id);
  w.key("owner");
  w.string(t.owner);
  w.key("status");
  w.string(t.status);
  w.key("subject");
  w.string(t.subject);
  w.end_object();
}

template <class T, class Write>
std::expected<std::string, std::string> encode_bounded(const std::vector<T>& items, Write write,
                                                       std::string_view label) {
  std::string text;
  vorlith_core::json::Writer w(text);
  w.begin_array();
  for (const auto& item : items) {
    write(w, item);
    // Stop as soon as the bound is passed rather than building the rest.
    if (text.size() > kStateResultByteLimit) break;
  }
  w.end_array();
  if (text.size() > kStateResultByteLimit)
    return std::unexpected(fmt::format("{} exceed the result byte limit", label));
  return text;
}

bool all_safe_state_names(const std::vector<std::string>& names) {
  return names.size() <= kDependencyLimit && std::ranges::all_of(names, discovery::is_safe_state_name);
}

}  // namespace

std::expected<void, std::string> TeamMessage::validate() const {
  bool valid = discovery::is_safe_state_name(from) && bounded_clean(text, kTextMaxBytes, true) &&
               bounded_clean(timestamp, kTimestampMaxBytes, false) && bounded_clean(color, kColorMaxBytes, false) &&
               bounded_clean(summary, kSummaryMaxBytes, true);
  if (!valid) return std::unexpected(std::string("Claude team message contains invalid text"));
  return {};
}

std::expected<void, std::string> TeamTask::validate() const {
  bool valid = discovery::is_safe_state_name(id) && bounded_clean(subject, kSubjectMaxBytes, true) &&
               (owner.empty() || discovery::is_safe_state_name(owner)) &&
               (status == "pending" || status == "in_progress" || status == "completed") &&
               all_safe_state_names(blocks) && all_safe_state_names(blockedBy);
  if (!valid) return std::unexpected(std::string("Claude team task contains invalid fields"));
  return {};
}

namespace discovery {

bool is_clean_text(std::string_view text, bool line_breaks) {
  while (!text.empty()) {
    auto cp = vorlith_core::utf8::decode(text);
    if (!cp) return false;
    text.remove_prefix(cp->length);
    if (!is_control(cp->value)) continue;
    if (line_breaks && (cp->value == '\t' || cp->value == '\n' || cp->value == '\r')) continue;
    return false;
  }
  return true;
}

bool is_safe_state_name(std::string_view name) {
  return !name.empty() && name.size() <= kStateNameMaxBytes && name.find_first_of("/\\") == std::string_view::npos &&
         name.find("..") == std::string_view::npos && is_clean_text(name, false);
}

std::expected<std::vector<std::string>, std::string> scan_team_state_dir(int directory_fd,
                                                                         const DiscoverySupervision& supervision,
                                                                         std::string_view label) {
  const std::string duplicate_failure = fmt::format("duplicate Claude team {} directory", label);
  const std::string read_failure = fmt::format("scan Claude team {} directory", label);
  std::vector<std::string> names;
  std::size_t counted = 0;
  auto scanned = for_each_directory_name(
      directory_fd, {duplicate_failure, read_failure},
      [&] { return check_operation(supervision, "Claude team state scan"); },
      [&](std::string_view name) -> std::expected<ScanStep, std::string> {
        if (counted >= kStateDirectoryEntryLimit)
          return std::unexpected(std::string("Claude team state directory exceeds the item limit"));
        if (!is_utf8(name)) return std::unexpected(std::string("Claude team state filename is not UTF-8"));
        ++counted;
        if (name.size() < kJsonSuffix.size() || !name.ends_with(kJsonSuffix)) return ScanStep::Next;
        if (!is_safe_state_name(name.substr(0, name.size() - kJsonSuffix.size())))
          return std::unexpected(std::string("Claude team state filename is invalid"));
        names.emplace_back(name);
        return ScanStep::Next;
      });
  if (!scanned) return std::unexpected(scanned.error());
  std::ranges::sort(names);
  return names;
}

std::expected<std::uint64_t, std::string> add_state_bytes(std::uint64_t total, std::uint64_t file_bytes) {
  if (file_bytes > std::numeric_limits<std::uint64_t>::max() - total)
    return std::unexpected(std::string("Claude team state aggregate size overflow"));
  std::uint64_t sum = total + file_bytes;
  if (sum > kStateAggregateByteLimit)
    return std::unexpected(std::string("Claude team state exceeds the aggregate byte limit"));
  return sum;
}

std::expected<void, std::string> check_state_json_depth(const nlohmann::json& value) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [current, depth] = pending.back();
    pending.pop_back();
    if (depth > kStateJsonDepthLimit)
      return std::unexpected(std::string("Claude team state JSON exceeds the depth limit"));
    if (current->is_structured())
      for (const auto& child : *current) pending.emplace_back(&child, depth + 1);
  }
  return {};
}

std::expected<std::string, std::string> check_messages_result_size(const std::vector<TeamMessage>& messages) {
  return encode_bounded(messages, write_message, "Claude team messages");
}

std::expected<std::string, std::string> check_tasks_result_size(const std::vector<TeamTask>& tasks) {
  return encode_bounded(tasks, write_task, "Claude team tasks");
}

std::expected<std::vector<TeamMessage>, std::string> read_inbox_directory(int inboxes_fd,
                                                                          const DiscoverySupervision& supervision) {
  std::vector<TeamMessage> messages;
  auto read = read_state_files(
      inboxes_fd, supervision, "messages", "Claude team messages", "Claude team inbox", kInboxFileByteLimit,
      "Claude team inbox JSON is invalid", [&](StateFile file) -> std::expected<void, std::string> {
        auto inbox = vorlith_core::record::from_value<std::vector<TeamMessage>>(file.value);
        if (!inbox) return std::unexpected(std::string("Claude team inbox schema is invalid"));
        std::string recipient = file.name.substr(0, file.name.size() - kJsonSuffix.size());
        for (auto& message : *inbox) {
          if (auto valid = message.validate(); !valid) return valid;
          // Whoever wrote the file, its messages are the inbox owner's.
          message.to = recipient;
        }
        if (inbox->size() > kMessageItemLimit - messages.size())
          return std::unexpected(std::string("Claude team messages exceed the item limit"));
        std::ranges::move(*inbox, std::back_inserter(messages));
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  std::ranges::stable_sort(messages, {}, &TeamMessage::timestamp);
  return messages;
}

std::expected<std::vector<TeamTask>, std::string> read_task_directory(int tasks_fd,
                                                                      const DiscoverySupervision& supervision) {
  std::vector<TeamTask> tasks;
  auto read = read_state_files(
      tasks_fd, supervision, "tasks", "Claude team tasks", "Claude team task", kTaskFileByteLimit,
      "Claude team task JSON is invalid", [&](StateFile file) -> std::expected<void, std::string> {
        auto task = vorlith_core::record::from_value<TeamTask>(file.value);
        if (!task) return std::unexpected(std::string("Claude team task schema is invalid"));
        if (auto valid = task->validate(); !valid) return valid;
        if (tasks.size() >= kTaskItemLimit)
          return std::unexpected(std::string("Claude team tasks exceed the item limit"));
        tasks.push_back(std::move(*task));
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return tasks;
}

}  // namespace discovery
}  // namespace vorlith_team
