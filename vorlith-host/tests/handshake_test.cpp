// The handshake, host_status, prepare_shutdown and the profile persistence
// methods, driven through the built host against a real profile directory.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "testkit/host_fixture.hpp"
#include "testkit/host_process.hpp"
#include "testkit/profile.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_testkit/waits.hpp"

namespace {

using nlohmann::json;
using testkit::HostOptions;
using testkit::HostProcess;
using testkit::ProfileHost;
using testkit::TempDir;
using namespace std::chrono_literals;

// Default launch options for a host. The tests that need a changed environment call
// testkit::host_options with their own overrides instead.
HostOptions host() { return testkit::host_options(); }

// Permission bits of the path itself, including setuid, setgid and sticky. It uses lstat, so for a
// symbolic link it reports the link and not what the link points to; a test that cares about the
// target has to pass the target's path.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  // A failed lstat yields 0xFFFF, which has bits outside the 07777 mask below. It can't equal a
  // real mode, so a missing file fails the caller's comparison instead of matching by chance.
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

using Profile = testkit::TestProfile;
using testkit::handshake_params;
using testkit::read_file;
using testkit::write_file;

// Rebuilds the capability digest independently of the host: a header line, then the method names
// in this order, hashed with SHA-256. Order counts, so adding, removing, renaming or moving a
// method changes the result and makes the handshake test fail until this list agrees with the host
// again.
std::string expected_digest() {
  const char* names[] = {
      "handshake", "backend_invoke", "host_status", "prepare_shutdown", "cloud_session_token_present",
      "cloud_refresh_token_reserve", "cloud_refresh_token_store", "cloud_session_clear", "cloud_session_refresh",
      "cloud_auth_login", "cloud_auth_google", "cloud_auth_apple", "cloud_auth_register", "cloud_auth_verify_email",
      "cloud_auth_resend_verification", "persistence_canvas_save", "persistence_canvas_load",
      "persistence_config_save", "persistence_config_load", "persistence_chat_save", "persistence_chat_load",
      "persistence_template_list_page", "persistence_template_read", "persistence_template_save",
      "persistence_template_delete", "persistence_flow_save", "persistence_flow_load", "persistence_flow_list_page",
      "persistence_flow_delete", "agent_api_key_read", "agent_api_key_write", "agent_api_key_delete",
      "analytics_get_enabled", "analytics_get_device_id", "frontend_log", "workspace_register_open",
      "workspace_register_save", "workspace_register_drop", "workspace_list_directory", "workspace_read_text_file",
      "workspace_read_binary_file", "workspace_save_text_file", "workspace_ensure_demo", "workspace_register_git",
      "git_status", "git_commit", "git_push", "git_pull", "git_create_branch", "git_watch_start", "git_watch_stop",
      "cli_discovery_enabled", "list_cli_inventory", "team_detect_tmux_sessions", "team_get_tmux_session_cwd",
      "team_detect_claude_teams", "team_read_messages", "team_read_tasks", "team_get_pane_activity",
      "agent_watcher_start", "agent_watcher_stop", "agent_watcher_nudge", "read_project_rules",
      "list_resumable_claude_sessions", "agent_session_stats", "claude_hook_install", "claude_hook_remove",
      "claude_scan_notifications", "claude_cross_session_status", "project_memory_workspace_namespace",
      "project_memory_list_namespaces", "project_memory_candidate_counts", "project_memory_get_auto_approve_policy",
      "project_memory_set_auto_approve_policy", "project_memory_get_sync_turn_policy",
      "project_memory_set_sync_turn_policy", "project_memory_get_semantic_dedupe_policy",
      "project_memory_set_semantic_dedupe_policy", "project_memory_list_candidates",
      "project_memory_approve_candidate", "project_memory_reject_candidate", "project_memory_fetch_candidate_source",
      "project_memory_list_entries", "project_memory_list_observations", "project_memory_observation_source",
      "project_memory_delete_observation", "project_memory_clear_observations", "project_memory_delete_entry",
      "project_memory_update_entry", "project_memory_create_manual", "feedback_summary", "list_recent_compactions",
      "list_feedback_recent", "list_memory_entries_for_review", "submit_feedback", "auto_metric_series",
      "session_list_recent", "session_search_messages", "session_search_tool_calls", "companion_pairing_info",
      "companion_start", "companion_restart", "companion_verify_pairing", "companion_approve_pairing",
      "companion_reject_pairing", "companion_reset_token", "companion_list_trusted_devices",
      "companion_remove_trusted_device", "companion_forget_all_trusted_devices", "companion_status",
      "companion_stop", "companion_push_state", "companion_push_action_result", "companion_capture_tail",
      "terminal_search_scrollback", "terminal_detect_ports", "pty_cancel_all_supervised", "pty_detach_all",
      "pty_create", "pty_write", "pty_resize", "pty_detach", "pty_kill", "pty_get_pid", "pty_get_generation",
      "pty_get_agent_kind", "pane_start", "pane_send_keys", "pane_stop"};
  // Pins the number of names apart from the digest, so a dropped or doubled entry shows up as a
  // plain count and not just as two different hashes. It has to change together with the list.
  EXPECT_EQ(std::size(names), 129u);
  // The header is part of the hashed text, so the digest changes with it even when the names stay
  // the same.
  std::string input = "vorlith-host-v3\n";
  // The newline after each name, the last one included, keeps the boundaries in the hash: "ab"
  // then "c" gives different input from "a" then "bc".
  for (auto n : names) input += std::string(n) + "\n";
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), d, &len, EVP_sha256(), nullptr);
  std::string hex = "sha256:";
  for (unsigned i = 0; i < len; ++i) {
    // Two hex digits and the terminating NUL. Small bytes are padded, so 10 becomes "0a", and the
    // 32 bytes always give 64 digits after the "sha256:" prefix.
    char b[3];
    std::snprintf(b, sizeof b, "%02x", d[i]);
    hex += b;
  }
  return hex;
}

// The successful handshake: what it answers, what it leaves on disk, and that it can happen just
// once per process.
TEST(Handshake, AnswersIdentityDigestAndProfile) {
  Profile profile;
  HostProcess p(host());
  auto r = p.call("handshake", handshake_params(profile.root));
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The whole result object is compared, so an additional member fails the test as surely as a
  // wrong value.
  EXPECT_EQ(r["result"],
            (json{{"appVersion", "0.9.1"},
                  {"capabilityDigest", expected_digest()},
                  {"hostVersion", "1.2.0"},
                  {"profile", profile.root},
                  {"protocolVersion", 3}}));
  EXPECT_TRUE(std::filesystem::exists(profile.root + "/runtime.lock"));
  // The profile's session database is created with its device id beside it.
  EXPECT_TRUE(std::filesystem::is_regular_file(profile.root + "/sessions.db"));
  EXPECT_EQ(read_file(profile.root + "/device.id").size(), 32u);
  // A second handshake is refused before its params are even looked at.
  auto again = p.call("handshake", json("nonsense"));
  // A string as params would otherwise earn invalid_params, as null does in the refusal table.
  // Getting handshake_already_complete instead is what proves the order of the two checks.
  EXPECT_EQ(again["error"], (json{{"code", "handshake_already_complete"},
                                  {"message", "Host handshake has already completed"},
                                  {"retryable", false}}));
}

// One row of the refusal table. The params are built by a function of the profile root, so a row
// can start from valid params for the real test directory; the error is the complete object
// expected back, with its details where it has them.
struct RefusalCase {
  const char* name;
  std::function<json(const std::string&)> params;
  json error;
};

TEST(Handshake, RefusalsCarryTheirCodesMessagesAndDetails) {
  Profile profile;
  // Takes params that would be accepted and replaces or adds one key, so a refusal can be put down
  // to that key alone. The returned lambda outlives this call and therefore captures key and value
  // by copy.
  auto with = [](const char* key, json value) {
    return [key, value](const std::string& root) {
      auto p = handshake_params(root);
      p[key] = value;
      return p;
    };
  };
  // The answer when the params don't fit the method's shape. It carries no details, unlike the
  // profile refusal below, which names the operation that failed.
  const json invalid_params = {{"code", "invalid_params"},
                               {"message", "Request parameters do not match the method contract"},
                               {"retryable", false}};
  const json invalid_profile = {{"code", "invalid_profile"},
                                {"message", "Host profile authority is invalid"},
                                {"retryable", false},
                                {"details", {{"operation", "validate_profile"}}}};
  // Close inputs are kept apart here: version 2 is answered as a mismatch with both numbers, while
  // 70000 counts as malformed params. Among the paths, "/home/alice/a/.." has four written parts
  // but normalises to "/home/alice", so it must be judged after normalising, and ".VORLITH" shows
  // that a component is refused in upper case too.
  const RefusalCase cases[] = {
      {"version_2", with("protocolVersion", 2),
       {{"code", "protocol_version_mismatch"},
        {"message", "Host protocol version is incompatible"},
        {"retryable", false},
        {"details", {{"expected", 3}, {"received", 2}}}}},
      {"version_70000", with("protocolVersion", 70000), invalid_params},
      {"app_version_65", with("appVersion", std::string(65, 'a')),
       {{"code", "invalid_params"}, {"message", "Application version is invalid"}, {"retryable", false}}},
      {"app_version_empty", with("appVersion", ""),
       {{"code", "invalid_params"}, {"message", "Application version is invalid"}, {"retryable", false}}},
      {"kind_id_mismatch", with("profileId", "electron-development-v1"), invalid_profile},
      {"home_directory", with("dataRoot", "/home/alice"), invalid_profile},
      {"normalises_to_two", with("dataRoot", "/home/alice/a/.."), invalid_profile},
      {"above_root", with("dataRoot", "/../../a/b/c"), invalid_profile},
      {"relative", with("dataRoot", "a/b/c/d"), invalid_profile},
      {"vorlith_component", with("dataRoot", "/tmp/x/.VORLITH/y"), invalid_profile},
      {"six_elements", [](const std::string& root) {
         // The array form takes five positional values, as the next test shows. The sixth one here
         // is the only thing wrong with it.
         return json::array({3, "1", "primary", "electron-primary-v1", root, 1});
       }, invalid_params},
      {"unknown_key", with("extra", 1), invalid_params},
      {"null", [](const std::string&) { return json(nullptr); }, invalid_params},
  };
  // One process serves all the rows on purpose. If a bad row were accepted by mistake, the rows
  // after it would answer handshake_already_complete, and the good handshake at the end would fail
  // as well.
  HostProcess p(host());
  for (const auto& c : cases) {
    auto r = p.call("handshake", c.params(profile.root));
    EXPECT_EQ(r["error"], c.error) << c.name;
  }
  // After every refusal the same host still accepts a good handshake.
  EXPECT_EQ(p.call("handshake", handshake_params(profile.root))["ok"], true);
}

// Params may also come as an array in a fixed order: protocol version, application version,
// profile kind, profile id, data root.
TEST(Handshake, ArrayFormAndIsolatedProfile) {
  Profile profile;
  HostProcess p(host());
  auto r = p.call("handshake",
                  json::array({3, "1.0.0", "isolated-development", "electron-development-v1", profile.root}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  // An isolated profile lives in a subfolder named after its id, while the primary profile in the
  // first test is the data root itself.
  EXPECT_EQ(r["result"]["profile"], profile.root + "/profiles/electron-development-v1");
}

// The lock must follow the life of the process that holds it, not the presence of runtime.lock,
// which a killed host has no chance to remove.
TEST(Handshake, SecondHostOnTheSameProfileIsLockedOutUntilTheFirstDies) {
  ProfileHost first;
  ASSERT_TRUE(first.handshaken());
  HostProcess second(host());
  auto r = second.call("handshake", handshake_params(first.profile.root));
  EXPECT_EQ(r["error"], (json{{"code", "profile_locked"},
                              {"message", "Host profile is already in use"},
                              {"retryable", true},
                              {"details", {{"operation", "acquire_runtime_lock"}}}}));
  // SIGKILL can't be caught, so no shutdown code of the first host runs. Waiting for the exit
  // before the retry matters: without it the second host could ask while the first still holds the
  // lock.
  first.p.kill(SIGKILL);
  first.p.wait_exit();
  // The same process that was refused now succeeds, which is what "retryable" in the refusal
  // promises.
  EXPECT_EQ(second.call("handshake", handshake_params(first.profile.root))["ok"], true);
}

// Removing runtime.lock while a host runs must not open the profile to another. A lock resting
// only on the file at that path would fail here, since a newcomer could create a new file and lock
// that one.
TEST(Handshake, DeletedLockFileDoesNotAdmitASecondHost) {
  ProfileHost first;
  ASSERT_TRUE(first.handshaken());
  ASSERT_TRUE(std::filesystem::remove(first.file("runtime.lock")));
  HostProcess second(host());
  const json locked = {{"code", "profile_locked"},
                       {"message", "Host profile is already in use"},
                       {"retryable", true},
                       {"details", {{"operation", "acquire_runtime_lock"}}}};
  EXPECT_EQ(second.call("handshake", handshake_params(first.profile.root))["error"], locked);
  // The first host still works in its profile.
  EXPECT_EQ(first.call("persistence_chat_save", {{"state", {{"m", 1}}}})["ok"], true);
  // Closing stdin ends the host in an orderly way, in contrast to the kill in the previous test.
  // The exit is awaited so that the third host doesn't meet a lock still held.
  first.p.close_stdin();
  ASSERT_TRUE(first.p.wait_exit());
  HostProcess third(host());
  EXPECT_EQ(third.call("handshake", handshake_params(first.profile.root))["ok"], true);
  // The second host is refused again, this time because of the third. The lock therefore still
  // excludes others after the file was deleted and a different host took over.
  EXPECT_EQ(second.call("handshake", handshake_params(first.profile.root))["error"], locked);
}

TEST(Handshake, VoiceModelsIsMadeUnderTheUmaskAndMayBeALink) {
  // Speech models are large and not private: the directory is made like
  // any other (0777 less the umask), and one the user linked to a larger
  // disk is used as it is.
  const mode_t previous = ::umask(022);
  {
    // The host has to be started while the changed umask is in force, because a child process
    // inherits the umask at its creation. With 022 the directory becomes 0777 less 022, which is
    // 0755.
    ProfileHost fresh;
    ASSERT_TRUE(fresh.handshaken());
    EXPECT_EQ(mode_of(fresh.file("voice-models")), 0755u);
  }
  ::umask(previous);
  Profile profile;
  TempDir elsewhere;
  // The target gets mode 0750, which is neither the 0755 of a freshly made directory nor a private
  // 0700, so a host that reset the mode either way would be noticed below.
  const std::string target = elsewhere.path() + "/models";
  std::filesystem::create_directories(target);
  ::chmod(target.c_str(), 0750);
  std::filesystem::create_symlink(target, profile.root + "/voice-models");
  HostProcess p(host());
  ASSERT_EQ(p.call("handshake", handshake_params(profile.root))["ok"], true);
  EXPECT_TRUE(std::filesystem::is_symlink(profile.root + "/voice-models"));
  // The mode is read from the target's own path, as mode_of would report the link's bits for the
  // path inside the profile.
  EXPECT_EQ(mode_of(target), 0750u);
  EXPECT_EQ(p.call("host_status")["ok"], true);
}

// Cleaning up leftovers of interrupted writes is tied to owning the lock: a refused host must
// leave them, since they could belong to the running one. The next owner removes those whose name
// matches exactly and nothing else.
TEST(Handshake, StaleTemporariesAreRemovedOnceTheLockIsHeld) {
  // This host lays out the profile and then holds the lock while the leftovers are planted, so its
  // own start can't have removed them.
  ProfileHost first;
  ASSERT_TRUE(first.handshaken());
  const std::string root = first.profile.root;
  // Left by writers of a host that was killed mid-write (another process id).
  const pid_t gone = first.p.pid() + 100000;
  // The full pattern is a leading dot, the final file name, ".tmp.", a process id, a dot and a
  // counter. For example, "/flows/.a.json.tmp.<pid>.17" is a leftover of writing flows/a.json. The
  // profile root, flows and templates are all covered.
  const std::vector<std::string> stale = {
      fmt::format("/.config.json.tmp.{}.0", gone),
      fmt::format("/flows/.a.json.tmp.{}.17", gone),
      fmt::format("/templates/.t.json.tmp.{}.3", gone),
      fmt::format("/.workspace-grants-v1.json.tmp.{}.5", gone),
  };
  // Each of these misses the pattern in one way: a finished file, no leading dot, a process id
  // with a leading zero, and a counter that isn't a number. They must survive with their contents,
  // because a near match may be a user's file.
  const std::vector<std::string> kept = {
      "/flows/a.json",
      fmt::format("/flows/a.json.tmp.{}.1", gone),
      fmt::format("/flows/.a.json.tmp.0{}.1", gone),
      fmt::format("/templates/.t.json.tmp.{}.x", gone),
  };
  for (const auto& name : stale) write_file(root + name, "partial");
  for (const auto& name : kept) write_file(root + name, "{}");
  TempDir elsewhere;
  write_file(elsewhere.path() + "/target", "outside");
  // The link's name matches the pattern, but it is not a regular file. Both the link and the file
  // it points to outside the profile must survive.
  std::filesystem::create_symlink(elsewhere.path() + "/target",
                                  root + fmt::format("/.chat-history.json.tmp.{}.2", gone));

  // A host that is refused the lock touches nothing.
  HostProcess refused(host());
  EXPECT_EQ(refused.call("handshake", handshake_params(root))["error"]["code"], "profile_locked");
  // Checked before the first host ends, so a file missing here could only have been removed by the
  // refused host.
  for (const auto& name : stale) EXPECT_TRUE(std::filesystem::exists(root + name)) << name;

  first.p.close_stdin();
  ASSERT_TRUE(first.p.wait_exit());
  HostProcess next(host());
  ASSERT_EQ(next.call("handshake", handshake_params(root))["ok"], true);
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(root + name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read_file(root + name), "{}") << name;
  EXPECT_TRUE(std::filesystem::is_symlink(root + fmt::format("/.chat-history.json.tmp.{}.2", gone)));
  EXPECT_EQ(read_file(elsewhere.path() + "/target"), "outside");
  // Three entries were kept in flows, yet the listing counts one: a.json. The two lookalikes are
  // left on disk but are not shown as flows.
  EXPECT_EQ(next.call("persistence_flow_list_page", {{"limit", 8}})["result"]["items"].size(), 1u);
}

// A registry that can't be used must neither stop the profile from starting nor be lost. Its bytes
// go to a file named after their hash, and an empty registry takes its place.
TEST(Handshake, UnusableGrantRegistryIsSetAsideAndTheProfileStarts) {
  const std::string empty_registry = "{\n  \"version\": 1,\n  \"grants\": []\n}";
  // The JSON is valid and trailing spaces are harmless to a parser, so only the size can be at
  // fault: 28 bytes of text plus 524,288 spaces make 524,316.
  const std::string over_limit = R"({"version": 1, "grants": []})" + std::string(524'288, ' ');
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"not JSON", "{x"},
      {"version 2", R"({"version": 2, "grants": []})"},
      {"wrong shape", R"({"version": 1})"},
      {"over the size limit", over_limit},
  };
  // Every case gets a new profile, so the count of set-aside copies at the end belongs to that
  // case alone.
  for (const auto& [what, bytes] : cases) {
    Profile profile;
    write_file(profile.root + "/workspace-grants-v1.json", bytes);
    {
      // The inner scope destroys this host before the second one starts on the same profile; while
      // it ran, the second would be answered profile_locked.
      HostProcess p(host());
      auto r = p.call("handshake", handshake_params(profile.root));
      ASSERT_EQ(r["ok"], true) << what << ": " << r.dump();
      EXPECT_TRUE(p.wait_for_stderr("[workspace] set aside invalid workspace grant registry as "
                                    "workspace-grants-v1.json.corrupt." +
                                    vorlith_core::sha256_hex(bytes)))
          << what;
    }
    // The name is derived from the contents, so the test can work it out in advance, and equal
    // bytes lead to an equal name.
    const std::string aside =
        profile.root + "/workspace-grants-v1.json.corrupt." + vorlith_core::sha256_hex(bytes);
    // The copy must be byte for byte the unusable input, even when that is over the size limit,
    // and readable by its owner alone.
    EXPECT_EQ(read_file(aside), bytes) << what;
    EXPECT_EQ(mode_of(aside), 0600u) << what;
    EXPECT_EQ(read_file(profile.root + "/workspace-grants-v1.json"), empty_registry) << what;
    // The next start finds a usable registry and sets nothing aside.
    HostProcess again(host());
    EXPECT_EQ(again.call("handshake", handshake_params(profile.root))["ok"], true) << what;
    // Counts by prefix and not by the known name, so a second copy under any other hash would be
    // found too.
    int copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(profile.root))
      copies += entry.path().filename().string().starts_with("workspace-grants-v1.json.corrupt.");
    EXPECT_EQ(copies, 1) << what;
  }
}

TEST(HostStatus, SameAnswerWhateverTheParams) {
  // A home directory that cannot be anchored leaves the team authority
  // unbuilt, so no outside agent can be watched.
  ProfileHost h(testkit::host_options({{"HOME", "relative/home"}}));
  ASSERT_TRUE(h.handshaken());
  // Ready once the profile's native execution service is up.
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return h.call("host_status")["result"]["ready"] == true; }));
  // The full answer of an idle host. It is compared as a whole, so a new status member has to be
  // added here as well.
  const json expected = {{"ready", true},
                         {"protocolVersion", 3},
                         {"hostVersion", "1.2.0"},
                         {"shuttingDown", false},
                         {"routedPtySessions", 0},
                         {"agentWatcher",
                          {{"state", "stopped"},
                           {"leaseCount", 0},
                           {"sources",
                            {{"amp", "unavailable-authority"},
                             {"claude", "unavailable-authority"},
                             {"codex", "unavailable-authority"},
                             {"opencode", "unavailable-safe-sqlite-snapshot"}}}}},
                         {"agentInsightWorkers", 0},
                         {"companion", {{"clientCount", 0}, {"port", 0}, {"runId", 0}, {"running", false}}}};
  // Null, an empty object and an unknown key all give the same answer. This method is more lenient
  // than the handshake, which refuses both null and unknown keys.
  for (const json& params : {json(nullptr), json::object(), json{{"whatever", 1}}}) {
    auto r = h.call("host_status", params);
    EXPECT_EQ(r["result"], expected) << params.dump();
  }
  // On the wire too, members in ascending key order at every level.
  std::string id = h.p.send_request("host_status");
  auto r = h.p.response_for(id);
  ASSERT_TRUE(r);
  // Parsed objects compare equal whatever their key order, so the raw payload is checked. The
  // library's dump writes object keys in ascending order and matches the result part; the envelope
  // runs v, id, ok, result, which is not sorted, and is therefore spelled out.
  EXPECT_EQ(r->payload, R"({"v":3,"id":")" + id + R"(","ok":true,"result":)" + expected.dump() + "}");
}

TEST(HostStatus, TheTeamAuthorityEnablesTheWatchedAgents) {
  ProfileHost h;
  ASSERT_TRUE(h.handshaken());
  // Only the sources are compared, and the test doesn't wait for readiness first as the one above
  // does. Opencode stays unavailable with its own reason, whether or not the authority was built.
  EXPECT_EQ(h.call("host_status")["result"]["agentWatcher"]["sources"],
            (json{{"amp", "enabled"},
                  {"claude", "enabled"},
                  {"codex", "enabled"},
                  {"opencode", "unavailable-safe-sqlite-snapshot"}}));
  // On the wire, members in ascending key order at every level.
  std::string id = h.p.send_request("host_status");
  auto raw = h.p.response_for(id);
  ASSERT_TRUE(raw);
  // The payload is compared with its own parsed result dumped again. That round trip is only
  // identical if the host sent compact JSON with sorted keys.
  EXPECT_EQ(raw->payload, R"({"v":3,"id":")" + id + R"(","ok":true,"result":)" + raw->json["result"].dump() + "}");
  EXPECT_EQ(h.call("cli_discovery_enabled", json::array())["result"], false);

  // Failures to build it are recorded, and the host still starts.
  const json unavailable{{"amp", "unavailable-authority"},
                         {"claude", "unavailable-authority"},
                         {"codex", "unavailable-authority"},
                         {"opencode", "unavailable-safe-sqlite-snapshot"}};
  for (const std::map<std::string, std::string>& env :
       {std::map<std::string, std::string>{{"TMUX_TMPDIR", "relative/tmp"}},
        std::map<std::string, std::string>{{"TMUX_TMPDIR", ""}}}) {
    ProfileHost failed(testkit::host_options(env));
    // The handshake must succeed although the authority can't be built; the failure shows only in
    // the reported sources. The variable's value labels the case in the output.
    ASSERT_TRUE(failed.handshaken()) << env.begin()->second;
    EXPECT_EQ(failed.call("host_status")["result"]["agentWatcher"]["sources"], unavailable) << env.begin()->second;
  }
}

TEST(Shutdown, PrepareWithNothingPendingEndsTheHost) {
  ProfileHost h;
  ASSERT_TRUE(h.handshaken());
  // A step that sat out its bound would have answered its refusal instead.
  auto r = testkit::prepare_shutdown(h.p);
  EXPECT_EQ(r["result"], (json{{"prepared", true}}));
  // A frame sent after it is never answered. The host may be gone before
  // it is written, so the write itself may fail (a broken pipe).
  const std::error_code written =
      h.p.client().write_frame(testkit::request_json(testkit::random_uuid(), "host_status", json::object()));
  EXPECT_TRUE(!written || written == std::errc::broken_pipe) << written.message();
  EXPECT_EQ(h.p.wait_exit(), 0);
  // The exit has been awaited, so any reply to the late frame would already be waiting to be read.
  // The short timeout is therefore enough to show that there was none.
  EXPECT_FALSE(h.p.read_frame(100ms));
}

// Shutdown with a job still running is refused as retryable instead of ending the host, so the job
// can finish and a second attempt succeeds.
TEST(Shutdown, HeldPersistenceJobKeepsShutdownPending) {
  ProfileHost h;
  ASSERT_TRUE(h.handshaken());
  // Sent without waiting for the answer, because the held job replies only after the latch is
  // released; a blocking call here would get stuck.
  std::string held = h.p.send_request("test_persistence_hold");
  auto r = testkit::prepare_shutdown(h.p);
  EXPECT_EQ(r["error"], (json{{"code", "persistence_shutdown_pending"},
                              {"message", "Profile persistence is still flushing"},
                              {"retryable", true},
                              {"details", {{"operation", "prepare_shutdown"}, {"state", "stopping"}}}}));
  // The host still serves this request after a refused shutdown. Once released, the held job is
  // answered as usual, so a pending shutdown doesn't drop work already accepted.
  EXPECT_EQ(h.call("test_latch_release")["ok"], true);
  EXPECT_TRUE(h.p.response_for(held));
  EXPECT_EQ(testkit::prepare_shutdown(h.p)["result"], (json{{"prepared", true}}));
  EXPECT_EQ(h.p.wait_exit(), 0);
}

TEST(Persistence, ChatAndCanvasRoundTripsThroughPrettyPrivateFiles) {
  ProfileHost h;
  ASSERT_TRUE(h.handshaken());
  // With nothing stored yet, loading answers null and not an error.
  EXPECT_EQ(h.call("persistence_chat_load")["result"], nullptr);
  EXPECT_EQ(h.call("persistence_chat_save", {{"state", {{"b", 1}, {"a", json::array()}}}})["result"], nullptr);
  auto loaded = h.call("persistence_chat_load", json::array());
  EXPECT_EQ(loaded["result"].dump(), R"({"a":[],"b":1})");
  std::string file = h.profile.root + "/chat-history.json";
  // Stored JSON is indented by two spaces, with an empty array kept as [] and no newline at the
  // end. The file mode is 0600, so only the owner can read the chat.
  EXPECT_EQ(read_file(file), "{\n  \"a\": [],\n  \"b\": 1\n}");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The array form passes the state by position, and null is a valid state. It is written as the
  // text "null", so afterwards the file exists, though a load can't tell that from having no file.
  EXPECT_EQ(h.call("persistence_canvas_save", json::array({nullptr}))["result"], nullptr);
  EXPECT_EQ(read_file(h.profile.root + "/canvas-state.json"), "null");
  EXPECT_EQ(h.call("persistence_canvas_load")["result"], nullptr);
}

// Integers and floating-point numbers must stay distinguishable through a save and a load, and
// each value has one fixed spelling however the sender wrote it.
TEST(Persistence, NumbersKeepOneLayoutThroughSaveAndLoad) {
  ProfileHost h;
  ASSERT_TRUE(h.handshaken());
  // Sent as text, so that how each number was written is what the host reads.
  std::string id = testkit::random_uuid();
  h.p.write_frame(R"({"v":3,"id":")" + id + R"(","method":"persistence_canvas_save","deadlineMs":10000,)" +
                  R"("params":{"state":{"big":1e15,"edge":1E16,"half":0.5,"int":1000000000000000,"neg":-0.0,)" +
                  R"("small":1e-5,"tiny":1.5e-7,"whole":2.0,"wide":[18446744073709551615,-1,1e300]}}})");
  auto saved = h.p.response_for(id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->json["ok"], true) << saved->payload;
  // 1e15 is stored as 1000000000000000.0 while the integer of the same value has no point. From
  // 1e16 up the exponent form is used; 1e-5 becomes 0.00001, but 1.5e-7 keeps its exponent.
  // Negative zero keeps its sign, and 18446744073709551615, the largest unsigned 64-bit value,
  // isn't rounded.
  EXPECT_EQ(read_file(h.profile.root + "/canvas-state.json"),
            "{\n  \"big\": 1000000000000000.0,\n  \"edge\": 1e16,\n  \"half\": 0.5,\n"
            "  \"int\": 1000000000000000,\n  \"neg\": -0.0,\n  \"small\": 0.00001,\n  \"tiny\": 1.5e-7,\n"
            "  \"whole\": 2.0,\n  \"wide\": [\n    18446744073709551615,\n    -1,\n    1e300\n  ]\n}");
  id = h.p.send_request("persistence_canvas_load");
  auto loaded = h.p.response_for(id);
  ASSERT_TRUE(loaded);
  // Compared as raw text, because the parsed values would hide a change of layout: the JSON
  // library treats 1000000000000000.0 and 1000000000000000 as equal.
  EXPECT_EQ(loaded->payload,
            R"({"v":3,"id":")" + id +
                R"(","ok":true,"result":{"big":1000000000000000.0,"edge":1e16,"half":0.5,"int":1000000000000000,)"
                R"("neg":-0.0,"small":0.00001,"tiny":1.5e-7,"whole":2.0,"wide":[18446744073709551615,-1,1e300]}})");
}

TEST(Persistence, CorruptCanvasLoadsAsNullAndIsQuarantined) {
  Profile profile;
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the host starts and reads the file.
    std::ofstream(profile.root + "/canvas-state.json") << "{x";
  }
  HostProcess p(host());
  ASSERT_EQ(p.call("handshake", handshake_params(profile.root))["ok"], true);
  EXPECT_EQ(p.call("persistence_canvas_load")["result"], nullptr);
  bool quarantined = false;
  for (const auto& e : std::filesystem::directory_iterator(profile.root))
    if (e.path().filename().string().rfind("canvas-state.json.corrupt.", 0) == 0) quarantined = true;
  EXPECT_TRUE(quarantined);
  // Quarantining the canvas makes a copy and leaves the original bytes in place. The grant
  // registry is handled differently, as it is replaced by an empty one.
  EXPECT_EQ(read_file(profile.root + "/canvas-state.json"), "{x");
}

TEST(Persistence, ParamsAreCheckedBeforeQueueing) {
  ProfileHost h;
  ASSERT_TRUE(h.handshaken());
  const json plain = {{"code", "invalid_params"},
                      {"message", "Request parameters do not match the method contract"},
                      {"retryable", false}};
  // An unknown key, null params and a missing state are all answered with the plain contract
  // error. The size refusal further down differs: it has its own message and names the operation.
  EXPECT_EQ(h.call("persistence_canvas_load", {{"x", 1}})["error"], plain);
  EXPECT_EQ(h.call("persistence_canvas_load", nullptr)["error"], plain);
  EXPECT_EQ(h.call("persistence_chat_save", json::object())["error"], plain);
  // Exactly 1 MiB of compact JSON is queued; one byte more is refused.
  std::string fits(1'048'576 - 2, 'x');
  // The two quotes around the string count towards the limit, so 1,048,574 characters make exactly
  // 1,048,576 bytes of JSON.
  EXPECT_EQ(h.call("persistence_chat_save", {{"state", fits}})["ok"], true);
  EXPECT_EQ(h.call("persistence_chat_save", {{"state", fits + "x"}})["error"],
            (json{{"code", "invalid_params"},
                  {"message", "Profile persistence parameters are invalid"},
                  {"retryable", false},
                  {"details", {{"operation", "chat_save"}}}}));
  // Fits compactly, but its stored form does not: the worker answers.
  json wide = json::array();
  // Compactly this is 250,000 digits, 249,999 commas and two brackets, 500,001 bytes. Indented,
  // every element gains a newline and two spaces, giving 1,250,002 bytes, which is over 1,048,576.
  for (int i = 0; i < 250'000; ++i) wide.push_back(1);
  EXPECT_EQ(h.call("persistence_canvas_save", {{"state", wide}})["error"]["code"], "persistence_error");
}

// One job may be running and eight more waiting; the next is refused at once with a retryable
// error, and the accepted ones are carried out in order.
TEST(Persistence, NinthQueuedJobIsBusy) {
  ProfileHost h;
  ASSERT_TRUE(h.handshaken());
  std::vector<std::string> queued{h.p.send_request("test_persistence_hold")};
  // The worker holds the job before the queue behind it is filled.
  ASSERT_EQ(h.call("test_latch_entered", {{"count", 1}})["result"], (json{{"entered", true}}));
  // Saves the states 0 to 7 without waiting for answers, since none can come while the worker is
  // held.
  for (int i = 0; i < 8; ++i) queued.push_back(h.p.send_request("persistence_chat_save", {{"state", i}}));
  auto busy = h.call("persistence_chat_save", {{"state", 9}});
  EXPECT_EQ(busy["error"], (json{{"code", "persistence_busy"},
                                 {"message", "Profile persistence queue is full; retry the operation"},
                                 {"retryable", true},
                                 {"details", {{"operation", "chat_save"}}}}));
  EXPECT_EQ(h.call("test_latch_release")["ok"], true);
  for (const auto& id : queued) {
    auto r = h.p.response_for(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->json["ok"], true) << r->payload;
  }
  // The last accepted save wins, which shows that the queue ran in order. The refused 9 was not
  // written.
  EXPECT_EQ(h.call("persistence_chat_load")["result"], 7);
}

TEST(Persistence, ConfigIsTypedOnSaveAndOnLoad) {
  ProfileHost h;
  ASSERT_TRUE(h.handshaken());
  EXPECT_EQ(h.call("persistence_config_load")["result"], nullptr);
  // "color" and "theme" are not part of the stored form, and activeWorkspaceId is left out on
  // purpose, to see what the typed save makes of each.
  json config = {{"version", 2},
                 {"workspaces", {{{"path", "/w"}, {"name", "W"}, {"id", "1"}, {"color", "red"}}}},
                 {"claudeHooksEnabled", true},
                 {"theme", "dark"}};
  EXPECT_EQ(h.call("persistence_config_save", {{"config", config}})["result"], nullptr);
  // The unknown keys are gone and the missing activeWorkspaceId is written as null. Keys follow a
  // fixed order rather than the alphabet, as "version" comes first, so the file is compared as
  // text.
  EXPECT_EQ(read_file(h.profile.root + "/config.json"),
            "{\n  \"version\": 2,\n  \"workspaces\": [\n    {\n      \"id\": \"1\",\n      \"name\": \"W\",\n"
            "      \"path\": \"/w\"\n    }\n  ],\n  \"activeWorkspaceId\": null,\n  \"claudeHooksEnabled\": true\n}");
  EXPECT_EQ(h.call("persistence_config_load")["result"],
            (json{{"version", 2},
                  {"workspaces", {{{"id", "1"}, {"name", "W"}, {"path", "/w"}}}},
                  {"activeWorkspaceId", nullptr},
                  {"claudeHooksEnabled", true}}));
  // The same types guard the save: a negative version is refused as bad params, so it doesn't
  // reach the file.
  EXPECT_EQ(h.call("persistence_config_save", {{"config", {{"version", -1}, {"workspaces", json::array()}}}})["error"]
                ["code"],
            "invalid_params");
  // A stored config without "version" is quarantined and loads as null.
  {
    std::ofstream(h.profile.root + "/config.json", std::ios::trunc) << R"({"workspaces":[]})";
  }
  EXPECT_EQ(h.call("persistence_config_load")["result"], nullptr);
  EXPECT_TRUE(h.p.wait_for_stderr("[persistence] quarantined invalid profile JSON: missing field `version`"));
}

}  // namespace

namespace {

// One way to break a profile folder before the host sees it, with the complete error expected from
// the handshake step that runs into it.
struct StepFailure {
  const char* name;
  std::function<void(const std::string& root)> prepare;
  json error;
};

TEST(Handshake, StepFailuresAnswerTheirStepAndLeaveNoProfile) {
  // These failures share a code and are not retryable. What tells them apart is the operation in
  // the details, which names the step that failed.
  auto unavailable = [](const char* message, const char* operation) {
    return json{{"code", "profile_unavailable"},
                {"message", message},
                {"retryable", false},
                {"details", {{"operation", operation}}}};
  };
  // Each row puts the wrong kind of file where a step expects its own: a file for the profile
  // folder, a directory for the lock, a pipe for the registry, a file for the voice folder. The
  // pipe also matters because a plain blocking open for reading would wait for a writer, while the
  // host has to answer.
  const StepFailure cases[] = {
      {"layout",
       [](const std::string& root) {
         // The fixture has already made the folder, so it must go before a file can take its path.
         std::filesystem::remove_all(root);
         testkit::write_file(root, "a file where the profile folder belongs");
       },
       unavailable("Host profile could not be initialized", "ensure_profile_layout")},
      {"lock", [](const std::string& root) { std::filesystem::create_directories(root + "/runtime.lock"); },
       unavailable("Host profile could not be secured", "acquire_runtime_lock")},
      {"grants",
       [](const std::string& root) { ::mkfifo((root + "/workspace-grants-v1.json").c_str(), 0600); },
       unavailable("Host profile could not be initialized", "load_workspace_grants")},
      {"voice", [](const std::string& root) { testkit::write_file(root + "/voice-models", "not a folder"); },
       unavailable("Host voice profile could not be initialized", "configure_voice_profile")},
  };
  for (const auto& c : cases) {
    Profile profile;
    c.prepare(profile.root);
    // Started after the damage is done, and anew for each row, so no state from an earlier failure
    // can influence the next.
    HostProcess p(host());
    auto r = p.call("handshake", handshake_params(profile.root));
    EXPECT_EQ(r["error"], c.error) << c.name;
    // No profile was attached: the next request still needs the handshake.
    EXPECT_EQ(p.call("host_status")["error"]["code"], "handshake_required") << c.name;
  }
}

// The companion's profile is fixed by the first attempt that reaches that step, even if the
// handshake fails later on. The process can then try again only with the same profile.
TEST(Handshake, CompanionProfileIsSetOncePerProcess) {
  Profile first, second;
  ASSERT_EQ(::mkfifo((first.root + "/workspace-grants-v1.json").c_str(), 0600), 0);
  HostProcess p(host());
  // The first attempt configures the companion for its profile, then fails.
  EXPECT_EQ(p.call("handshake", handshake_params(first.root))["error"]["details"]["operation"],
            "load_workspace_grants");
  // Nothing is wrong with the second profile itself; it is refused because this process is already
  // bound to the first.
  auto other = p.call("handshake", handshake_params(second.root));
  EXPECT_EQ(other["error"], (json{{"code", "profile_unavailable"},
                                  {"message", "Host profile could not be initialized"},
                                  {"retryable", false},
                                  {"details", {{"operation", "configure_companion_profile"}}}}));
  EXPECT_TRUE(p.wait_for_stderr("Companion profile is already configured"));
  // The same profile, repaired, passes.
  std::filesystem::remove(first.root + "/workspace-grants-v1.json");
  // Configuring the companion again for the same profile is accepted, so a failed handshake can be
  // repeated in the same process once its cause is removed.
  EXPECT_EQ(p.call("handshake", handshake_params(first.root))["ok"], true);
}

}  // namespace
