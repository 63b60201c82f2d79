#pragma once
// Pieces shared by the process identity and process group code: the system
// process listing and the questions asked of /proc about one pid.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlith_pty/process_identity.hpp"

namespace vorlith_pty::detail {

// Runs `ps -axo <columns>` and returns the two numbers of every line that
// parses, in output order. A failure is `failure_prefix` followed by the
// cause.
std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::string> list_processes(
    const char* columns, std::string_view failure_prefix);

// Whether `pid` names a process that could be inspected: one that exists,
// has a readable stat record and has not exited (zombies and dead
// processes no longer run anything that could be trusted).
bool is_live_process(std::uint32_t pid);

// Whether `id` can stand for one process, group or session in the calls
// that take a pid_t: 0, negative values and -1 mean something else there.
constexpr bool is_addressable_id(std::uint32_t id) { return id >= 1 && id <= 0x7FFF'FFFFu; }
// kill and waitpid take a group as its negated id and read -1 as "every
// process" and 0 as "our own group": groups 0 and 1 are never a terminal's.
constexpr bool is_addressable_group(std::uint32_t group) { return group >= 2 && is_addressable_id(group); }

std::string os_error_text(int error_number);

// One attempt of stabilize_session_identity: the merged record, or why this
// attempt could not vouch for the session.
std::expected<PtyProcessIdentity, std::string> stabilize_session_round(const PtyProcessIdentity& record);

}  // namespace vorlith_pty::detail
