#include "vorlith_team/team_state.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorlith_core/json.hpp"
#include "vorlith_team/pane_activity.hpp"
#include "vorlith_team/team_files.hpp"
#include "vorlith_team/teams.hpp"

namespace vorlith_team {
namespace {

constexpr std::string_view kEmptyList = "[]";

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction from aggregate initialisers.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// One directory level that must still be there after authorization.
std::expected<UniqueFd, std::string> open_required(int directory_fd, std::string_view name,
                                                   std::string_view disappeared) {
  auto opened = discovery::open_claude_authority_dir(directory_fd, name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::unexpected(std::string(disappeared));
  return std::move(**opened);
}

}  // namespace

namespace discovery {

std::expected<void, std::string> authorize_team(const TeamAuthority& authority, std::string_view team_name,
                                                Clock::time_point deadline) {
  if (!is_safe_entry_name(team_name)) return std::unexpected(std::string("Claude Team request is invalid"));
  auto teams = detect_claude_teams(authority, deadline);
  if (!teams) return std::unexpected(std::move(teams.error()));
  auto listed = std::ranges::count_if(*teams, [&](const TeamConfig& team) { return team.name == team_name; });
  if (listed != 1) return std::unexpected(std::string("Claude Team is not currently authorized"));
  if (Clock::now() >= deadline) return std::unexpected(std::string("Claude Team authorization deadline exceeded"));
  return {};
}

}  // namespace discovery

namespace team_state {

std::expected<std::string, std::string> read_messages(const TeamAuthority& authority, std::string_view team_name,
                                                      const DiscoverySupervision& supervision) {
  if (auto authorized = discovery::authorize_team(authority, team_name, supervision.deadline); !authorized)
    return std::unexpected(std::move(authorized.error()));
  if (auto go_on = discovery::check_operation(supervision, "Claude team messages"); !go_on)
    return std::unexpected(std::move(go_on.error()));
  auto home = discovery::check_home_anchor(authority.anchor);
  if (!home) return std::unexpected(std::move(home.error()));
  auto claude = open_required(home->get(), ".claude", "Claude authority disappeared after authorization");
  if (!claude) return std::unexpected(std::move(claude.error()));
  auto teams = open_required(claude->get(), "teams", "Claude Team authority disappeared after authorization");
  if (!teams) return std::unexpected(std::move(teams.error()));
  auto team = open_required(teams->get(), team_name, "Claude Team disappeared after authorization");
  if (!team) return std::unexpected(std::move(team.error()));
  auto inboxes = discovery::open_claude_authority_dir(team->get(), "inboxes");
  if (!inboxes) return std::unexpected(std::move(inboxes.error()));
  if (!*inboxes) return std::string(kEmptyList);
  auto messages = discovery::read_inbox_directory((*inboxes)->get(), supervision);
  if (!messages) return std::unexpected(std::move(messages.error()));
  return discovery::check_messages_result_size(*messages);
}

std::expected<std::string, std::string> read_tasks(const TeamAuthority& authority, std::string_view team_name,
                                                   const DiscoverySupervision& supervision) {
  if (auto authorized = discovery::authorize_team(authority, team_name, supervision.deadline); !authorized)
    return std::unexpected(std::move(authorized.error()));
  if (auto go_on = discovery::check_operation(supervision, "Claude team tasks"); !go_on)
    return std::unexpected(std::move(go_on.error()));
  auto home = discovery::check_home_anchor(authority.anchor);
  if (!home) return std::unexpected(std::move(home.error()));
  auto claude = open_required(home->get(), ".claude", "Claude authority disappeared after authorization");
  if (!claude) return std::unexpected(std::move(claude.error()));
  // A team that never made a task list has none to show.
  auto tasks = discovery::open_claude_authority_dir(claude->get(), "tasks");
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  if (!*tasks) return std::string(kEmptyList);
  auto team = discovery::open_claude_authority_dir((*tasks)->get(), team_name);
  if (!team) return std::unexpected(std::move(team.error()));
  if (!*team) return std::string(kEmptyList);
  auto list = discovery::read_task_directory((*team)->get(), supervision);
  if (!list) return std::unexpected(std::move(list.error()));
  return discovery::check_tasks_result_size(*list);
}

std::string_view operation_name(const TeamStateOperation& operation) {
  return std::visit(Overloaded{
                        [](const ReadMessages&) { return std::string_view("read_messages"); },
                        [](const ReadTasks&) { return std::string_view("read_tasks"); },
                        [](const GetPaneActivity&) { return std::string_view("get_pane_activity"); },
                        [](const TeamPaneTail&) { return std::string_view("capture_tail"); },
                        [](const TerminalTail&) { return std::string_view("capture_tail"); },
                    },
                    operation);
}

std::expected<std::string, std::string> run_operation(const TeamStateOperation& operation,
                                                      const TeamAuthority& authority,
                                                      const DiscoverySupervision& supervision) {
  using Result = std::expected<std::string, std::string>;
  return std::visit(
      Overloaded{
          [&](const ReadMessages& op) -> Result { return read_messages(authority, op.team_name, supervision); },
          [&](const ReadTasks& op) -> Result { return read_tasks(authority, op.team_name, supervision); },
          [&](const GetPaneActivity& op) -> Result {
            auto activity = get_pane_activity(authority, op.tile_id, supervision);
            if (!activity) return std::unexpected(std::move(activity.error()));
            return vorlith_core::json::dump_compact(pane_activity_json(*activity));
          },
          [&](const TeamPaneTail& op) -> Result {
            return vorlith_core::json::dump_compact(team_pane_tail(authority, op.tile_id, supervision));
          },
          [&](const TerminalTail& op) -> Result {
            return vorlith_core::json::dump_compact(
                terminal_tail(authority, op.session_name, op.incarnation_id, supervision));
          },
      },
      operation);
}

}  // namespace team_state
}  // namespace vorlith_team
