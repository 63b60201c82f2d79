#pragma once
// A team's inboxes and task list, read from the files the agents keep below
// the pinned home: ".claude/teams/<team>/inboxes/<member>.json" (an array of
// messages addressed to that member) and ".claude/tasks/<team>/<id>.json"
// (one task each). Only a team that discovery lists right now is read; each
// directory level is opened relative to the one above it, every file goes
// through the bounded private-file read, and entries, bytes, nesting,
// items, result size and time are all bounded, so a hostile or runaway
// agent cannot make the host read without limit.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorlith_core/record.hpp"
#include "vorlith_team/team_authority.hpp"

namespace vorlith_team {

inline constexpr std::size_t kStateDirectoryEntryLimit = 256;
inline constexpr std::uint64_t kInboxFileByteLimit = 262'144;
inline constexpr std::uint64_t kTaskFileByteLimit = 131'072;
inline constexpr std::uint64_t kStateAggregateByteLimit = 2'097'152;
inline constexpr std::size_t kStateJsonDepthLimit = 24;
inline constexpr std::size_t kMessageItemLimit = 4'096;
inline constexpr std::size_t kTaskItemLimit = 2'048;
inline constexpr std::size_t kStateResultByteLimit = 2'097'152;

// One inbox message. Every field may be left out; keys of other names are
// ignored. "to" is never trusted: it becomes the inbox owner's name.
struct TeamMessage {
  std::string from;
  std::string text;
  std::string timestamp;
  bool read = false;
  std::string color;
  std::string summary;
  std::string to;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = TeamMessage;
    static const auto d = r::describe<R>(
        "TeamMessage", r::UnknownKeys::Skip, r::defaulted("from", &R::from), r::defaulted("text", &R::text),
        r::defaulted("timestamp", &R::timestamp), r::defaulted("read", &R::read), r::defaulted("color", &R::color),
        r::defaulted("summary", &R::summary), r::defaulted("to", &R::to));
    return d;
  }

  // "Claude team message contains invalid text" when a field breaks its
  // bound; "to" is not looked at.
  std::expected<void, std::string> validate() const;
};

// One task file.
struct TeamTask {
  std::string id;
  std::string subject;
  std::string owner;
  std::string status;
  std::vector<std::string> blocks;
  std::vector<std::string> blockedBy;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = TeamTask;
    static const auto d = r::describe<R>(
        "TeamTask", r::UnknownKeys::Skip, r::defaulted("id", &R::id), r::defaulted("subject", &R::subject),
        r::defaulted("owner", &R::owner), r::defaulted("status", &R::status), r::defaulted("blocks", &R::blocks),
        r::defaulted("blockedBy", &R::blockedBy));
    return d;
  }

  // "Claude team task contains invalid fields" when a field breaks its rule.
  std::expected<void, std::string> validate() const;
};

namespace discovery {

// Nothing when `team_name` is a safe entry name listed exactly once by a
// fresh team discovery and `deadline` has not passed since.
std::expected<void, std::string> authorize_team(const TeamAuthority& authority, std::string_view team_name,
                                                Clock::time_point deadline);

// The ".json" names of a state directory (`directory_fd` stays open; it
// is read from its first entry), sorted byte-wise. Every entry counts toward the
// limit; names are judged, entry types are left to the bounded read.
// `label` is "messages" or "tasks".
std::expected<std::vector<std::string>, std::string> scan_team_state_dir(int directory_fd,
                                                                         const DiscoverySupervision& supervision,
                                                                         std::string_view label);

// The operation's running byte total after one more file.
std::expected<std::uint64_t, std::string> add_state_bytes(std::uint64_t total, std::uint64_t file_bytes);

// Refuses a value nested deeper than 24 levels (the top value is level 1),
// walking without recursion.
std::expected<void, std::string> check_state_json_depth(const nlohmann::json& value);

// Whether a text may be a task id, owner, dependency, sender or file stem:
// 1 to 512 bytes, no "/", "\" or "..", no control character at all.
bool is_safe_state_name(std::string_view name);

// Whether a text holds no control character (below U+0020, U+007F, U+0080
// to U+009F); with `line_breaks`, tab, line feed and carriage return pass.
// Text that is not UTF-8 is not clean.
bool is_clean_text(std::string_view text, bool line_breaks);

// The compact JSON text of the lists as results carry them, or
// "{} exceed the result byte limit" when it is longer than 2 MiB.
std::expected<std::string, std::string> check_messages_result_size(const std::vector<TeamMessage>& messages);
std::expected<std::string, std::string> check_tasks_result_size(const std::vector<TeamTask>& tasks);

// The messages of every inbox of an open "inboxes" directory, each with
// "to" set to its inbox owner, sorted stably by timestamp.
std::expected<std::vector<TeamMessage>, std::string> read_inbox_directory(int inboxes_fd,
                                                                          const DiscoverySupervision& supervision);
// The tasks of an open task directory, in file-name order.
std::expected<std::vector<TeamTask>, std::string> read_task_directory(int tasks_fd,
                                                                      const DiscoverySupervision& supervision);

}  // namespace discovery

namespace team_state {

// The compact JSON array of a live team's messages or tasks, or the first
// failure text; nothing partial is ever returned.
std::expected<std::string, std::string> read_messages(const TeamAuthority& authority, std::string_view team_name,
                                                      const DiscoverySupervision& supervision);
std::expected<std::string, std::string> read_tasks(const TeamAuthority& authority, std::string_view team_name,
                                                   const DiscoverySupervision& supervision);

}  // namespace team_state
}  // namespace vorlith_team
