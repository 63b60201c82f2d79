#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/io.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "vorlith_agent/delivery/delivery_baselines.hpp"
#include "vorlith_agent/tools/builtin/worker/worker.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_terminal/capture.hpp"
#include "tools/builtin/arguments.hpp"

extern char** environ;

namespace vorlith_agent::tools::builtin::worker {
namespace {

namespace sdb = vorlith_persistence::session_db;
using nlohmann::json;

constexpr std::string_view kRecovery =
    "Inspect the original terminal and files; do not blindly redispatch or claim the worker stopped";
constexpr std::string_view kSupervisorGone = "Worker supervisor disappeared without an exit receipt";
constexpr std::string_view kStartUnconfirmed = "Worker start was not confirmed within 60 seconds";
constexpr std::size_t kMaxTileIdBytes = 128;
constexpr std::size_t kMaxBirthBytes = 80;
constexpr auto kPollSlice = std::chrono::milliseconds(100);

std::string os_text(int error) { return vorlith_platform::describe_os_error(std::error_code(error, std::system_category())); }

json evidence(std::string_view kind, std::string_view nonce) { return json{{"kind", kind}, {"receipt_nonce", nonce}}; }

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json pending_result(std::string_view tile_id, const std::vector<std::string>& tail,
                    const std::optional<std::string>& tail_error) {
  return json{{"tile_id", tile_id},
              {"done", false},
              {"tail", tail},
              {"tail_error", optional_text(tail_error)},
              {"completion_scope", "worker_turn_pending"},
              {"task_postcondition", "unverified"}};
}

// An integer member as a signed 64-bit value; none for anything else.
std::optional<std::int64_t> integer_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

const std::string* string_member(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A receipt is one object holding exactly the keys it names: missing keys
// or values of the wrong type make it unreadable, anything else it holds
// makes it foreign.
enum class ReceiptCheck { Valid, Unreadable, Mismatch };

bool holds_only(const json& object, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : object.items()) {
    (void)value;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
  }
  return true;
}

struct StartReceipt {
  std::int64_t pid = 0;
  std::string birth;
};

std::expected<StartReceipt, ReceiptCheck> parse_start(std::string_view text, std::string_view nonce) {
  auto value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(ReceiptCheck::Unreadable);
  auto version = integer_member(value, "schema_version");
  const auto* given_nonce = string_member(value, "nonce");
  auto pid = integer_member(value, "pid");
  const auto* birth = string_member(value, "birth");
  if (!version || !given_nonce || !pid || !birth) return std::unexpected(ReceiptCheck::Unreadable);
  if (!holds_only(value, {"schema_version", "nonce", "pid", "birth"}) || *version != 1 || *given_nonce != nonce ||
      *pid < 2 || *pid > std::numeric_limits<pid_t>::max() || birth->size() > kMaxBirthBytes ||
      vorlith_core::utf8::trim_white_space(*birth).empty())
    return std::unexpected(ReceiptCheck::Mismatch);
  return StartReceipt{*pid, *birth};
}

std::expected<int, ReceiptCheck> parse_exit(std::string_view text, std::string_view nonce) {
  auto value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(ReceiptCheck::Unreadable);
  auto version = integer_member(value, "schema_version");
  const auto* given_nonce = string_member(value, "nonce");
  auto code = integer_member(value, "exit_code");
  if (!version || !given_nonce || !code) return std::unexpected(ReceiptCheck::Unreadable);
  if (!holds_only(value, {"schema_version", "nonce", "exit_code"}) || *version != 1 || *given_nonce != nonce ||
      *code < 0 || *code > 255)
    return std::unexpected(ReceiptCheck::Mismatch);
  return static_cast<int>(*code);
}

// This process's environment with LC_ALL=C and TZ=UTC in place of its own.
std::vector<std::string> ps_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    if (item.starts_with("LC_ALL=") || item.starts_with("TZ=")) continue;
    env.emplace_back(item);
  }
  env.emplace_back("LC_ALL=C");
  env.emplace_back("TZ=UTC");
  return env;
}

bool ends_the_wait(const json& snapshot) {
  auto done = snapshot.find("done");
  if (done != snapshot.end() && *done == true) return true;
  auto tail_error = snapshot.find("tail_error");
  return tail_error != snapshot.end() && !tail_error->is_null();
}

bool valid_tile_id(std::string_view id) {
  if (id.size() > kMaxTileIdBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// One evaluation: a verdict's JSON text, or a failure message.
std::expected<std::string, std::string> snapshot(const json& input, const std::optional<sdb::SessionDb>& db) {
  const auto* tile = arguments::text(input, "tile_id");
  if (tile == nullptr || tile->empty()) return std::unexpected(std::string("Missing required argument: tile_id"));
  if (!valid_tile_id(*tile)) return std::unexpected(fmt::format("Invalid worker tile id: {}", *tile));
  if (!db) return std::unexpected(std::string("Worker has no durable task database; completion cannot be verified"));
  auto task = sdb::get_worker_task(*db, *tile);
  if (!task) return std::unexpected(task.error().display());
  if (!*task) return std::unexpected(std::string("Worker has no persisted assignment; old output cannot prove completion"));
  const auto& row = **task;
  if (row.status == "cancelled")
    return std::unexpected(std::string("Worker task was cancelled; late output cannot complete it"));
  if (row.result_json) {
    auto stored = json::parse(*row.result_json, nullptr, false);
    bool reevaluate = false;
    if (!stored.is_discarded() && is_execution_state_unknown(stored)) {
      // A late exit receipt may settle a worker judged interrupted.
      if (auto paths = output_paths(row.tile_id)) {
        auto exit = read_exit_receipt(paths->exit_receipt);
        reevaluate = exit && exit->has_value();
      }
    }
    if (!reevaluate) return *row.result_json;
  }
  if (!row.dispatch_action_id) return std::unexpected(std::string("Worker was prepared but dispatch was not admitted"));
  std::vector<std::string> tail;
  std::optional<std::string> tail_error;
  // The exact session, never one whose name merely starts with the tile id.
  if (auto captured = vorlith_terminal::capture_tmux_pane("=" + row.tile_id + ":", kTailLines))
    tail = std::move(*captured);
  else tail_error = captured.error().display();
  return await_start(*db, row, tail, tail_error);
}

}  // namespace

Evidence read_evidence(const std::filesystem::path& path, std::size_t limit) {
  vorlith_platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
    return std::unexpected(fmt::format("Cannot read worker evidence: {}", os_text(error)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_text(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
    return std::unexpected(std::string("Worker evidence must be a bounded regular file"));
  std::string text;
  text.resize(limit + 1);
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_text(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) return std::unexpected(std::string("Worker evidence exceeds the size limit"));
  text.resize(filled);
  if (!vorlith_core::utf8::is_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

Evidence read_exit_receipt(const std::filesystem::path& exit_receipt_path) {
  return read_evidence(exit_receipt_path, kReceiptLimitBytes);
}

std::expected<std::optional<std::string>, std::string> process_birth(std::int64_t pid) {
  vorlith_platform::ProcessSpec launch;
  launch.program = "/bin/ps";
  launch.argv = {"ps", "-p", std::to_string(pid), "-o", "lstart="};
  launch.env = ps_environment();
  vorlith_platform::RunLimits limits;
  limits.max_stdout = kBirthOutputLimitBytes + 1;
  auto run = vorlith_platform::run_process(launch, limits);
  if (!run) return std::unexpected(vorlith_platform::describe_os_error(run.error()));
  if (!run->timed_out && run->status == 0 && !run->out_truncated && run->out.size() <= kBirthOutputLimitBytes) {
    if (!vorlith_core::utf8::is_valid(run->out)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    auto trimmed = vorlith_core::utf8::trim_white_space(run->out);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (!run->timed_out && run->status == 1 && run->out.empty()) return std::nullopt;
  return std::unexpected(std::string("Worker process identity could not be inspected"));
}

bool is_execution_state_unknown(const json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("execution_state");
  return it != value.end() && it->is_string() && *it == "unknown";
}

json interrupted_result(std::string_view tile_id, std::string_view receipt_nonce, std::string_view reason) {
  return json{{"tile_id", tile_id},
              {"done", true},
              {"failed", true},
              {"execution_state", "unknown"},
              {"completion_scope", "worker_attempt"},
              {"task_postcondition", "unverified"},
              {"error", reason},
              {"recovery", kRecovery},
              {"evidence", evidence("worker_interrupted", receipt_nonce)}};
}

std::expected<json, std::string> read_receipts(std::string_view tile_id, std::string_view receipt_nonce,
                                               const WorkerPaths& paths, const std::vector<std::string>& tail,
                                               const std::optional<std::string>& tail_error) {
  auto exit = read_exit_receipt(paths.exit_receipt);
  if (!exit) return std::unexpected(std::move(exit.error()));
  if (!*exit) {
    auto started = read_evidence(paths.start_receipt, kReceiptLimitBytes);
    if (!started) return std::unexpected(std::move(started.error()));
    if (!*started) return pending_result(tile_id, tail, tail_error);
    auto receipt = parse_start(**started, receipt_nonce);
    if (!receipt) {
      return std::unexpected(std::string(receipt.error() == ReceiptCheck::Unreadable
                                             ? "Invalid worker start receipt"
                                             : "Worker start receipt does not match its assignment"));
    }
    auto birth = process_birth(receipt->pid);
    if (!birth) return std::unexpected(std::move(birth.error()));
    if (*birth && vorlith_core::utf8::trim_white_space(**birth) == vorlith_core::utf8::trim_white_space(receipt->birth))
      return pending_result(tile_id, tail, tail_error);
    // A worker that ended between the first look and the process check has
    // its exit receipt in place by now: its trap moves it there before the
    // shell exits. Only without it is the supervisor lost.
    exit = read_exit_receipt(paths.exit_receipt);
    if (!exit) return std::unexpected(std::move(exit.error()));
    if (!*exit) return interrupted_result(tile_id, receipt_nonce, kSupervisorGone);
  }

  auto code = parse_exit(**exit, receipt_nonce);
  if (!code) {
    return std::unexpected(std::string(code.error() == ReceiptCheck::Unreadable
                                           ? "Invalid worker exit receipt"
                                           : "Worker exit receipt does not match this assignment"));
  }
  json verdict{{"tile_id", tile_id},
               {"done", true},
               {"exit_code", *code},
               {"tail_error", optional_text(tail_error)},
               {"completion_scope", "worker_turn"},
               {"task_postcondition", "unverified"},
               {"evidence", evidence("durable_worker_exit", receipt_nonce)}};
  auto message = read_evidence(paths.last_message, kLastMessageLimitBytes);
  if (!message) {
    verdict["failed"] = true;
    verdict["last_message"] = nullptr;
    verdict["result_error"] = std::move(message.error());
  } else if (!*message) {
    verdict["failed"] = true;
    verdict["last_message"] = nullptr;
    verdict["result_error"] = nullptr;
  } else {
    verdict["failed"] = *code != 0 || vorlith_core::utf8::trim_white_space(**message).empty();
    verdict["last_message"] = std::move(**message);
    verdict["result_error"] = nullptr;
  }
  return verdict;
}

std::expected<std::string, std::string> await_start(const sdb::SessionDb& db, const sdb::WorkerTaskRecord& task,
                                                    const std::vector<std::string>& tail,
                                                    const std::optional<std::string>& tail_error,
                                                    std::optional<std::int64_t> now_ms) {
  auto paths = output_paths(task.tile_id);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto verdict = read_receipts(task.tile_id, task.receipt_nonce, *paths, tail, tail_error);
  if (!verdict) return std::unexpected(std::move(verdict.error()));

  if (verdict->at("done") != true) {
    auto started = read_evidence(paths->start_receipt, kReceiptLimitBytes);
    if (!started) return std::unexpected(std::move(started.error()));
    if (!*started) {
      auto idle = sdb::worker_task_idle_ms(db, task.tile_id, now_ms);
      if (!idle) return std::unexpected(idle.error().display());
      if (*idle >= kStartConfirmationMs) *verdict = interrupted_result(task.tile_id, task.receipt_nonce, kStartUnconfirmed);
    }
  }
  (*verdict)["dispatch_action_id"] = optional_text(task.dispatch_action_id);
  (*verdict)["workspace_id"] = task.workspace_id;
  (*verdict)["source_cwd"] = task.source_cwd;
  (*verdict)["target_generation"] = optional_text(task.generation);

  if (verdict->at("done") != true) return vorlith_core::json::dump_compact(*verdict);

  std::string text = vorlith_core::json::dump_compact(*verdict);
  if (text.size() > kVerdictLimitBytes) {
    (*verdict)["last_message"] = nullptr;
    (*verdict)["failed"] = true;
    (*verdict)["result_error"] = "Encoded worker result exceeds the persistence limit";
    text = vorlith_core::json::dump_compact(*verdict);
  }
  const bool failed = verdict->value("failed", true);
  if (auto stored = sdb::record_worker_result(db, task.tile_id, task.receipt_nonce, failed, text); !stored)
    return std::unexpected(stored.error().display());
  forget_delivery_baseline(task.tile_id);
  auto reread = sdb::get_worker_task(db, task.tile_id);
  if (!reread) return std::unexpected(reread.error().display());
  if (!*reread || !(*reread)->result_json) return std::unexpected(std::string("Worker result disappeared"));
  return *(*reread)->result_json;
}

void forget_delivery_baseline(std::string_view tile_id) { delivery::task_delivery_baselines().remove(tile_id); }

ToolResult collect_worker(const vorlith_providers::ToolCall& call, const std::optional<sdb::SessionDb>& db,
                          const std::atomic<bool>* cancel) {
  const auto started = std::chrono::steady_clock::now();
  std::int64_t wait_ms = kDefaultWaitMs;
  if (const json* given = arguments::member(call.input, "wait_ms")) {
    std::optional<std::int64_t> value;
    if (given->is_number_unsigned()) {
      const auto raw = given->get<std::uint64_t>();
      if (raw <= static_cast<std::uint64_t>(kMaxWaitMs)) value = static_cast<std::int64_t>(raw);
    } else if (given->is_number_integer()) {
      value = given->get<std::int64_t>();
    }
    if (!value || *value < 0 || *value > kMaxWaitMs)
      return error_result(call.id, "wait_ms must be an integer from 0 to 60000");
    wait_ms = *value;
  }
  const auto deadline = started + std::chrono::milliseconds(wait_ms);

  for (;;) {
    if (cancel != nullptr && cancel->load(std::memory_order_acquire))
      return error_result(call.id, "Worker wait cancelled; worker completion has not been verified");
    auto text = snapshot(call.input, db);
    if (!text) return error_result(call.id, std::move(text.error()));
    auto verdict = json::parse(*text, nullptr, false);
    if (verdict.is_discarded() || !verdict.is_object()) return ToolResult{call.id, std::move(*text), false};
    const auto now = std::chrono::steady_clock::now();
    if (ends_the_wait(verdict) || now >= deadline) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
      const auto done = verdict.find("done");
      verdict["waited_ms"] = waited;
      verdict["wait_timed_out"] = !(done != verdict.end() && *done == true) && now >= deadline;
      return ToolResult{call.id, vorlith_core::json::dump_compact(verdict), false};
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kPollSlice));
  }
}

}  // namespace vorlith_agent::tools::builtin::worker
