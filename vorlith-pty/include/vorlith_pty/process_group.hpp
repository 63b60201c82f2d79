#pragma once
// Process groups proven to belong to a recorded PTY process session: the
// pieces of cancellation replay that look at and signal groups.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vorlith_pty/process_identity.hpp"

namespace vorlith_pty {

std::expected<bool, std::string> process_group_exists(std::uint32_t group);

// The live members of `group`, in the order the process listing gives them.
std::expected<std::vector<ProcessIdentity>, std::string> list_process_group(std::uint32_t group);

std::expected<bool, std::string> is_recorded_process(std::uint32_t pid, const PtyProcessIdentity& record);

// Succeeds only when every member of the group is the record's leader or one
// of its descendants and at least one of them still is.
std::expected<void, std::string> verify_group_ownership(std::uint32_t group, const PtyProcessIdentity& record);

// Reaps what it can of the group and waits until it is gone: true when gone,
// false when it was still there after `limit_seconds` whole seconds.
std::expected<bool, std::string> reap_process_group(std::uint32_t group, std::uint32_t limit_seconds);

}  // namespace vorlith_pty
