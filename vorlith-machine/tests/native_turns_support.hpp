/*
 * Joins a journal database holding one dispatch to a scripted app-server, so a test can run a step
 * of the runtime and compare what the journal and the server saw. The free functions build JSON
 * pieces, model() assembles them into a script, and serve() starts a fake on it and connects the
 * controller. Helpers that use the controller need serve() to have run first. Results come back as
 * short strings, read from the database or made from a call's outcome. For crashes,
 * run_crash_child() passes the database and the fake to a child process through environment
 * variables.
 */
#pragma once
// The fixture of the tests that drive a dispatch's native turns: the
// machine journal's session database with thread "th-d0" running turn "tu"
// of dispatch "d0", an initialized controller of the scripted fake
// app-server, and the builders of the fake's thread model.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "asio_thread.hpp"
#include "machine_support.hpp"
#include "vorlith_codex/app_server/controller.hpp"
#include "vorlith_codex/app_server/unix.hpp"
#include "vorlith_core/json.hpp"
#include "vorlith_machine/machine_connections.hpp"
#include "vorlith_machine/machine_descendants.hpp"
#include "vorlith_machine/machine_interactions.hpp"
#include "vorlith_machine/machine_runtime/descendants.hpp"
#include "vorlith_machine/machine_runtime/idle_cleanup.hpp"
#include "platform/process.hpp"
#include "vorlith_testkit/fake_app_server.hpp"

// POSIX leaves the declaration of environ to the program. It stands outside the namespace because
// the C library defines it as a global.
extern char** environ;

namespace native_turns_test {

using namespace machine_test;
using namespace vorlith_machine::machine_runtime;
using nlohmann::json;
using vorlith_codex::app_server::CodexController;
using vorlith_codex::app_server::TurnSnapshot;
using vorlith_codex::app_server::TurnStatus;
using vorlith_codex::controller::CodexTaskIdentity;
namespace ds = vorlith_machine::machine_runtime::descendants;
using Rows = std::vector<std::string>;

// Where a crash child finds the project directory.
inline constexpr const char* kCrashProject = "VORLITH_TEST_CRASH_PROJECT";
// The server connection the crashed generation recorded.
inline const vorlith_machine::machine_attempts::MachineConnection kConnection{
    "machine-connection-1", std::string(kGeneration), 4242, "start-77", 4242};

// What a crash test's child is told through its environment.
inline constexpr const char* kCrashDb = "VORLITH_TEST_CRASH_DB";
inline constexpr const char* kCrashSocket = "VORLITH_TEST_CRASH_SOCKET";
inline constexpr const char* kCrashPid = "VORLITH_TEST_CRASH_PID";
inline constexpr const char* kCrashRun = "VORLITH_TEST_CRASH_RUN";

// The child's side: the parent's database and an initialized controller of
// the parent's fake (throws when either cannot be had).
struct CrashChild {
  // The variables must be set: getenv returns null for a missing one, and atoi may not be given
  // null. The server's requests are taken over before initialize.
  CrashChild() {
    auto opened = vorlith_persistence::session_db::SessionDb::open(std::getenv(kCrashDb));
    if (!opened) throw std::runtime_error(opened.error().display());
    db.emplace(std::move(*opened));
    auto connection =
        asio.run(vorlith_codex::app_server::connect_unix(std::getenv(kCrashSocket), std::atoi(std::getenv(kCrashPid))));
    if (!connection) throw std::runtime_error(connection.error());
    auto taken = vorlith_codex::app_server::take_server_requests(std::move(*connection));
    if (!taken) throw std::runtime_error(taken.error().display());
    controller.emplace(std::move(*taken));
    if (auto ok = asio.run(controller->initialize()); !ok) throw std::runtime_error(ok.error().display());
  }
  // Declared first and so destroyed last; the controller and the database go away while the asio
  // thread still exists.
  vorlith_codex_test::AsioThread asio;
  std::optional<vorlith_persistence::session_db::SessionDb> db;
  std::optional<CodexController> controller;
};

// Used both for the method column and for the fingerprint in interaction(), so the two cannot
// drift apart.
inline constexpr std::string_view kCommandApproval = "item/commandExecution/requestApproval";

// A rule answering `method` with `reply`, then doing `then`.
inline json on(std::string method, json reply, json then = json::array()) {
  return {{"on", std::move(method)}, {"reply", std::move(reply)}, {"then", std::move(then)}};
}
// The message is what a failed call gives back as its error text, so tests compare with it
// directly. The code lies in the range JSON-RPC leaves to the server.
inline json rpc_error(std::string message) { return {{"error", {{"code", -32000}, {"message", std::move(message)}}}}; }

inline json turn(std::string id, std::string status, json items = json::array()) {
  return {{"id", std::move(id)}, {"status", std::move(status)}, {"items", std::move(items)}};
}
inline json agent(std::string id, std::string text) {
  return {{"type", "agentMessage"}, {"id", std::move(id)}, {"text", std::move(text)}};
}
// `client_id` is what makes the item a receipt: equal to the attempt's client message id, it shows
// that the server took that input.
inline json user(std::string id, std::string client_id, std::string text) {
  return {{"type", "userMessage"},
          {"id", std::move(id)},
          {"clientId", std::move(client_id)},
          {"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})}};
}
inline json command(std::string id) {
  return {{"type", "commandExecution"}, {"id", std::move(id)}, {"command", "make"}};
}

// The sandbox a dispatch's thread acknowledges: writes in `roots` only.
inline json write_sandbox(const std::vector<std::string>& roots) {
  // The roots are copied as given, so a test widens the sandbox by adding one to the list.
  return {{"type", "workspaceWrite"},
          {"networkAccess", false},
          {"excludeSlashTmp", true},
          {"excludeTmpdirEnvVar", true},
          {"writableRoots", roots}};
}
// A thread/start or thread/resume result.
inline json thread_ack(const std::string& id, const std::string& cwd, json sandbox) {
  // The thread in the reply has no turns even when the model's thread has some; a test that needs
  // a history puts it in the model.
  return {{"thread", {{"id", id}, {"cwd", cwd}, {"turns", json::array()}}},
          {"model", "m"},
          {"modelProvider", "p"},
          {"approvalPolicy", "on-request"},
          {"sandbox", std::move(sandbox)},
          {"activePermissionProfile", {{"id", "vorlith-branch"}}}};
}

// A thread of the model in the dispatch's worktree.
inline json thread(std::string id, json turns, std::optional<std::string> parent = std::nullopt,
                   std::string cwd = "/wt/f0") {
  json t{{"id", std::move(id)}, {"cwd", std::move(cwd)}, {"turns", std::move(turns)}};
  // The key is left out for a thread without a parent, rather than set to null.
  if (parent) t["parentThreadId"] = *parent;
  return t;
}

// Appends the model as the last entry after the rules, whose order is kept. `mutate` lists changes
// to the threads that take effect while the script runs.
inline json model(json threads, json rules = json::array(), json mutate = json::array()) {
  rules.push_back({{"model", {{"threads", std::move(threads)}, {"mutate", std::move(mutate)}}}});
  return rules;
}

// Owns the fake server and its controller for one test. The helpers fall into three groups: those
// that feed notifications straight into the journal, those that run a runtime step through the
// controller, and those that read rows back as text.
class NativeTurns : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    // Thread "th-d0", turn "tu", running.
    start_turn();
    // The ids must be the ones root() returns, since cleanup, subscribe and stop pass that pair as
    // the task to work on.
    run("INSERT INTO machine_turns(dispatch_id,thread_id,turn_id,created_at) "
        "VALUES('d0','th-d0','tu',3000)");
  }

  // An initialized controller of a new fake following `script`, its
  // scratch directory bound to `scratch` when one is given.
  CodexController& serve(const json& script, const std::optional<std::string>& scratch = std::nullopt) {
    // The old controller goes before the fake it is connected to. A test may call serve() several
    // times, but a reference from an earlier call is dead after this line.
    controller.reset();
    fake.reset();
    fake.emplace(script);
    auto connection = asio.run(vorlith_codex::app_server::connect_unix(fake->socket_path(), fake->pid()));
    if (!connection) throw std::runtime_error(connection.error());
    auto taken = vorlith_codex::app_server::take_server_requests(std::move(*connection));
    if (!taken) throw std::runtime_error(taken.error().display());
    controller.emplace(std::move(*taken));
    // Bound before initialize and before any thread is requested, so the controller knows the
    // directory when it checks a thread's sandbox.
    if (scratch) {
      if (auto bound = vorlith_codex::app_server::bind_server_scratch(*controller, *scratch); !bound)
        throw std::runtime_error(bound.error().display());
    }
    auto initialized = asio.run(controller->initialize());
    if (!initialized) throw std::runtime_error(initialized.error().display());
    return *controller;
  }

  // The methods the fake was sent after initialize.
  Rows methods() {
    // Requiring an id keeps requests and drops notifications; requiring a method drops the
    // client's answers to the server's own requests. An idle client therefore gives an empty list.
    Rows out;
    for (const auto& text : fake->received_texts())
      if (text.contains("method") && text.contains("id") && text["method"] != "initialize")
        out.push_back(text["method"]);
    return out;
  }
  std::size_t count(const Rows& all, std::string_view method) {
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), method));
  }

  // Hands a thread/started notification to the journal directly, as if a server had sent it; the
  // fake is not involved. A different `cwd` or dispatch can be given to test what is refused.
  std::string spawn(const std::string& child, const std::string& parent, const std::string& dispatch_id = "d0",
                    const std::string& cwd = "/wt/f0") {
    const json params{{"thread", {{"id", child}, {"cwd", cwd}, {"parentThreadId", parent}}}};
    return outcome(vorlith_machine::machine_descendants::record_native_descendants(*db, dispatch_id, kGeneration,
                                                                                   "thread/started", params));
  }
  std::string start(const std::string& child, const std::string& turn_id, const std::string& dispatch_id = "d0") {
    const json params{{"threadId", child}, {"turn", {{"id", turn_id}, {"status", "inProgress"}}}};
    return outcome(vorlith_machine::machine_descendants::record_native_descendants(*db, dispatch_id, kGeneration,
                                                                                   "turn/started", params));
  }
  // Always reports for "d0", while spawn and start take the dispatch as an argument.
  std::string complete(const std::string& child, const std::string& turn_id, const std::string& status = "completed") {
    const json params{{"threadId", child}, {"turn", {{"id", turn_id}, {"status", status}}}};
    return outcome(vorlith_machine::machine_descendants::record_native_descendants(*db, "d0", kGeneration,
                                                                                   "turn/completed", params));
  }
  // thread/turn status stopped, deepest first.
  Rows descendant_rows(const std::string& dispatch_id = "d0") {
    // Sorted by thread id and then turn id, so the ids a test picks decide the order. A row reads
    // like "th-c/tu-c tu completed 1", where "tu" is the root turn.
    return rows(*db,
                "SELECT t.thread_id||'/'||t.turn_id||' '||t.root_turn_id||' "
                "'||t.status||' '||t.processes_stopped "
                "FROM machine_native_turns t WHERE t.dispatch_id='" +
                    dispatch_id + "' ORDER BY t.thread_id,t.turn_id");
  }
  Rows history() {
    // Ordered by seq, the order in which the events were journalled, which lets a test check the
    // sequence as well as the texts.
    return rows(*db,
                "SELECT json_extract(payload_json,'$.details.message_id')||' "
                "'||json_extract(payload_json,"
                "'$.details.text') FROM supervisor_events WHERE "
                "kind='machine_history_message' ORDER BY seq");
  }
  Rows responses() {
    return rows(*db,
                "SELECT json_extract(payload_json,'$.details.text') FROM "
                "supervisor_events WHERE "
                "kind='machine_response' ORDER BY seq");
  }
  std::string stop_state() {
    // The first figure belongs to the attempt, the second to its turn. The join needs a
    // machine_turns row, and without one at(0) throws.
    return rows(*db,
                "SELECT a.processes_stopped||' '||t.processes_stopped||' "
                "'||coalesce(t.status,'-') FROM "
                "machine_attempts a JOIN machine_turns t ON "
                "t.dispatch_id=a.dispatch_id WHERE "
                "a.dispatch_id='d0'")
        .at(0);
  }
  void interaction(const std::string& id, const std::string& thread_id, const std::string& turn_id, int request_id,
                   const std::string& state) {
    // The same `params` go into the row and into the fingerprint below, so the stored hash matches
    // the stored text.
    const json params{{"threadId", thread_id}, {"turnId", turn_id}, {"itemId", "it-" + id}, {"command", "make"}};
    run("INSERT INTO "
        "machine_interactions(id,dispatch_id,host_generation,thread_id,turn_id,"
        "request_id_json,method,"
        "params_json,request_sha256,state,contains_secret,answer_nonce,created_"
        "at,updated_at) "
        "VALUES(?1,'d0',?2,?3,?4,?5,?6,?7,?8,?9,1,'n',5000,5000)",
        id, kGeneration, thread_id, turn_id, std::to_string(request_id), kCommandApproval,
        vorlith_core::json::dump_compact(params),
        vorlith_machine::machine_interactions::interaction_fingerprint(kCommandApproval, params), state);
    // The row is marked as containing a secret, so an answer is placed in the vault under the same
    // id. The lock is a temporary and is held until the end of this statement.
    db->answer_vault()->lock()->emplace(id, json("secret"));
  }
  std::string interaction_state(const std::string& id) {
    return rows(*db, "SELECT state FROM machine_interactions WHERE id='" + id + "'").at(0);
  }

  // state receipt of a control.
  std::string control_row(const std::string& id) {
    return rows(*db, "SELECT state||' '||COALESCE(receipt_json,'-') FROM machine_controls WHERE id='" + id + "'").at(0);
  }
  // status|lease_owner|lease_until set|dispatched|available now|error_text
  std::string job(const std::string& id) {
    // The conditions come out as 0 or 1. The fifth field is 1 when available_at is above 1000, and
    // 0 at 1000 or below.
    return rows(
               *db,
               "SELECT status||'|'||COALESCE(lease_owner,'-')||'|'||(lease_until IS NOT "
               "NULL)||'|'||(dispatch_started_at "
               "IS NOT NULL)||'|'||(available_at>1000)||'|'||COALESCE(error_text,'-') FROM supervisor_jobs WHERE id='" +
                   id + "'")
        .at(0);
  }
  // phase|turn_id|turn_status|processes_stopped|error_text
  std::string attempt() {
    // An attempt that lost its host before a turn was known reads "uncertain|-|-|0|" followed by
    // its error text.
    return rows(
               *db,
               "SELECT phase||'|'||COALESCE(turn_id,'-')||'|'||COALESCE(turn_status,'-')||'|'||processes_stopped||'|'||"
               "COALESCE(error_text,'-') FROM machine_attempts WHERE dispatch_id='d0'")
        .at(0);
  }
  Rows events(std::string_view kind) {
    // Each entry is the JSON text of the event's details, so an event without any gives "{}". The
    // kind is pasted into the SQL and must not contain a quote.
    return rows(*db, "SELECT json_extract(payload_json,'$.details') FROM supervisor_events WHERE kind='" +
                         std::string(kind) + "' ORDER BY seq");
  }
  // The params of every request of `method` the fake received.
  std::vector<json> sent(std::string_view method) {
    // Unlike methods(), this does not ask for an id, so notifications of that method are included.
    // Each match must have "params", because operator[] on a const json needs the key to exist.
    std::vector<json> out;
    for (const auto& text : fake->received_texts())
      if (text.contains("method") && text["method"] == method) out.push_back(text["params"]);
    return out;
  }

  CodexTaskIdentity root() { return {"th-d0", "tu"}; }

  // `expected` is passed on as it is. A status other than completed or interrupted comes back as
  // "other", and a failure as its own text.
  std::string cleanup(std::optional<TurnStatus> expected) {
    auto done = asio.run(cleanup_idle(*db, std::string(kGeneration), "d0", *controller, root(), expected));
    if (!done) return done.error();
    return done == TurnStatus::Completed ? "completed" : done == TurnStatus::Interrupted ? "interrupted" : "other";
  }
  // Both the dispatch and the root task can be replaced, so a test can inspect a pair that does
  // not belong together.
  std::string track(const std::string& dispatch_id = "d0", CodexTaskIdentity task = {"th-d0", "tu"}) {
    auto done = asio.run(ds::inspect_descendants(*db, std::string(kGeneration), dispatch_id, *controller, task));
    return done ? "ok" : done.error();
  }
  std::string subscribe() {
    auto done = asio.run(ds::subscribe_descendants(*db, std::string(kGeneration), "d0", *controller, root()));
    return done ? "ok" : done.error();
  }
  std::string stop(bool interrupt_running) {
    auto done =
        asio.run(ds::stop_descendants(*db, std::string(kGeneration), "d0", *controller, root(), interrupt_running));
    return done ? "ok" : done.error();
  }

  // Runs `child_test` of this program as a child over this database and
  // fake, doing `what` and ending at `seam`; the child's exit status.
  int run_crash_child(const std::string& child_test, const std::string& what, const std::string& seam) {
    std::vector<std::string> env;
    // The whole environment is copied and then extended, because spec.env is the list the child is
    // given.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
    env.push_back(std::string(kCrashDb) + "=" + path().string());
    env.push_back(std::string(kCrashSocket) + "=" + fake->socket_path());
    env.push_back(std::string(kCrashPid) + "=" + std::to_string(fake->pid()));
    env.push_back(std::string(kCrashRun) + "=" + what);
    env.push_back("VORLITH_TEST_MACHINE_EXIT_AT=" + seam);
    vorlith_platform::ProcessSpec spec;
    // The link leads to the running test binary itself, whatever the working directory or argv[0]
    // is, so parent and child run the same code.
    spec.program = std::filesystem::read_symlink("/proc/self/exe").string();
    // The filter picks the one child test, and the second flag is needed because its name starts
    // with DISABLED_.
    spec.argv = {spec.program, "--gtest_filter=" + child_test, "--gtest_also_run_disabled_tests"};
    spec.env = std::move(env);
    // Output is inherited, so a failure reported inside the child appears in the parent's log.
    auto child = vorlith_platform::spawn_process(
        spec, {vorlith_platform::Stdio::Null, vorlith_platform::Stdio::Inherit, vorlith_platform::Stdio::Inherit});
    if (!child) throw std::runtime_error(child.error().message());
    auto status = child->wait_until(std::chrono::steady_clock::now() + std::chrono::minutes(2));
    // A process exit status lies between 0 and 255, so -1000 stands for no status at all and
    // cannot equal a seam's status.
    return status.value_or(-1000);
  }

  // Members are destroyed in reverse order: the controller first, then the fake it talks to, and
  // last the asio thread that ran their calls.
  vorlith_codex_test::AsioThread asio;
  std::optional<vorlith_testkit::FakeAppServer> fake;
  std::optional<CodexController> controller;
};

}  // namespace native_turns_test
