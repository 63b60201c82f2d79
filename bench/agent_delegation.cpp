// The delegation tools' readers, each beside its floor in the same run,
// rounds alternating so both sides see the same machine:
// - the completion of a delegated task, observed on a Codex agent in a
//   tmux session whose 64 MiB transcript grows 1 KiB per call, beside the
//   transcript observation alone (target: within 1.1x);
// - a terminal action's receipt with a 200-tile snapshot rendered for the
//   model, beside writing the receipt's text and one nlohmann parse of it
//   (target: within 1.5x).
// Prints one JSON line per measurement.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_agents.hpp"
#include "bench_support.hpp"
#include "vorlith_agent/delivery/delivery_baselines.hpp"
#include "vorlith_agent/tools/builtin/agent/completion.hpp"
#include "vorlith_agent/tools/orchestration/receipt.hpp"
#include "vorlith_cli_agents/jsonl.hpp"
#include "vorlith_core/types/action_receipt.hpp"
#include "vorlith_testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace jsonl = vorlith_cli_agents::jsonl;
using bench_support::alternate;
using bench_support::timed_ms;

// One Codex turn of exactly 1 KiB: its start and its answer.
std::string turn(int n) {
  const std::string start = R"({"type":"event_msg","payload":{"type":"task_started"}})" "\n";
  const std::string head = R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":")";
  const std::string tail = "\"}}\n";
  std::string text = "answer " + std::to_string(n) + " ";
  text.resize(1024 - start.size() - head.size() - tail.size(), 'x');
  return start + head + text + tail;
}

void append(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

void completion_benchmark(const fs::path& root) {
  bench_support::FakeCodex agent(root);
  const std::string& rollout = agent.transcript();
  {
    std::ofstream out(rollout, std::ios::binary);
    std::string block;
    for (int n = 0; block.size() < (1u << 20); ++n) block += turn(n);
    for (std::size_t written = 0; written < (64u << 20); written += block.size()) out << block;
  }
  const std::string tile = "bench-worker";
  if (!agent.start(tile)) {
    std::fprintf(stderr, "the fake agent did not start\n");
    return;
  }
  // The first, full read of the transcript is not measured.
  if (!jsonl::observe_agent_transcript(tile)) {
    std::fprintf(stderr, "observation failed\n");
    return;
  }
  vorlith_core::types::TerminalActionReceipt receipt;
  receipt.action_id = "bench-action";
  receipt.tile_id = tile;
  receipt.result_generation = "g";
  const nlohmann::json action = {{"__action", "assign_task"}, {"tile_id", tile}, {"reused", true}};
  int round = 0;
  std::size_t sink = 0;
  auto ours = [&] {
    // The delivery before each call, as the dispatcher records it; a done
    // verdict settles it.
    vorlith_agent::delivery::task_delivery_baselines().record(receipt,
                                                              jsonl::capture_target_transcripts(action, "bench-action"));
    append(rollout, turn(++round));
    return timed_ms([&] { sink += vorlith_agent::tools::builtin::agent::observe_task_completion(tile)->reason.size(); });
  };
  auto floor = [&] {
    append(rollout, turn(++round));
    return timed_ms([&] { sink += jsonl::observe_agent_transcript(tile)->revision; });
  };
  const auto observed = alternate(40, ours, floor, 2);
  bench_support::report_ratio_ms("agent_delegation.task_completion", "transcript_observation", observed, 1.1,
                                 "\"transcript_mib\":64,\"append_bytes\":1024,\"rounds\":40,");
  if (sink == 42) std::puts("");
}

void receipt_benchmark() {
  using namespace vorlith_core::types;
  TerminalActionReceipt receipt;
  receipt.action_id = "terminal-action-call-1-1";
  receipt.status = "ok";
  receipt.delivery = "confirmed";
  receipt.postcondition = "observed";
  receipt.tile_id = "tile-0";
  receipt.result = nlohmann::json{{"sent", true}};
  WorkspaceSnapshot snapshot;
  for (int i = 0; i < 200; ++i) {
    TileInfo tile;
    tile.id = "tile-" + std::to_string(i);
    tile.title = "Worker " + std::to_string(i);
    tile.agent_type = "codex";
    tile.state = "idle";
    tile.cwd = "/work/project/" + std::to_string(i);
    tile.target_generation = "gen-" + std::to_string(i);
    tile.output_revision = static_cast<std::uint64_t>(i) * 7;
    tile.recent_output = std::vector<std::string>(20, "$ cargo test -- a line of output, about sixty characters");
    tile.recent_output_line_count = 20;
    tile.recent_output_total_lines = 400;
    snapshot.tiles.push_back(std::move(tile));
  }
  receipt.workspace = std::move(snapshot);
  constexpr int kBatch = 20;
  std::size_t sink = 0;
  auto ours = [&] {
    return timed_ms([&] {
      for (int i = 0; i < kBatch; ++i) sink += vorlith_agent::tools::orchestration::render_action_receipt(receipt).size();
    });
  };
  auto floor = [&] {
    return timed_ms([&] {
      for (int i = 0; i < kBatch; ++i) sink += nlohmann::json::parse(receipt.to_json_text()).size();
    });
  };
  const auto rendered = alternate(41, ours, floor, 2);
  bench_support::report_ratio_ms("agent_delegation.receipt_rendering", "receipt_text_and_one_parse",
                                 {rendered.ours / kBatch, rendered.baseline / kBatch}, 1.5,
                                 "\"tiles\":200,\"rounds\":41,");
  if (sink == 42) std::puts("");
}

}  // namespace

int main() {
  vorlith_testkit::TempDir scratch("vorlith-bench-delegation");
  completion_benchmark(fs::canonical(scratch.path()));
  receipt_benchmark();
  return 0;
}
