/*
 * Holds the host's list of method names and derives one fingerprint string from it and the
 * protocol version. host_method_table lends out the list, and capability_digest hashes the same
 * array, so the two can't disagree. The digest depends on the spelling and order of the names and
 * on the version, so a change to one of these gives a different string.
 */
#include "vorlith_host/method_table.hpp"

#include <openssl/evp.h>

#include <array>

#include "vorlith_host/frame.hpp"

namespace vorlith_host::router {
namespace {

// Order matters here, since capability_digest hashes the names from first to last: swapping two
// entries changes the result even though the same methods are listed. The array size must move
// with the list. One name too many fails to compile, while one too few leaves an empty last entry,
// which host_method_table would hand out and the digest would count as an extra newline.
constexpr std::array<std::string_view, 129> kMethods = {
    "handshake",
    "backend_invoke",
    "host_status", "prepare_shutdown",
    "cloud_session_token_present", "cloud_refresh_token_reserve", "cloud_refresh_token_store", "cloud_session_clear",
    "cloud_session_refresh",
    "cloud_auth_login", "cloud_auth_google", "cloud_auth_apple", "cloud_auth_register", "cloud_auth_verify_email",
    "cloud_auth_resend_verification",
    "persistence_canvas_save", "persistence_canvas_load",
    "persistence_config_save", "persistence_config_load",
    "persistence_chat_save", "persistence_chat_load",
    "persistence_template_list_page", "persistence_template_read", "persistence_template_save",
    "persistence_template_delete", "persistence_flow_save", "persistence_flow_load", "persistence_flow_list_page",
    "persistence_flow_delete",
    "agent_api_key_read", "agent_api_key_write", "agent_api_key_delete",
    "analytics_get_enabled", "analytics_get_device_id", "frontend_log",
    "workspace_register_open", "workspace_register_save", "workspace_register_drop", "workspace_list_directory",
    "workspace_read_text_file", "workspace_read_binary_file", "workspace_save_text_file", "workspace_ensure_demo",
    "workspace_register_git",
    "git_status", "git_commit", "git_push", "git_pull", "git_create_branch", "git_watch_start",
    "git_watch_stop", "cli_discovery_enabled",
    "list_cli_inventory",
    "team_detect_tmux_sessions", "team_get_tmux_session_cwd", "team_detect_claude_teams",
    "team_read_messages", "team_read_tasks", "team_get_pane_activity",
    "agent_watcher_start", "agent_watcher_stop", "agent_watcher_nudge",
    "read_project_rules", "list_resumable_claude_sessions", "agent_session_stats",
    "claude_hook_install", "claude_hook_remove", "claude_scan_notifications", "claude_cross_session_status",
    "project_memory_workspace_namespace", "project_memory_list_namespaces", "project_memory_candidate_counts",
    "project_memory_get_auto_approve_policy", "project_memory_set_auto_approve_policy",
    "project_memory_get_sync_turn_policy", "project_memory_set_sync_turn_policy",
    "project_memory_get_semantic_dedupe_policy", "project_memory_set_semantic_dedupe_policy",
    "project_memory_list_candidates", "project_memory_approve_candidate", "project_memory_reject_candidate",
    "project_memory_fetch_candidate_source", "project_memory_list_entries", "project_memory_list_observations",
    "project_memory_observation_source", "project_memory_delete_observation", "project_memory_clear_observations",
    "project_memory_delete_entry", "project_memory_update_entry", "project_memory_create_manual",
    "feedback_summary", "list_recent_compactions", "list_feedback_recent", "list_memory_entries_for_review",
    "submit_feedback", "auto_metric_series",
    "session_list_recent", "session_search_messages", "session_search_tool_calls",
    "companion_pairing_info", "companion_start", "companion_restart",
    "companion_verify_pairing",
    "companion_approve_pairing", "companion_reject_pairing", "companion_reset_token",
    "companion_list_trusted_devices", "companion_remove_trusted_device", "companion_forget_all_trusted_devices",
    "companion_status", "companion_stop", "companion_push_state", "companion_push_action_result",
    "companion_capture_tail",
    "terminal_search_scrollback", "terminal_detect_ports",
    "pty_cancel_all_supervised", "pty_detach_all", "pty_create", "pty_write", "pty_resize", "pty_detach", "pty_kill",
    "pty_get_pid", "pty_get_generation", "pty_get_agent_kind",
    "pane_start", "pane_send_keys", "pane_stop",
};

}  // namespace

// The span refers to storage that lives as long as the program, so callers may keep it.
std::span<const std::string_view> host_method_table() { return kMethods; }

// The hashed text is the version line and then one name per line, beginning with handshake and
// backend_invoke. The newline after each name keeps the boundaries: without it, "ab" then "c"
// would hash like "a" then "bc".
std::string capability_digest() {
  std::string input = "vorlith-host-v" + std::to_string(kProtocolVersion) + "\n";
  for (auto name : kMethods) {
    input += name;
    input += '\n';
  }
  // The buffer fits the largest digest OpenSSL makes; SHA-256 fills 32 bytes of it, and len
  // carries that count.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, then low: byte 0x3f becomes "3f", so 32 bytes give 64 digits, or 71
    // characters with the prefix.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace vorlith_host::router
