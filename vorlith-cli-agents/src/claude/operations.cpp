// The four operations of the Claude integration: install and remove the
// managed Stop hook, collect its notifications, and report on Claude Code.
#include "vorlith_build/seams.hpp"
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "vorlith_core/controls.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_cli_agents/claude.hpp"

namespace vorlith_cli_agents::claude {
namespace {

using K = ClaudeHostErrorKind;
using nlohmann::json;

// Bounds the settings file on both read and write, and also the read of the installed script.
constexpr std::uint64_t kSettingsLimit = 1'048'576;
constexpr std::uint64_t kNotificationLimit = 4096;
constexpr std::size_t kNotificationListingLimit = 4096;
constexpr std::size_t kNotificationEntryLimit = 256;
constexpr std::size_t kNotificationResultLimit = 128;
// Serves two checks: how old a reported notification may be, and how far a temporary's
// modification time may lie from now.
constexpr std::uint64_t kNotificationMaxAgeSeconds = 300;
constexpr std::size_t kSessionLimit = 256;
constexpr std::size_t kSessionTextLimit = 4096;
constexpr std::size_t kVersionLimit = 256;
constexpr char kSettingsName[] = "settings.json";

// Members are named exactly like the JSON keys they hold. All are optional, so a session that
// lacks some still parses, and unknown keys are skipped where the notification record rejects
// them.
struct AgentSession {
  std::optional<std::string> cwd, id, kind, name;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> sessionId, state, status, waitingFor;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = AgentSession;
    static const auto d = r::describe_object_only<R>(
        "ClaudeAgentSession", r::UnknownKeys::Skip, r::field("cwd", &R::cwd), r::field("id", &R::id),
        r::field("kind", &R::kind), r::field("name", &R::name), r::field("pid", &R::pid),
        r::field("sessionId", &R::sessionId), r::field("state", &R::state), r::field("status", &R::status),
        r::field("waitingFor", &R::waitingFor));
    return d;
  }
};

// Polled between steps, so a step already running is not interrupted. Cancellation and a passed
// deadline both come back as Deadline, and the caller cannot tell them apart.
class Checkpoints {
 public:
  Checkpoints(Clock::time_point deadline, const std::atomic<bool>& cancel) : deadline_(deadline), cancel_(cancel) {}
  Result<void> check() const {
    if (cancel_.load(std::memory_order_acquire) || Clock::now() >= deadline_) return std::unexpected(K::Deadline);
    return {};
  }

 private:
  Clock::time_point deadline_;
  // Held by reference so that a cancellation set during the operation is seen; the flag must
  // outlive this object.
  const std::atomic<bool>& cancel_;
};

// Returns the error of a failed Result from the enclosing function and drops the value of a
// successful one. The do/while makes it a single statement, which remove_hook relies on under an
// if without braces.
#define TRY(expr)                                     \
  do {                                                \
    if (auto try_ = (expr); !try_) return std::unexpected(try_.error()); \
  } while (0)

using vorlith_core::has_control;

// Turns what was read into the condition for the replacement: the identity of the file that was
// read, or that there was no file.
Expected expected_of(const std::optional<OwnedFile>& file) {
  if (file) return file->identity;
  return ExpectAbsent{};
}

Result<void> write_settings(int dir, const json& document, const Expected& expected) {
  auto text = settings_text(document);
  if (!text) return std::unexpected(K::InvalidData);
  // The same limit as for reading, checked before anything is written, so an added hook cannot
  // grow the file past what the next read accepts.
  if (text->size() > kSettingsLimit) return std::unexpected(K::OutputLimit);
  return replace_owned_file(dir, kSettingsName, *text, 0600, expected);
}

// A parsed settings document; a member repeated in the file keeps its last
// value.
Result<json> parse_settings(const std::optional<OwnedFile>& file) {
  // No file counts as an empty object, so a first install starts from {}. An empty file is
  // different: it does not parse and gives InvalidData.
  if (!file) return json::object();
  // The false turns exceptions off; a syntax error comes back as a discarded value instead.
  json document = json::parse(file->bytes, nullptr, false);
  if (document.is_discarded()) return std::unexpected(K::InvalidData);
  return document;
}

// Puts the script in place first and registers it second, so the settings do not name a script
// that was never written. If the second half fails, another run finds the matching script and
// carries on from there.
Result<json> install_hook(const ClaudeHostAuthority& authority, const Checkpoints& checkpoints) {
  TRY(checkpoints.check());
  auto root = authority.reopen_profile_root();
  if (!root) return std::unexpected(root.error());
  auto hooks = open_or_create_owned_directory(root->get(), "hooks");
  if (!hooks) return std::unexpected(hooks.error());
  // Opened before the script is written, so a home that cannot be opened leaves no new script
  // behind.
  auto home = authority.reopen_home();
  if (!home) return std::unexpected(home.error());
  auto script = render_stop_hook_script(authority.profile_root_path());
  if (!script) return std::unexpected(K::Unavailable);
  auto installed = read_owned_file(hooks->get(), kStopHookScriptName, kSettingsLimit);
  if (!installed) return std::unexpected(installed.error());
  // A missing script is written, one with other bytes is left alone as a conflict, and one with
  // the right bytes but another mode, such as 0644, is written again as 0700.
  if (!*installed) {
    TRY(replace_owned_file(hooks->get(), kStopHookScriptName, *script, 0700, ExpectAbsent{}));
  } else if ((*installed)->bytes != *script) {
    return std::unexpected(K::OwnershipConflict);
  } else if (((*installed)->identity.mode & 0777) != 0700) {
    TRY(replace_owned_file(hooks->get(), kStopHookScriptName, *script, 0700, (*installed)->identity));
  }

  // The last point at which a cancelled install stops with the settings untouched.
  TRY(checkpoints.check());
  auto claude_dir = open_or_create_owned_directory(home->get(), ".claude");
  if (!claude_dir) return std::unexpected(claude_dir.error());
  auto settings_file = read_owned_file(claude_dir->get(), kSettingsName, kSettingsLimit);
  if (!settings_file) return std::unexpected(settings_file.error());
  auto document = parse_settings(*settings_file);
  if (!document) return std::unexpected(document.error());
  // Must come before the member access below, since operator[] with a key throws on an array, a
  // string or a number.
  if (!document->is_object()) return std::unexpected(K::InvalidData);
  // operator[] adds a missing member as null, so a missing "hooks" and an explicit null both
  // become an empty object. "Stop" is treated the same way, with an array.
  auto& hooks_member = (*document)["hooks"];
  if (hooks_member.is_null()) hooks_member = json::object();
  if (!hooks_member.is_object()) return std::unexpected(K::InvalidData);
  auto& stop = hooks_member["Stop"];
  if (stop.is_null()) stop = json::array();
  if (!stop.is_array()) return std::unexpected(K::InvalidData);
  auto command = stop_hook_command(authority.profile_root_path());
  if (!command) return std::unexpected(K::Unavailable);

  // The loop goes on after a match, because a later command that names the script in another form
  // must still be reported as a conflict.
  bool registered = false;
  for (const auto& entry : stop) {
    // The entry is const here, and operator[] on a const object requires the key to exist, so
    // contains has to be asked first. Entries of other shapes are passed over, not rejected.
    if (!entry.is_object() || !entry.contains("hooks") || !entry["hooks"].is_array()) continue;
    for (const auto& hook : entry["hooks"]) {
      if (!hook.is_object() || !hook.contains("command") || !hook["command"].is_string()) continue;
      // Only the exact command counts as registered. Another command containing the script's name,
      // such as one for a different profile root, stops the install, so two copies of the hook are
      // not registered side by side.
      const auto& text = hook["command"].get_ref<const std::string&>();
      if (text == *command) registered = true;
      else if (text.find(kStopHookScriptName) != std::string::npos) return std::unexpected(K::OwnershipConflict);
    }
  }
  // Already registered: the settings file is not rewritten. A null value is the success result of
  // both install and removal.
  if (registered) return json(nullptr);
  // Exactly two keys with matcher "*": remove_hook recognises its own entry by this shape, so a
  // key added here must be reflected there.
  stop.push_back(json{{"hooks", json::array({json{{"command", *command}, {"type", "command"}}})}, {"matcher", "*"}});
  TRY(write_settings(claude_dir->get(), *document, expected_of(*settings_file)));
  return json(nullptr);
}

// A missing directory or script counts as done, so removal can be repeated. A script whose bytes
// differ from the rendered text is kept and reported as a conflict.
Result<void> remove_stop_hook_script(const ClaudeHostAuthority& authority) {
  auto root = authority.reopen_profile_root();
  if (!root) return std::unexpected(root.error());
  auto hooks = open_owned_directory(root->get(), "hooks");
  if (!hooks) return std::unexpected(hooks.error());
  if (!*hooks) return {};
  auto installed = read_owned_file((*hooks)->get(), kStopHookScriptName, kSettingsLimit);
  if (!installed) return std::unexpected(installed.error());
  if (!*installed) return {};
  auto script = render_stop_hook_script(authority.profile_root_path());
  if (!script) return std::unexpected(K::Unavailable);
  if ((*installed)->bytes != *script) return std::unexpected(K::OwnershipConflict);
  // unlinkat goes by name alone, so the identity taken at the read is compared first; a file put
  // under that name since then fails here.
  TRY(verify_file_identity((*hooks)->get(), kStopHookScriptName, (*installed)->identity));
  if (::unlinkat((*hooks)->get(), kStopHookScriptName, 0) != 0) return std::unexpected(K::Failed);
  return {};
}

// Works in the reverse order of install_hook: the command leaves the settings before the script is
// deleted. If the settings cannot be read or written, the script stays, and the command still
// registered keeps its target.
Result<json> remove_hook(const ClaudeHostAuthority& authority, const Checkpoints& checkpoints) {
  TRY(checkpoints.check());
  auto home = authority.reopen_home();
  if (!home) return std::unexpected(home.error());
  auto claude_dir = open_owned_directory(home->get(), ".claude");
  if (!claude_dir) return std::unexpected(claude_dir.error());
  if (*claude_dir) {
    auto settings_file = read_owned_file((*claude_dir)->get(), kSettingsName, kSettingsLimit);
    if (!settings_file) return std::unexpected(settings_file.error());
    if (*settings_file) {
      auto document = parse_settings(*settings_file);
      if (!document) return std::unexpected(document.error());
      auto command = stop_hook_command(authority.profile_root_path());
      if (!command) return std::unexpected(K::Unavailable);
      // Decides whether the file is written at all; without a match the rebuilt document is
      // dropped and the settings stay byte for byte as they were.
      bool removed = false;
      // Unlike in install, an unexpected shape is no error here: there is simply no command of
      // ours to take out.
      if (document->is_object() && document->contains("hooks") && (*document)["hooks"].is_object() &&
          (*document)["hooks"].contains("Stop") && (*document)["hooks"]["Stop"].is_array()) {
        json& stop = (*document)["hooks"]["Stop"];
        json rebuilt = json::array();
        for (auto& entry : stop) {
          // Taken before the hook list is filtered. It marks an entry of the shape install_hook
          // adds, the only kind dropped once its list is empty.
          bool managed = entry.is_object() && entry.size() == 2 && entry.contains("matcher") &&
                         entry["matcher"] == "*" && entry.contains("hooks");
          if (entry.is_object() && entry.contains("hooks") && entry["hooks"].is_array()) {
            json kept = json::array();
            for (auto& hook : entry["hooks"]) {
              bool ours = hook.is_object() && hook.contains("command") && hook["command"].is_string() &&
                          hook["command"].get_ref<const std::string&>() == *command;
              if (ours) removed = true;
              else kept.push_back(std::move(hook));
            }
            entry["hooks"] = std::move(kept);
            // An entry {"matcher": "*", "hooks": [ours]} disappears. If it also holds a user's
            // hook, or its matcher is "Bash", the entry stays with whatever hooks are left.
            if (managed && entry["hooks"].empty()) continue;
          }
          rebuilt.push_back(std::move(entry));
        }
        stop = std::move(rebuilt);
      }
      if (removed) TRY(write_settings((*claude_dir)->get(), *document, (*settings_file)->identity));
    }
    // Stopping here leaves the script on disk with the settings already updated; a repeated
    // removal finds no command and goes on to the script.
    TRY(checkpoints.check());
  }
  TRY(remove_stop_hook_script(authority));
  return json(nullptr);
}

// Looks at the last dot only, and a leading dot starts no extension: "a.json" passes, while
// ".json" and "a.json.tmp" do not.
bool has_json_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

Result<std::vector<std::string>> list_names(int dir) {
  // closedir closes the descriptor its stream was made from, so the stream gets a copy and the
  // caller keeps dir. Both share one read position, so a second listing through the same dir would
  // not start from the beginning.
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return std::unexpected(K::Failed);
  DIR* stream = ::fdopendir(dup);
  // A failed fdopendir does not take over the descriptor, so it is closed by hand.
  if (stream == nullptr) {
    ::close(dup);
    return std::unexpected(K::Failed);
  }
  std::vector<std::string> names;
  bool failed = false;
  // What is not listed now is listed by a later scan, once these are gone.
  while (names.size() < kNotificationListingLimit) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      failed = errno != 0;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  if (::closedir(stream) != 0) failed = true;
  if (failed) return std::unexpected(K::Failed);
  return names;
}

// The hook writes a notification under ".{tile}_{time}_{pid}.tmp" and
// renames it: such a name is left alone while it may still be written.
bool is_fresh_hook_temporary(int dir, const std::string& name, std::int64_t now) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  struct stat st {};
  // ENOENT most likely means the hook has just renamed the file, so the name is left alone; any
  // other failure makes it an entry to set aside.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  const std::int64_t age = now - static_cast<std::int64_t>(st.st_mtim.tv_sec);
  // Only a regular file can be fresh. The age may be negative when the clock moved back: 300
  // seconds either way still counts, 301 does not.
  return S_ISREG(st.st_mode) && age <= static_cast<std::int64_t>(kNotificationMaxAgeSeconds) &&
         age >= -static_cast<std::int64_t>(kNotificationMaxAgeSeconds);
}

// Takes an entry no scan will ever accept out of the notifications: a
// directory that still holds something goes whole into the profile's
// "notifications-set-aside", anything else is removed (a link, never what
// it points to).
void set_aside(int root, int dir, const std::string& name, std::uint64_t now) {
  // Each attempt covers what the one before cannot: a plain unlink refuses directories,
  // AT_REMOVEDIR takes only empty ones, and what remains is moved. An entry that is already gone
  // ends the work.
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
  auto aside = open_or_create_owned_directory(root, "notifications-set-aside");
  // Best effort: if the folder cannot be opened or the move fails, the entry stays and a later
  // scan meets it again.
  if (!aside) return;
  static std::atomic<std::uint64_t> counter{0};
  // The counter keeps two entries of one name apart within the same second: "x" becomes
  // "x.1700000000.0", then "x.1700000000.1".
  const std::string target = name + "." + std::to_string(now) + "." + std::to_string(counter.fetch_add(1));
  (void)::renameat(dir, name.c_str(), aside->get(), target.c_str());
}

// One scan takes at most kNotificationEntryLimit entries and reports at
// most kNotificationResultLimit notifications; the rest wait for the next.
// An entry the scan will never accept is set aside, so it holds up nothing.
// A notification is deleted only after every entry was looked at, so a scan
// that ends early deletes none, and is reported only once it is deleted.
Result<json> scan_notifications(const ClaudeHostAuthority& authority, const Checkpoints& checkpoints) {
  auto root = authority.reopen_profile_root();
  if (!root) return std::unexpected(root.error());
  auto dir = open_owned_directory(root->get(), "notifications");
  if (!dir) return std::unexpected(dir.error());
  // The script creates this directory when it first runs, so its absence means there is nothing to
  // report.
  if (!*dir) return json::array();
  int fd = (*dir)->get();
  auto names = list_names(fd);
  if (!names) return std::unexpected(names.error());
  // readdir promises no order. Sorting goes by name, so by tile before time: "a_200_1.json" comes
  // ahead of "b_100_1.json".
  std::sort(names->begin(), names->end());
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would become a huge number when cast to
  // unsigned; it is taken as 0.
  std::uint64_t now =
      since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  struct Candidate {
    std::string name;
    FileIdentity identity;
    // Empty for a file that is to be deleted without being reported: one that does not parse, is
    // too old or lies in the future.
    std::optional<ClaudeNotification> reported;
  };
  std::vector<Candidate> to_delete;
  std::size_t taken = 0, reported = 0;
  for (const auto& name : *names) {
    // Fresh temporaries are skipped before taken is raised, so a burst of running hooks does not
    // use up the scan's share.
    if (taken == kNotificationEntryLimit || reported == kNotificationResultLimit) break;
    // Returning here loses no notification, since to_delete has not been acted on yet. Entries
    // already set aside stay that way.
    TRY(checkpoints.check());
    if (!has_json_extension(name)) {
      if (is_fresh_hook_temporary(fd, name, static_cast<std::int64_t>(now))) continue;
      ++taken;
      set_aside(root->get(), fd, name, now);
      continue;
    }
    ++taken;
    auto file = read_owned_file(fd, name, kNotificationLimit);
    if (!file) {
      // A read that failed may work next time; a link, a directory, a
      // FIFO, a file of another owner, writable by others or too long
      // never will.
      if (file.error() != K::Failed) set_aside(root->get(), fd, name, now);
      continue;
    }
    // The file went away between the listing and the read, so there is nothing left to delete or
    // report.
    if (!*file) continue;
    Candidate candidate{name, (*file)->identity, std::nullopt};
    if (auto notification = read_notification((*file)->bytes)) {
      // The first comparison must come first, since the unsigned subtraction would wrap for a
      // later timestamp. With now at 1000, 700 is reported, while 699 and 1001 are only deleted.
      if (notification->timestamp <= now && now - notification->timestamp <= kNotificationMaxAgeSeconds) {
        candidate.reported = std::move(*notification);
        ++reported;
      }
    }
    to_delete.push_back(std::move(candidate));
  }
  json result = json::array();
  for (const auto& candidate : to_delete) {
    // Changed since it was read: the next scan reads it again.
    if (!verify_file_identity(fd, candidate.name, candidate.identity)) continue;
    // ENOENT counts as deleted. After any other failure the file remains and goes unreported, so
    // that a later scan does not report it a second time.
    if (::unlinkat(fd, candidate.name.c_str(), 0) != 0 && errno != ENOENT) continue;
    if (candidate.reported)
      result.push_back(
          json{{"timestamp", candidate.reported->timestamp}, {"tmux_session", candidate.reported->tmux_session}});
  }
  return result;
}

// Every outcome has the same five keys, with null for an absent error or version, so the caller
// need not test for missing members.
json status(bool installed, std::optional<std::string> version, bool supported, json sessions,
            std::optional<std::string> error) {
  return json{{"error", error ? json(*error) : json(nullptr)},
              {"installed", installed},
              {"sessions", std::move(sessions)},
              {"supported", supported},
              {"version", version ? json(*version) : json(nullptr)}};
}

std::string failed_with(std::string_view what, K kind) { return std::string(what) + ": " + std::string(kind_text(kind)); }

// One field that is too long or holds a control character rejects the whole list, not just its
// session. Lengths are in bytes.
bool valid_sessions(const std::vector<AgentSession>& sessions) {
  if (sessions.size() > kSessionLimit) return false;
  for (const auto& s : sessions)
    for (const auto* text : {&s.cwd, &s.id, &s.kind, &s.name, &s.sessionId, &s.state, &s.status, &s.waitingFor})
      if (*text && ((*text)->size() > kSessionTextLimit || has_control(**text))) return false;
  return true;
}

// Failures are put into the "error" text instead of being returned as an error. Each early return
// keeps what is known by then, so a failed listing still carries the version.
json cross_session_status(const ClaudeHostAuthority& authority, bool include_sessions, Clock::time_point deadline,
                          const std::atomic<bool>& cancel) {
  constexpr char kNotAvailable[] = "Claude Code is not available from a fixed executable location";
  const auto& executable = authority.executable();
  if (!executable) return status(false, std::nullopt, false, json::array(), kNotAvailable);
  auto version_run = claude_command_env(*executable, authority.home_path(), {"--version"}, deadline, cancel);
  if (!version_run) {
    // The executable could not be used after all, so it is reported like one that was never found;
    // other failures still count as installed.
    if (version_run.error() == K::Unavailable) return status(false, std::nullopt, false, json::array(), kNotAvailable);
    return status(true, std::nullopt, false, json::array(),
                  failed_with("Claude Code version check failed", version_run.error()));
  }
  if (version_run->wait_status != 0)
    return status(true, std::nullopt, false, json::array(), "Claude Code version check failed");
  if (!vorlith_core::utf8::is_valid(version_run->out))
    return status(true, std::nullopt, false, json::array(),
                  failed_with("Claude Code version output was not UTF-8", K::InvalidData));
  // Trimmed before the checks below, so the newline at the end of the output is not taken for a
  // control character.
  std::string version(vorlith_core::utf8::trim_white_space(version_run->out));
  if (version.size() > kVersionLimit || has_control(version))
    return status(true, std::nullopt, false, json::array(),
                  failed_with("Claude Code version output exceeded the limit", K::OutputLimit));
  auto parsed = parse_claude_version(version);
  // Supported from 2.1.224 on: 2.1.223 is not, 2.2.0 and 3.0.0 are. Text that does not parse is
  // unsupported, yet still shown as the version.
  bool supported = parsed && (parsed->major > 2 || (parsed->major == 2 && parsed->minor > 1) ||
                              (parsed->major == 2 && parsed->minor == 1 && parsed->patch >= 224));
  // An unsupported version is no error: the error stays null and the listing command is not run.
  if (!supported || !include_sessions) return status(true, version, supported, json::array(), std::nullopt);

  auto list_run = claude_command_env(*executable, authority.home_path(), {"agents", "--json", "--all"}, deadline, cancel);
  if (!list_run) return status(true, version, true, json::array(), failed_with("Could not list Claude sessions", list_run.error()));
  if (list_run->wait_status != 0) return status(true, version, true, json::array(), "Could not list Claude sessions");
  auto sessions = vorlith_core::record::from_text<std::vector<AgentSession>>(list_run->out);
  if (!sessions || !valid_sessions(*sessions))
    return status(true, version, true, json::array(), "Claude session inventory was outside the bounded contract");
  // Built again from the parsed records, so keys that AgentSession does not describe are not
  // passed on.
  json listed = json::array();
  for (const auto& s : *sessions) listed.push_back(vorlith_core::record::to_value(s));
  return status(true, version, true, std::move(listed), std::nullopt);
}

}  // namespace

std::string_view operation_name(Operation operation) {
  switch (operation) {
    case Operation::InstallHook: return "install_hook";
    case Operation::RemoveHook: return "remove_hook";
    case Operation::ScanNotifications: return "scan_notifications";
    case Operation::CrossSessionStatus: return "cross_session_status";
  }
  // Reached only by a value outside the enumeration. With no default case, a compiler that checks
  // enum switches can point out an operation missing above.
  return "claude_host";
}

#ifdef VORLITH_TEST_SEAMS
namespace {
// A test that reaches the hook's install or removal as an ordinary user
// would rewrite the settings of whoever runs the suite, and leave them
// pointing at a hook script in a profile that is gone a moment later. Test
// builds only ever write into a home inside a temporary directory (a
// throwaway user's); anything else stops the host where the test sees it.
void refuse_a_real_home(std::string_view home) {
  // The byte after the directory must be a slash with something behind it, so "/tmp2/u" and
  // "/tmp/" are not inside "/tmp". A dir of "/" matches nothing, as it would otherwise accept
  // every home.
  auto inside = [&](std::string_view dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    return dir.size() > 1 && home.size() > dir.size() + 1 && home.starts_with(dir) && home[dir.size()] == '/';
  };
  const char* tmpdir = std::getenv("TMPDIR");
  if (inside("/tmp") || (tmpdir != nullptr && *tmpdir == '/' && inside(tmpdir))) return;
  std::fprintf(stderr, "test build refuses to change the Claude settings of the home %.*s, "
               "which is not inside a temporary directory; run this as a throwaway user\n",
               static_cast<int>(home.size()), home.data());
  std::abort();
}
}  // namespace
#endif

Result<nlohmann::json> run_host_operation(const OperationRequest& request, const ClaudeHostAuthority& authority,
                                          Clock::time_point deadline, const std::atomic<bool>& cancel) {
  // The status operation takes the deadline and flag directly, because it hands them to the
  // commands it runs.
  Checkpoints checkpoints(deadline, cancel);
#ifdef VORLITH_TEST_SEAMS
  // Only these two operations write settings. The test comes before either has opened a directory.
  if (request.operation == Operation::InstallHook || request.operation == Operation::RemoveHook)
    refuse_a_real_home(authority.home_path());
#endif
  switch (request.operation) {
    case Operation::InstallHook: return install_hook(authority, checkpoints);
    case Operation::RemoveHook: return remove_hook(authority, checkpoints);
    case Operation::ScanNotifications: return scan_notifications(authority, checkpoints);
    case Operation::CrossSessionStatus:
      return cross_session_status(authority, request.include_sessions, deadline, cancel);
  }
  return std::unexpected(K::Failed);
}

}  // namespace vorlith_cli_agents::claude
