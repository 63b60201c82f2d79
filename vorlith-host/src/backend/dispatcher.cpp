// The worker-run backend commands: the dispatcher's frame and the commands
// built so far. Each command reads its arguments, calls its component and
// encodes the result; names without a command answer that they are not
// implemented.
#include <algorithm>
#include <string_view>

#include "backend/params.hpp"
#include "backend/worker.hpp"
#include "vorlith_agent/backend/chat_commands.hpp"
#include "vorlith_agent/backend/project_approvals.hpp"
#include "vorlith_host/runtime.hpp"
#ifdef VORLITH_TEST_SEAMS
#include <stdexcept>

#include "host/router_state.hpp"
#endif

namespace vorlith_host::router {
namespace {

namespace backend = vorlith_agent::backend;
using boost::asio::awaitable;

[[maybe_unused]] backend::ChatEventSink chat_events(const SharedOutput& output) {
  return [output](std::string_view name, std::string_view run_id, std::string payload) {
    runtime::emit_chat_event(*output, name, run_id, std::move(payload));
  };
}

awaitable<BackendOutcome> steer_chat(BackendContext& ctx) {
  auto args = read_backend_args<backend::SteerChatArgs>(ctx.args);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto receipt = backend::steer_running_chat(*args);
  if (!receipt) co_return std::unexpected(std::move(receipt.error()));
  BackendOutcome outcome = nlohmann::json::object();
  auto& value = *outcome;
  value["accepted"] = receipt->accepted;
  value["runId"] = receipt->run_id;
  value["seq"] = receipt->seq;
  value["sessionId"] = receipt->session_id;
  value["turnId"] = receipt->turn_id;
  co_return outcome;
}

#ifdef VORLITH_TEST_SEAMS
// Waits at the router's test latch as blocking work, until the latch opens
// or the command is cancelled, so tests can hold workers.
awaitable<BackendOutcome> test_hold(BackendContext& ctx) {
  std::function<bool()> hold = [latch = ctx.test_latch, cancel = ctx.cancel] {
    std::unique_lock lock(latch->mutex);
    ++latch->entered;
    latch->cv.notify_all();
    while (!latch->open && !cancel->load(std::memory_order_acquire))
      latch->cv.wait_for(lock, std::chrono::milliseconds(5));
    return latch->open;
  };
  bool released = co_await ctx.tasks->run(std::move(hold));
  BackendOutcome outcome = nlohmann::json::object();
  (*outcome)["released"] = released;
  co_return outcome;
}

awaitable<BackendOutcome> test_throw(BackendContext&) {
  throw std::runtime_error("test backend command failure");
  co_return nullptr;
}

// Calls the project-approval callback of a chat run `count` times at once
// (the chat slot holds this command as it holds a chat) and answers how many
// calls were approved.
awaitable<BackendOutcome> test_project_approval(BackendContext& ctx) {
  const auto& args = ctx.args;
  auto approval = backend::make_project_approval(
      args.value("runId", ""), ctx.cancel,
      backend::chat_action_emitter(chat_events(ctx.events), args.value("runId", "")),
      args.value("generation", std::uint64_t{0}));
  const auto request = args.value("request", nlohmann::json::object());
  const unsigned count = std::clamp(args.value("count", 1u), 1u, 32u);
  std::function<unsigned()> calls = [approval, request, count] {
    std::atomic<unsigned> yes{0};
    std::vector<vorlith_platform::ThreadHandle> callers;
    for (unsigned i = 0; i < count; ++i)
      if (auto t = vorlith_platform::spawn_named_thread("test-approval", [&] { yes += approval(request) ? 1 : 0; }))
        callers.push_back(std::move(*t));
    for (auto& t : callers) t.join();
    return yes.load();
  };
  unsigned approved = co_await ctx.tasks->run(std::move(calls));
  BackendOutcome outcome = nlohmann::json::object();
  (*outcome)["approved"] = approved;
  co_return outcome;
}
#endif

using Command = awaitable<BackendOutcome> (*)(BackendContext&);

struct CommandRow {
  std::string_view name;
  Command run;
};

constexpr CommandRow kCommands[] = {
    {"steer_chat", &steer_chat},
#ifdef VORLITH_TEST_SEAMS
    {"test_hold", &test_hold},
    {"test_throw", &test_throw},
    {"test_project_approval", &test_project_approval},
#endif
};

// The text of the configuration's API key, when the arguments carry one,
// so that no failure echoes it.
std::optional<std::string> api_key_of(const nlohmann::json& args) {
  const nlohmann::json* value = &args;
  if (args.is_object() && args.size() == 1 && args.contains("args")) value = &args["args"];
  if (!value->is_object()) return std::nullopt;
  auto config = value->find("config");
  if (config == value->end() || !config->is_object()) return std::nullopt;
  auto key = config->find("api_key");
  if (key == config->end() || !key->is_string() || key->get_ref<const std::string&>().empty()) return std::nullopt;
  return key->get<std::string>();
}

void redact(std::string& text, const std::string& secret) {
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
    text.replace(at, secret.size(), "[redacted]");
}

}  // namespace

awaitable<BackendOutcome> dispatch_backend_command(BackendContext& ctx) {
  if (ctx.cancelled()) co_return std::unexpected(std::string("backend operation cancelled"));
  auto row = std::find_if(std::begin(kCommands), std::end(kCommands),
                          [&](const CommandRow& r) { return r.name == ctx.command; });
  if (row == std::end(kCommands)) co_return std::unexpected(not_implemented_text(ctx.command));
  auto secret = api_key_of(ctx.args);
  auto outcome = co_await row->run(ctx);
  if (!outcome && secret) redact(outcome.error(), *secret);
  co_return outcome;
}

}  // namespace vorlith_host::router
