#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "platform/io.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_agent/tools/builtin/worker/tile_id.hpp"
#include "vorlith_agent/tools/builtin/worker/worker.hpp"
#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_core/uuid.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "tools/builtin/arguments.hpp"
#include "tools/tool_names.hpp"

namespace vorlith_agent::tools::builtin::worker {
namespace {

namespace sdb = vorlith_persistence::session_db;
using nlohmann::json;

constexpr std::array<std::string_view, 3> kSandboxes = {"read-only", "workspace-write", "danger-full-access"};

std::string path_text(const std::filesystem::path& path) { return vorlith_core::utf8::decode_lossy(path.native()); }

std::string quoted_path(const std::filesystem::path& path) { return shell_quote(path_text(path)); }

// The 32 hex digits of a fresh random version-4 UUID.
std::expected<std::string, std::string> random_hex() {
  auto bytes = vorlith_core::uuid::new_v4();
  if (!bytes) return std::unexpected(vorlith_platform::describe_os_error(bytes.error()));
  return vorlith_core::hex_lower(*bytes);
}

// The argument's text without White_Space at either end, or none when blank.
std::optional<std::string_view> required_trimmed(const json& input, std::string_view key) {
  auto value = arguments::text_view(input, key);
  if (!value) return std::nullopt;
  auto trimmed = vorlith_core::utf8::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

ToolResult error_result(std::string call_id, std::string message) {
  return ToolResult::error(std::move(call_id), std::move(message));
}

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string render_launch_script(std::string_view cwd, const std::optional<std::string>& model,
                                 std::string_view sandbox, const std::filesystem::path& spec_path,
                                 const std::filesystem::path& last_message_path,
                                 const std::filesystem::path& exit_receipt_path, std::string_view receipt_nonce) {
  const auto exit_temporary = quoted_path(exit_receipt_path.native() + ".tmp");
  const auto start_receipt = with_extension(exit_receipt_path, "started.json");
  const auto start_temporary = quoted_path(with_extension(exit_receipt_path, "started.tmp"));

  std::string exit_trap;
  exit_trap += "vorlith_worker_status=$?; trap - EXIT; printf '{\"schema_version\":1,\"nonce\":\"";
  exit_trap += receipt_nonce;
  exit_trap += "\",\"exit_code\":%s}\\n' \"$vorlith_worker_status\" > ";
  exit_trap += exit_temporary;
  exit_trap += " && /bin/mv -f ";
  exit_trap += exit_temporary;
  exit_trap += ' ';
  exit_trap += quoted_path(exit_receipt_path);
  exit_trap += "; exit \"$vorlith_worker_status\"";

  std::string start_writer;
  start_writer +=
      "vorlith_worker_pid=$(exec /bin/sh -c 'echo $PPID'); vorlith_worker_birth=$(LC_ALL=C TZ=UTC /bin/ps -p "
      "\"$vorlith_worker_pid\" -o lstart=); test -n \"$vorlith_worker_birth\" || exit 125; printf "
      "'{\"schema_version\":1,\"nonce\":\"";
  start_writer += receipt_nonce;
  start_writer += "\",\"pid\":%s,\"birth\":\"%s\"}\\n' \"$vorlith_worker_pid\" \"$vorlith_worker_birth\" > ";
  start_writer += start_temporary;
  start_writer += " && /bin/mv -f ";
  start_writer += start_temporary;
  start_writer += ' ';
  start_writer += quoted_path(start_receipt);
  start_writer += " || exit 125;";

  std::string script;
  // The fixed text is some 300 bytes; the paths, quoted, make up the rest.
  script.reserve(exit_trap.size() + start_writer.size() + cwd.size() + spec_path.native().size() +
                 last_message_path.native().size() + (model ? model->size() : 0) + 512);
  script += "( umask 077; trap ";
  script += shell_quote(exit_trap);
  script += " EXIT; trap 'exit 130' INT; trap 'exit 143' TERM; ";
  script += start_writer;
  script += " codex exec --sandbox ";
  script += sandbox;
  script += " -c approval_policy=never --skip-git-repo-check -C ";
  script += shell_quote(cwd);
  if (model) {
    script += " -m ";
    script += shell_quote(*model);
  }
  script += " --color never --output-last-message ";
  script += quoted_path(last_message_path);
  script += " - < ";
  script += quoted_path(spec_path);
  script += "; vorlith_worker_status=$?; exit \"$vorlith_worker_status\" )";
  return script;
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  std::string renamed = dot == std::string::npos ? name : name.substr(0, dot);
  renamed += '.';
  renamed += extension;
  return path.parent_path() / renamed;
}

std::expected<std::filesystem::path, std::string> orchestrator_dir(std::string_view name) {
  auto root = vorlith_persistence::profile::process_data_root();
  if (!root) return std::unexpected(std::move(root.error()));
  auto dir = *root / "orchestrator" / std::string(name);
  // Every dispatch and collection passes here and the directory is nearly
  // always in place and private already: one stat settles that, where the
  // creation and the mode change would cost two calls and dirty the inode.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700) return dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create orchestrator dir: {}", vorlith_platform::describe_os_error(ec)));
  // Best effort: a directory made by an older run under another mode still
  // serves, its files are private either way.
  (void)::chmod(dir.c_str(), 0700);
  return dir;
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view text) {
  vorlith_platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    return std::unexpected(fmt::format("Failed to open spec file: {}",
                                       vorlith_platform::describe_os_error(std::error_code(errno, std::system_category()))));
  }
  if (auto ec = vorlith_platform::write_all(fd.get(), text))
    return std::unexpected(fmt::format("Failed to write spec file: {}", vorlith_platform::describe_os_error(ec)));
  if (::close(fd.release()) != 0) {
    return std::unexpected(fmt::format("Failed to write spec file: {}",
                                       vorlith_platform::describe_os_error(std::error_code(errno, std::system_category()))));
  }
  return {};
}

std::expected<WorkerPaths, std::string> output_paths(std::string_view tile_id) {
  auto out = orchestrator_dir("out");
  if (!out) return std::unexpected(std::move(out.error()));
  WorkerPaths paths;
  paths.last_message = *out / fmt::format("{}.md", tile_id);
  paths.exit_receipt = *out / fmt::format("{}.exit.json", tile_id);
  paths.exit_temporary = paths.exit_receipt.native() + ".tmp";
  paths.start_receipt = with_extension(paths.exit_receipt, "started.json");
  paths.start_temporary = with_extension(paths.exit_receipt, "started.tmp");
  return paths;
}

ToolResult dispatch_codex(const vorlith_providers::ToolCall& call, const std::optional<sdb::SessionDb>& db,
                          const std::optional<DurableTurn>& turn) {
  const auto spec = required_trimmed(call.input, "spec");
  if (!spec) return ToolResult::missing_argument(call.id, "spec");
  const auto cwd = required_trimmed(call.input, "cwd");
  if (!cwd) return ToolResult::missing_argument(call.id, "cwd");

  std::string sandbox = "workspace-write";
  if (auto given = arguments::text_view(call.input, "sandbox")) {
    if (std::find(kSandboxes.begin(), kSandboxes.end(), *given) == kSandboxes.end()) {
      return error_result(call.id, fmt::format("Invalid sandbox {}. Valid values: {}", *given,
                                               fmt::join(kSandboxes, ", ")));
    }
    sandbox = std::string(*given);
  }
  std::optional<std::string> model;
  if (const auto* given = arguments::text(call.input, "model")) model = *given;
  std::optional<std::string> label;
  if (const auto* given = arguments::text(call.input, "label")) label = *given;

  auto suffix = random_hex();
  if (!suffix) return error_result(call.id, fmt::format("Cannot make a worker identity: {}", suffix.error()));
  auto nonce = random_hex();
  if (!nonce) return error_result(call.id, fmt::format("Cannot make a worker identity: {}", nonce.error()));
  const std::string tile = fmt::format("{}-{}", tile_id(call.id), std::string_view(*suffix).substr(0, 8));

  if (!db) return error_result(call.id, "Headless dispatch requires the task database to be available");
  if (!turn) return error_result(call.id, "Headless dispatch requires a durable parent turn");
  auto target = resolve_workspace_target(*db, *cwd);
  if (!target) return error_result(call.id, std::move(target.error()));

  sdb::WorkerTaskRecord task;
  task.tile_id = tile;
  task.workspace_id = target->workspace_id;
  task.parent_session_id = turn->session_id;
  task.turn_id = turn->turn_id;
  task.source_cwd = target->canonical_path;
  task.spec_sha256 = vorlith_core::sha256_hex(*spec);
  task.receipt_nonce = *nonce;
  task.status = "prepared";

  auto specs = orchestrator_dir("specs");
  if (!specs) return error_result(call.id, std::move(specs.error()));
  const auto spec_path = *specs / fmt::format("{}.md", tile);
  auto paths = output_paths(tile);
  if (!paths) return error_result(call.id, std::move(paths.error()));

  if (auto written = write_new_file(spec_path, *spec); !written) return error_result(call.id, std::move(written.error()));

  const std::string script = render_launch_script(target->canonical_path, model, sandbox, spec_path,
                                                  paths->last_message, paths->exit_receipt, *nonce);
  const auto launcher = with_extension(spec_path, "launch.sh");
  std::string launch_cmd = "/bin/sh " + quoted_path(launcher);
  if (launch_cmd.size() > kLaunchCommandLimitBytes) {
    remove_quietly(spec_path);
    return error_result(call.id, "Worker launcher path exceeds the terminal input limit");
  }
  if (auto written = write_new_file(launcher, script); !written) {
    remove_quietly(spec_path);
    return error_result(call.id, std::move(written.error()));
  }
  if (auto prepared = sdb::prepare_worker_task(*db, task); !prepared) {
    remove_quietly(spec_path);
    remove_quietly(launcher);
    return error_result(call.id, prepared.error().display());
  }

  vorlith_core::log::info(kWorkerLogTarget, "[agent-tool] dispatch_codex: tile={}, cwd={}, sandbox={}, spec={} bytes",
                          tile, *cwd, sandbox, spec->size());

  json answer = json::object();
  answer["__action"] = catalogue::kDispatchCodex;
  answer["__receipt_required"] = true;
  answer["cwd"] = target->canonical_path;
  answer["label"] = label ? json(*label) : json(nullptr);
  answer["launch_cmd"] = std::move(launch_cmd);
  answer["receipt_nonce"] = *nonce;
  answer["sandbox"] = sandbox;
  answer["tile_id"] = tile;
  return ToolResult{call.id, vorlith_core::json::dump_compact(answer), false};
}

}  // namespace vorlith_agent::tools::builtin::worker
