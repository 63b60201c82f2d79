#pragma once
// What the watcher reads from an Amp thread document.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vorlith_agent::watcher {

// The state word of the thread's last message.
std::string amp_thread_status(const nlohmann::json& document);
// The thread's directory: its first file tree's "file://" uri without the
// scheme.
std::optional<std::string> amp_tree_directory(const nlohmann::json& document);

}  // namespace vorlith_agent::watcher
