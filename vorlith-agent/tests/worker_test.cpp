// vorlith-tests: one thread
// Headless workers end to end below the front end: dispatch_codex through
// the executor on a durable turn, a stand-in front end that binds and
// confirms the dispatch and types the launch command into a tmux session of
// the test's own, a fake "codex" on that session's PATH, and collect_worker
// judging the receipts the real launcher wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agent_db_support.hpp"
#include "testkit/private_tmux.hpp"
#include "vorlith_agent/tools/builtin/worker/worker.hpp"
#include "vorlith_agent/tools/executor.hpp"
#include "vorlith_core/hex.hpp"
#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_testkit/env.hpp"
#include "vorlith_testkit/temp_dir.hpp"
#include "vorlith_testkit/waits.hpp"

namespace vorlith_agent::tools {
// Failures show the answer's text.
inline void PrintTo(const ToolResult& result, std::ostream* os) {
  *os << (result.is_error ? "error: " : "ok: ") << result.content;
}
}  // namespace vorlith_agent::tools

namespace vorlith_agent::tools::builtin::worker {
namespace {

using nlohmann::json;
using testing::process_agent_db;
using vorlith_providers::ToolCall;
using vorlith_testkit::ScopedEnv;
using vorlith_testkit::TempDir;

constexpr std::string_view kFakeCodex = R"(#!/bin/sh
out=
while [ $# -gt 0 ]; do
  if [ "$1" = --output-last-message ]; then out=$2; fi
  shift
done
cat >/dev/null
echo $$ > "$FAKE_CODEX_DIR/pid"
while [ -e "$FAKE_CODEX_DIR/hold" ]; do sleep 0.2; done
if [ -f "$FAKE_CODEX_DIR/message" ]; then cp "$FAKE_CODEX_DIR/message" "$out"; fi
exit "${FAKE_CODEX_EXIT:-0}"
)";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

ToolResult run(std::string name, json input, const ToolContext& context = {}, std::string call_id = "call_1") {
  return execute_tool(ToolCall{std::move(call_id), std::move(name), std::move(input)}, context);
}

json answer(const ToolResult& result) {
  EXPECT_FALSE(result.is_error) << result.content;
  return json::parse(result.content, nullptr, false);
}

// The launcher as the test rebuilds it from the templates.
std::string expected_launcher(const std::string& cwd, const std::string& sandbox, const std::string& model_option,
                              const std::string& spec, const std::string& out_dir, const std::string& tile,
                              const std::string& nonce) {
  const std::string exit_receipt = out_dir + "/" + tile + ".exit.json";
  const std::string trap = "vorlith_worker_status=$?; trap - EXIT; printf '{\"schema_version\":1,\"nonce\":\"" + nonce +
                           "\",\"exit_code\":%s}\\n' \"$vorlith_worker_status\" > '" + exit_receipt +
                           ".tmp' && /bin/mv -f '" + exit_receipt + ".tmp' '" + exit_receipt +
                           "'; exit \"$vorlith_worker_status\"";
  std::string quoted_trap = "'";
  for (char c : trap) quoted_trap += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted_trap += "'";
  const std::string started = out_dir + "/" + tile + ".exit.started";
  const std::string start_writer =
      "vorlith_worker_pid=$(exec /bin/sh -c 'echo $PPID'); vorlith_worker_birth=$(LC_ALL=C TZ=UTC /bin/ps -p "
      "\"$vorlith_worker_pid\" -o lstart=); test -n \"$vorlith_worker_birth\" || exit 125; printf "
      "'{\"schema_version\":1,\"nonce\":\"" +
      nonce + "\",\"pid\":%s,\"birth\":\"%s\"}\\n' \"$vorlith_worker_pid\" \"$vorlith_worker_birth\" > '" + started +
      ".tmp' && /bin/mv -f '" + started + ".tmp' '" + started + ".json' || exit 125;";
  return "( umask 077; trap " + quoted_trap + " EXIT; trap 'exit 130' INT; trap 'exit 143' TERM; " + start_writer +
         " codex exec --sandbox " + sandbox + " -c approval_policy=never --skip-git-repo-check -C '" + cwd + "'" +
         model_option + " --color never --output-last-message '" + out_dir + "/" + tile + ".md' - < '" + spec +
         "'; vorlith_worker_status=$?; exit \"$vorlith_worker_status\" )";
}

class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vorlith_persistence::profile::set_process_data_root(root.path().string()));
  }
  void TearDown() override {
    // A held fake codex goes on its own.
    std::filesystem::remove(fake.path() / "hold");
    vorlith_persistence::profile::reset_process_data_root_for_tests();
  }

  ToolContext durable_context() {
    ToolContext context;
    context.turn_binding = process_agent_db().begin_turn();
    return context;
  }

  json dispatch(const ToolContext& context, json extra = json::object()) {
    json input{{"spec", "  Implement the thing.\n"}, {"cwd", workspace.path().string()}};
    for (auto& [key, value] : extra.items()) input[key] = value;
    return answer(run("dispatch_codex", input, context));
  }

  // The front end: binds the action, confirms it with a generation and
  // types the launch command into a tmux session named by the tile.
  void admit(const std::string& tile) const {
    const auto& db = process_agent_db().db;
    ASSERT_TRUE(vorlith_persistence::session_db::bind_worker_dispatch(db, tile, "action-" + tile));
    ASSERT_TRUE(vorlith_persistence::session_db::confirm_worker_dispatch(db, tile, "action-" + tile, "gen-1"));
  }

  // tmux gives a new session the PATH of the client that asked for it, so
  // the client runs with the fake codex's directory first.
  void launch(const json& dispatched, std::vector<std::string> env = {}) {
    write_file(bin.path() / "codex", kFakeCodex);
    ::chmod((bin.path() / "codex").c_str(), 0755);
    vorlith_platform::ProcessSpec client;
    client.program = "/usr/bin/tmux";
    client.argv = {"tmux", "-f", "/dev/null", "new-session", "-d", "-s", dispatched["tile_id"].get<std::string>(),
                   "-e", "FAKE_CODEX_DIR=" + fake.path().string()};
    for (auto& item : env) {
      client.argv.push_back("-e");
      client.argv.push_back(item);
    }
    client.argv.push_back(dispatched["launch_cmd"].get<std::string>());
    client.env = std::vector<std::string>{"TMUX_TMPDIR=" + tmux.dir(), "HOME=" + tmux.dir(),
                                          "PATH=" + bin.path().string() + ":/usr/bin:/bin"};
    auto ran = vorlith_platform::run_process(client, {.timeout = vorlith_testkit::kLongWait});
    ASSERT_TRUE(ran);
    ASSERT_EQ(ran->status, 0) << ran->err;
  }

  static json collect(const std::string& tile, std::int64_t wait_ms) {
    return answer(run("collect_worker", {{"tile_id", tile}, {"wait_ms", wait_ms}}));
  }

  // Collects until the worker has ended; a loaded machine may take a while.
  static json collect_done(const std::string& tile) {
    json verdict;
    for (int i = 0; i < 4; ++i) {
      verdict = collect(tile, 60'000);
      if (verdict["done"] == true) break;
    }
    return verdict;
  }

  std::string row(const std::string& tile, const std::string& columns) const {
    auto rows = process_agent_db().rows("SELECT " + columns + " FROM worker_tasks WHERE tile_id = '" + tile + "'");
    return rows.empty() ? std::string("(none)") : rows[0];
  }

  std::filesystem::path out(const std::string& tile, std::string_view suffix) const {
    return root.path() / "orchestrator" / "out" / (tile + std::string(suffix));
  }

  TempDir root{"vorlith-worker-root"};
  TempDir workspace{"vorlith-worker-ws"};
  TempDir bin{"vorlith-worker-bin"};
  TempDir fake{"vorlith-worker-fake"};
  testkit::PrivateTmux tmux;
  ScopedEnv tmux_tmpdir{"TMUX_TMPDIR", tmux.dir()};
  ScopedEnv outer_tmux{"TMUX", std::nullopt};
};

// ------------------------------------------------------------- dispatch

TEST(WorkerDispatchWithoutDatabase, ArgumentsComeFirstThenTheDatabase) {
  EXPECT_EQ(run("dispatch_codex", {{"spec", "  \n"}, {"cwd", "/tmp"}}),
            (ToolResult{"call_1", "Missing required argument: spec", true}));
  EXPECT_EQ(run("dispatch_codex", {{"spec", "x"}, {"cwd", 5}}),
            (ToolResult{"call_1", "Missing required argument: cwd", true}));
  EXPECT_EQ(run("dispatch_codex", {{"spec", "x"}, {"cwd", "/tmp"}, {"sandbox", "Read-Only"}}),
            (ToolResult{"call_1",
                        "Invalid sandbox Read-Only. Valid values: read-only, workspace-write, danger-full-access",
                        true}));
  EXPECT_EQ(run("dispatch_codex", {{"spec", "x"}, {"cwd", "/tmp"}, {"sandbox", 5}}),
            (ToolResult{"call_1", "Headless dispatch requires the task database to be available", true}));
  EXPECT_EQ(run("collect_worker", {{"tile_id", "t-1"}}),
            (ToolResult{"call_1", "Worker has no durable task database; completion cannot be verified", true}));
}

TEST_F(Workers, RefusalsLeaveNoFile) {
  process_agent_db();
  EXPECT_EQ(run("dispatch_codex", {{"spec", "x"}, {"cwd", workspace.path().string()}}),
            (ToolResult{"call_1", "Headless dispatch requires a durable parent turn", true}));
  const auto context = durable_context();
  EXPECT_EQ(run("dispatch_codex", {{"spec", "x"}, {"cwd", "rel"}}, context),
            (ToolResult{"call_1", "Workspace target must be absolute", true}));
  EXPECT_FALSE(std::filesystem::exists(root.path() / "orchestrator"));

  for (int i = 0; i < 8; ++i) dispatch(context);
  EXPECT_EQ(run("dispatch_codex", {{"spec", "x"}, {"cwd", workspace.path().string()}}, context).content,
            "schema: worker limit for this turn reached");
  // Eight workers, two files each; the ninth left nothing.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root.path() / "orchestrator" / "specs")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 16u);
}

TEST_F(Workers, ALaunchCommandPastTheTerminalLimitIsRefused) {
  process_agent_db();
  const auto context = durable_context();
  // launch_cmd is "/bin/sh '" + root + "/orchestrator/specs/" + 32-byte tile + ".launch.sh'": the root's
  // length plus 72.
  auto deep_root = [&](std::size_t length) {
    std::filesystem::path path = root.path() / std::to_string(length);
    while (path.native().size() + 201 < length) path /= std::string(200, 'd');
    path /= std::string(length - path.native().size() - 1, 'e');
    std::filesystem::create_directories(path);
    EXPECT_EQ(path.native().size(), length);
    return path;
  };
  const auto too_long = deep_root(929);
  ASSERT_TRUE(vorlith_persistence::profile::set_process_data_root(too_long.string()));
  EXPECT_EQ(run("dispatch_codex", {{"spec", "x"}, {"cwd", workspace.path().string()}}, context),
            (ToolResult{"call_1", "Worker launcher path exceeds the terminal input limit", true}));
  EXPECT_TRUE(std::filesystem::is_empty(too_long / "orchestrator" / "specs"));

  const auto at_limit = deep_root(928);
  ASSERT_TRUE(vorlith_persistence::profile::set_process_data_root(at_limit.string()));
  EXPECT_EQ(dispatch(context)["launch_cmd"].get<std::string>().size(), 1000u);
}

TEST_F(Workers, ASuccessPreparesTheRowAndWritesTheLauncherExactly) {
  process_agent_db();
  const auto context = durable_context();
  const auto result = dispatch(context, {{"model", "o'brien"}, {"sandbox", "read-only"}, {"label", "L"}});
  const std::string tile = result["tile_id"];
  const std::string nonce = result["receipt_nonce"];
  const std::string cwd = std::filesystem::canonical(workspace.path()).string();
  EXPECT_TRUE(tile.starts_with("tile-"));
  EXPECT_EQ(tile.size(), 32u);
  EXPECT_EQ(nonce.size(), 32u);
  const auto specs = root.path() / "orchestrator" / "specs";
  const auto launcher = specs / (tile + ".launch.sh");
  EXPECT_EQ(result, (json{{"__action", "dispatch_codex"},
                          {"__receipt_required", true},
                          {"cwd", cwd},
                          {"label", "L"},
                          {"launch_cmd", "/bin/sh '" + launcher.string() + "'"},
                          {"receipt_nonce", nonce},
                          {"sandbox", "read-only"},
                          {"tile_id", tile}}));
  EXPECT_EQ(read_file(specs / (tile + ".md")), "Implement the thing.");
  EXPECT_EQ(read_file(launcher),
            expected_launcher(cwd, "read-only", " -m 'o'\\''brien'", (specs / (tile + ".md")).string(),
                              (root.path() / "orchestrator" / "out").string(), tile, nonce));
  struct stat st {};
  ASSERT_EQ(::stat(launcher.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(row(tile, "status, receipt_nonce, source_cwd, spec_sha256"),
            "prepared|" + nonce + "|" + cwd + "|" + vorlith_core::sha256_hex("Implement the thing."));

  // Without a model the quoted directory runs straight into --color.
  const auto plain = dispatch(context);
  EXPECT_NE(read_file(specs / (plain["tile_id"].get<std::string>() + ".launch.sh")).find("-C '" + cwd + "' --color never"),
            std::string::npos);
  EXPECT_EQ(plain["sandbox"], "workspace-write");
  EXPECT_EQ(plain["label"], nullptr);
}

// Whatever state the directory is found in, it ends private or the call
// fails; one already private is left as it is.
TEST_F(Workers, OrchestratorDirectoriesEndPrivate) {
  const auto base = root.path() / "orchestrator";
  std::filesystem::create_directories(base);
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // none: absent
  };
  const Case cases[] = {{"absent", std::nullopt}, {"open", 0755}, {"closed", 0500}, {"private", 0700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = base / c.name;
    if (c.existing) {
      std::filesystem::create_directory(dir);
      ASSERT_EQ(::chmod(dir.c_str(), *c.existing), 0);
    }
    auto made = orchestrator_dir(c.name);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // A file in the directory's place is no directory, private or not.
  write_file(base / "file", "x");
  ASSERT_EQ(::chmod((base / "file").c_str(), 0700), 0);
  auto refused = orchestrator_dir("file");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to create orchestrator dir: ")) << refused.error();
}

// ------------------------------------------------------------ lifecycle

TEST_F(Workers, AWorkerThatExitsIsJudgedByItsReceiptsAndTheVerdictStays) {
  process_agent_db();
  const auto context = durable_context();
  struct Case {
    std::optional<std::string> message;
    std::string exit;
    bool failed;
  };
  for (const auto& c : {Case{"All done.\n", "0", false}, Case{"Partly.", "3", true}, Case{"  \n", "0", true},
                        Case{std::nullopt, "0", true}}) {
    std::filesystem::remove(fake.path() / "message");
    if (c.message) write_file(fake.path() / "message", *c.message);
    const auto dispatched = dispatch(context);
    const std::string tile = dispatched["tile_id"];
    admit(tile);
    launch(dispatched, {"FAKE_CODEX_EXIT=" + c.exit});
    auto verdict = collect_done(tile);
    ASSERT_EQ(verdict["done"], true) << verdict;
    EXPECT_EQ(verdict["failed"], c.failed) << verdict;
    EXPECT_EQ(verdict["exit_code"], std::stoi(c.exit));
    EXPECT_EQ(verdict["last_message"], c.message ? json(*c.message) : json(nullptr));
    EXPECT_EQ(verdict["completion_scope"], "worker_turn");
    EXPECT_EQ(verdict["evidence"], (json{{"kind", "durable_worker_exit"}, {"receipt_nonce", dispatched["receipt_nonce"]}}));
    EXPECT_EQ(verdict["dispatch_action_id"], "action-" + tile);
    EXPECT_EQ(verdict["target_generation"], "gen-1");
    EXPECT_EQ(verdict["wait_timed_out"], false);
    EXPECT_EQ(row(tile, "status"), c.failed ? "failed" : "completed");

    // The stored verdict answers again once the files are gone; the wait
    // fields are never stored.
    std::filesystem::remove_all(root.path() / "orchestrator" / "out");
    auto again = collect(tile, 0);
    EXPECT_EQ(again["wait_timed_out"], false);
    again.erase("waited_ms");
    again.erase("wait_timed_out");
    verdict.erase("waited_ms");
    verdict.erase("wait_timed_out");
    EXPECT_EQ(again, verdict);
    EXPECT_EQ(row(tile, "instr(result_json, 'waited_ms')"), "0");
  }
}

TEST_F(Workers, ALostSupervisorIsInterruptedUntilALateExitReceiptSettlesIt) {
  process_agent_db();
  const auto context = durable_context();
  const auto dispatched = dispatch(context);
  const std::string tile = dispatched["tile_id"];
  const std::string nonce = dispatched["receipt_nonce"];
  admit(tile);
  write_file(fake.path() / "hold", "");
  launch(dispatched);
  ASSERT_TRUE(vorlith_testkit::wait_until([&] { return !read_file(fake.path() / "pid").empty(); }));
  auto running = collect(tile, 0);
  EXPECT_EQ(running["done"], false) << running;
  EXPECT_EQ(running["completion_scope"], "worker_turn_pending");
  EXPECT_EQ(running["wait_timed_out"], true);

  const auto receipt = json::parse(read_file(out(tile, ".exit.started.json")));
  ASSERT_EQ(::kill(receipt["pid"].get<pid_t>(), SIGKILL), 0);
  json verdict;
  ASSERT_TRUE(vorlith_testkit::wait_until([&] {
    verdict = collect(tile, 0);
    return verdict["done"] == true;
  }));
  EXPECT_EQ(verdict["execution_state"], "unknown");
  EXPECT_EQ(verdict["error"], "Worker supervisor disappeared without an exit receipt");
  EXPECT_EQ(verdict["evidence"], (json{{"kind", "worker_interrupted"}, {"receipt_nonce", nonce}}));
  EXPECT_EQ(row(tile, "status"), "failed");

  write_file(out(tile, ".md"), "Finished late.");
  write_file(out(tile, ".exit.json"), R"({"schema_version":1,"nonce":")" + nonce + R"(","exit_code":0})" "\n");
  verdict = collect(tile, 0);
  EXPECT_EQ(verdict["failed"], false) << verdict;
  EXPECT_EQ(verdict["last_message"], "Finished late.");
  EXPECT_EQ(row(tile, "status"), "completed");
}

TEST_F(Workers, AnUnconfirmedStartIsInterruptedAfterSixtySeconds) {
  process_agent_db();
  const auto context = durable_context();
  const auto dispatched = dispatch(context);
  const std::string tile = dispatched["tile_id"];
  admit(tile);
  auto task = vorlith_persistence::session_db::get_worker_task(process_agent_db().db, tile);
  ASSERT_TRUE(task && *task);
  const auto updated = std::stoll(row(tile, "updated_at"));
  auto pending = await_start(process_agent_db().db, **task, {"line"}, std::nullopt, updated + 59'999);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(json::parse(*pending)["done"], false);
  EXPECT_EQ(json::parse(*pending)["tail"], json::array({"line"}));
  auto lapsed = await_start(process_agent_db().db, **task, {}, std::nullopt, updated + 60'000);
  ASSERT_TRUE(lapsed) << lapsed.error();
  EXPECT_EQ(json::parse(*lapsed)["error"], "Worker start was not confirmed within 60 seconds");
  EXPECT_EQ(row(tile, "status"), "failed");
}

TEST_F(Workers, AMissingSessionEndsTheWaitAtOnce) {
  process_agent_db();
  const auto context = durable_context();
  const auto dispatched = dispatch(context);
  const std::string tile = dispatched["tile_id"];
  admit(tile);
  ASSERT_TRUE(tmux.run({"-f", "/dev/null", "new-session", "-d", "-s", "other", "sleep 600"})) << tmux.last_error();
  const auto verdict = collect(tile, 60'000);
  EXPECT_EQ(verdict["done"], false);
  EXPECT_EQ(verdict["tail"], json::array());
  EXPECT_EQ(verdict["tail_error"], "tmux session not found");
  EXPECT_EQ(verdict["wait_timed_out"], false);
}

TEST_F(Workers, AnOversizedVerdictIsStoredWithoutItsMessage) {
  process_agent_db();
  const auto context = durable_context();
  for (const auto& [message, error] :
       {std::pair<std::string, std::string>{std::string(102'400, '\x01'),
                                            "Encoded worker result exceeds the persistence limit"},
        {std::string(600 * 1024, 'a'), "Worker evidence must be a bounded regular file"}}) {
    const auto dispatched = dispatch(context);
    const std::string tile = dispatched["tile_id"];
    admit(tile);
    write_file(out(tile, ".md"), message);
    write_file(out(tile, ".exit.json"),
               R"({"schema_version":1,"nonce":")" + dispatched["receipt_nonce"].get<std::string>() + R"(","exit_code":0})");
    const auto verdict = collect(tile, 0);
    EXPECT_EQ(verdict["last_message"], nullptr);
    EXPECT_EQ(verdict["failed"], true);
    EXPECT_EQ(verdict["result_error"], error);
    EXPECT_EQ(row(tile, "status"), "failed");
  }
}

// ---------------------------------------------------------------- input

TEST_F(Workers, CollectRefusesBadInput) {
  process_agent_db();
  for (const json& wait : {json(60'001), json(-1), json(1.5), json("5"), json(nullptr)}) {
    EXPECT_EQ(run("collect_worker", {{"tile_id", "t"}, {"wait_ms", wait}}),
              (ToolResult{"call_1", "wait_ms must be an integer from 0 to 60000", true}))
        << wait;
  }
  ToolContext cancelled;
  cancelled.cancel_flag = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(run("collect_worker", json::object(), cancelled),
            (ToolResult{"call_1", "Worker wait cancelled; worker completion has not been verified", true}));
  EXPECT_EQ(run("collect_worker", json::object()), (ToolResult{"call_1", "Missing required argument: tile_id", true}));
  EXPECT_EQ(run("collect_worker", {{"tile_id", "a/b"}}), (ToolResult{"call_1", "Invalid worker tile id: a/b", true}));
  const std::string long_id(129, 'a');
  EXPECT_EQ(run("collect_worker", {{"tile_id", long_id}}),
            (ToolResult{"call_1", "Invalid worker tile id: " + long_id, true}));
  EXPECT_EQ(run("collect_worker", {{"tile_id", "tile-unknown"}}),
            (ToolResult{"call_1", "Worker has no persisted assignment; old output cannot prove completion", true}));

  const auto context = durable_context();
  const std::string unbound = dispatch(context)["tile_id"];
  EXPECT_EQ(run("collect_worker", {{"tile_id", unbound}, {"wait_ms", 0}}),
            (ToolResult{"call_1", "Worker was prepared but dispatch was not admitted", true}));
  process_agent_db().rows("UPDATE worker_tasks SET status = 'cancelled' WHERE tile_id = '" + unbound + "'");
  EXPECT_EQ(run("collect_worker", {{"tile_id", unbound}, {"wait_ms", 0}}),
            (ToolResult{"call_1", "Worker task was cancelled; late output cannot complete it", true}));
}

TEST_F(Workers, ForeignOrMalformedEvidenceIsRefused) {
  process_agent_db();
  const auto context = durable_context();
  const auto dispatched = dispatch(context);
  const std::string tile = dispatched["tile_id"];
  const std::string nonce = dispatched["receipt_nonce"];
  admit(tile);
  auto own_birth = process_birth(::getpid());
  ASSERT_TRUE(own_birth && *own_birth);
  auto started = [&](std::string nonce_text, std::string pid, std::string birth, std::string extra = "") {
    return R"({"schema_version":1,"nonce":")" + nonce_text + R"(","pid":)" + pid + R"(,"birth":")" + birth + "\"" +
           extra + "}\n";
  };
  const std::string me = std::to_string(::getpid());
  constexpr std::string_view kMismatch = "Worker start receipt does not match its assignment";
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {started(nonce, me, **own_birth, R"(,"x":1)"), kMismatch},
      {started(nonce, "1", **own_birth), kMismatch},
      {started(nonce, me, std::string(81, 'b')), kMismatch},
      {started(std::string(32, '0'), me, **own_birth), kMismatch},
      {"not json", "Invalid worker start receipt"},
  };
  for (const auto& [text, message] : cases) {
    write_file(out(tile, ".exit.started.json"), text);
    EXPECT_EQ(run("collect_worker", {{"tile_id", tile}, {"wait_ms", 60'000}}),
              (ToolResult{"call_1", std::string(message), true}))
        << text;
  }
  // A live process with the recorded identity is a running worker.
  write_file(out(tile, ".exit.started.json"), started(nonce, me, **own_birth));
  EXPECT_EQ(collect(tile, 0)["done"], false);

  write_file(out(tile, ".exit.json"), std::string(4097, ' '));
  EXPECT_EQ(run("collect_worker", {{"tile_id", tile}, {"wait_ms", 0}}),
            (ToolResult{"call_1", "Worker evidence must be a bounded regular file", true}));
  std::filesystem::remove(out(tile, ".exit.json"));
  std::filesystem::create_directory(out(tile, ".exit.json"));
  EXPECT_EQ(run("collect_worker", {{"tile_id", tile}, {"wait_ms", 0}}),
            (ToolResult{"call_1", "Worker evidence must be a bounded regular file", true}));
  std::filesystem::remove(out(tile, ".exit.json"));
  std::filesystem::create_symlink(out(tile, ".exit.started.json"), out(tile, ".exit.json"));
  EXPECT_TRUE(run("collect_worker", {{"tile_id", tile}, {"wait_ms", 0}}).content.starts_with("Cannot read worker evidence: "));
  std::filesystem::remove(out(tile, ".exit.json"));
  write_file(out(tile, ".exit.json"), R"({"schema_version":1,"nonce":")" + nonce + R"(","exit_code":256})");
  EXPECT_EQ(run("collect_worker", {{"tile_id", tile}, {"wait_ms", 0}}),
            (ToolResult{"call_1", "Worker exit receipt does not match this assignment", true}));
  EXPECT_EQ(row(tile, "status"), "dispatched");
}

TEST(WorkerHelpers, QuotingNamesAndBirths) {
  EXPECT_EQ(shell_quote("o'brien"), "'o'\\''brien'");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(with_extension("/o/T.exit.json", "started.json"), std::filesystem::path("/o/T.exit.started.json"));
  EXPECT_EQ(with_extension("/o/T.exit.json", "started.tmp"), std::filesystem::path("/o/T.exit.started.tmp"));
  EXPECT_EQ(with_extension("/s/T.md", "launch.sh"), std::filesystem::path("/s/T.launch.sh"));
  auto mine = process_birth(::getpid());
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_TRUE(mine->has_value());
  // Far above any pid the kernel hands out.
  auto none = process_birth(2'000'000'000);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(is_execution_state_unknown(json{{"execution_state", "unknown"}}));
  EXPECT_FALSE(is_execution_state_unknown(json{{"execution_state", "Unknown"}}));
  EXPECT_FALSE(is_execution_state_unknown(json("unknown")));
}

}  // namespace
}  // namespace vorlith_agent::tools::builtin::worker
