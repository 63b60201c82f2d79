#pragma once
// Headless Codex workers. dispatch_codex records a worker durably, writes
// its spec and a launcher, and answers the action that has the front end
// open a tile and type the launch command; the worker's own shell then
// proves, through two receipts bound to one random nonce, when it started
// (with its process identity) and how it ended. collect_worker judges that
// evidence: a receipt counts only when it is well formed and names this
// worker's nonce, a start receipt only while its process still has the
// recorded identity. A final verdict is stored once and answered again
// later; pending verdicts are never stored.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_agent/tools/result.hpp"
#include "vorlith_persistence/session_db/session_db.hpp"
#include "vorlith_persistence/session_db/worker_tasks.hpp"
#include "vorlith_providers/types.hpp"

namespace vorlith_agent::tools::builtin::worker {

inline constexpr std::string_view kWorkerLogTarget = "vorlith_agent::tools::builtin::worker";

// Receipts are read only as regular files of at most this many bytes.
inline constexpr std::size_t kReceiptLimitBytes = 4096;
inline constexpr std::size_t kLastMessageLimitBytes = 262'144;
// A verdict longer than this is stored without its last message.
inline constexpr std::size_t kVerdictLimitBytes = 524'288;
// The launch command is typed into a terminal.
inline constexpr std::size_t kLaunchCommandLimitBytes = 1000;
inline constexpr std::int64_t kStartConfirmationMs = 60'000;
inline constexpr std::int64_t kMaxWaitMs = 60'000;
inline constexpr std::int64_t kDefaultWaitMs = 30'000;
// Lines of terminal history a poll reads.
inline constexpr std::size_t kTailLines = 60;
// The longest /bin/ps answer taken as a start time.
inline constexpr std::size_t kBirthOutputLimitBytes = 128;

// The running chat turn, when it is stored durably.
struct DurableTurn {
  vorlith_persistence::session_db::RowId session_id{};
  vorlith_persistence::session_db::RowId turn_id{};
};

// Failure answer of both tools.
ToolResult error_result(std::string call_id, std::string message);

// The text between single quotes, each single quote written as '\''.
std::string shell_quote(std::string_view text);

// The launcher's text, exactly; no trailing newline.
std::string render_launch_script(std::string_view cwd, const std::optional<std::string>& model,
                                 std::string_view sandbox, const std::filesystem::path& spec_path,
                                 const std::filesystem::path& last_message_path,
                                 const std::filesystem::path& exit_receipt_path, std::string_view receipt_nonce);

// `name` inside "orchestrator" inside the process data root, made with its
// parents; its mode is then set to 0700 (a failure of that step ignored).
std::expected<std::filesystem::path, std::string> orchestrator_dir(std::string_view name);

// Creates `path` exclusively (0600) and writes `text` whole.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view text);

// The name with the text after its last dot replaced by `extension`
// ("T.exit.json" with "started.json" gives "T.exit.started.json").
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

// Where a worker's files live.
struct WorkerPaths {
  std::filesystem::path last_message;   // out/{tile}.md
  std::filesystem::path exit_receipt;   // out/{tile}.exit.json
  std::filesystem::path exit_temporary; // out/{tile}.exit.json.tmp
  std::filesystem::path start_receipt;  // out/{tile}.exit.started.json
  std::filesystem::path start_temporary;  // out/{tile}.exit.started.tmp
};
// The out/ directory is made on the way.
std::expected<WorkerPaths, std::string> output_paths(std::string_view tile_id);

// The dispatch_codex tool. `turn` is the durable parent turn, when the
// chat has one.
ToolResult dispatch_codex(const vorlith_providers::ToolCall& call,
                          const std::optional<vorlith_persistence::session_db::SessionDb>& db,
                          const std::optional<DurableTurn>& turn);

// --------------------------------------------------------------- receipts

// An evidence file: absent, or its text, or the failure.
using Evidence = std::expected<std::optional<std::string>, std::string>;
// Opened without following a link or blocking; must be a regular file of
// at most `limit` bytes and UTF-8.
Evidence read_evidence(const std::filesystem::path& path, std::size_t limit);
Evidence read_exit_receipt(const std::filesystem::path& exit_receipt_path);

// The start time /bin/ps gives a live process (LC_ALL=C, TZ=UTC), trimmed;
// absent when no such process exists.
std::expected<std::optional<std::string>, std::string> process_birth(std::int64_t pid);

bool is_execution_state_unknown(const nlohmann::json& value);

// The verdict of a worker whose start or supervisor evidence is lost.
nlohmann::json interrupted_result(std::string_view tile_id, std::string_view receipt_nonce, std::string_view reason);

// The pending, ended or interrupted object the receipts show.
std::expected<nlohmann::json, std::string> read_receipts(std::string_view tile_id, std::string_view receipt_nonce,
                                                         const WorkerPaths& paths,
                                                         const std::vector<std::string>& tail,
                                                         const std::optional<std::string>& tail_error);

// Evaluates one dispatched worker once: a verdict's compact JSON text or a
// failure message. Stores a final verdict and answers the stored text.
// `now_ms` stands in for the wall clock the task's idle time is measured by.
std::expected<std::string, std::string> await_start(const vorlith_persistence::session_db::SessionDb& db,
                                                    const vorlith_persistence::session_db::WorkerTaskRecord& task,
                                                    const std::vector<std::string>& tail,
                                                    const std::optional<std::string>& tail_error,
                                                    std::optional<std::int64_t> now_ms = std::nullopt);

// Before a worker continuation is claimed after a restart: each prepared
// or dispatched worker (the oldest 256) that was dispatched has its
// receipts judged once, so a worker that ended while nobody watched is
// recorded. A worker whose evidence cannot be read is logged as a warning
// and skipped; only a failure to list the workers is returned.
std::expected<void, std::string> recover_worker_evidence(const vorlith_persistence::session_db::SessionDb& db,
                                                         std::optional<std::int64_t> now_ms = std::nullopt);

// Drops the tile's record of delivered terminal-action targets.
void forget_delivery_baseline(std::string_view tile_id);

// The collect_worker tool: blocks this thread until the worker has ended,
// its terminal cannot be read, or wait_ms has passed.
ToolResult collect_worker(const vorlith_providers::ToolCall& call,
                          const std::optional<vorlith_persistence::session_db::SessionDb>& db,
                          const std::atomic<bool>* cancel);

}  // namespace vorlith_agent::tools::builtin::worker
