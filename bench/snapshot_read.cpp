// Reading a large workspace snapshot (500 tiles with 200 lines of recent
// output each, about 1.5 MiB of JSON): the strict typed reader from text and
// from a parsed value, beside a plain generic parse of the same text. The
// typed read from text is meant to be at least as fast as the generic parse.
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_gbench.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"

namespace {

using vorlith_core::record::from_text;
using vorlith_core::record::from_value;
using vorlith_core::types::ConnectionInfo;
using vorlith_core::types::FrameInfo;
using vorlith_core::types::TileInfo;
using vorlith_core::types::WorkspaceAttention;
using vorlith_core::types::WorkspaceSnapshot;

// The lambda runs once, on the first call, and later calls return the same string. Each benchmark
// calls this ahead of its timed loop, so building the snapshot never counts towards a figure.
const std::string& snapshot_text() {
  static const std::string text = [] {
    WorkspaceSnapshot s;
    s.active_project = "vorlith";
    WorkspaceAttention attention;
    // Ids here must name tiles made below, which run from tile-0 to tile-499.
    attention.focused_tile_id = "tile-7";
    attention.selected_tile_ids = {"tile-7", "tile-8"};
    attention.revision = "r42";
    attention.observed_at_ms = 1700000000000;
    s.attention = attention;
    for (int f = 0; f < 5; ++f)
      s.frames.push_back(
          FrameInfo{fmt::format("frame-{}", f), fmt::format("project {}", f), fmt::format("/src/p{}", f)});
    for (int t = 0; t < 500; ++t) {
      TileInfo tile;
      tile.id = fmt::format("tile-{}", t);
      tile.title = fmt::format("Terminal {}", t);
      tile.agent_type = t % 3 == 0 ? "claude-code" : "codex";
      tile.state = "idle";
      // The modulus matches the five frames pushed above, so each tile's directory and frame
      // agree: tile 7 gets /src/p2 and frame-2.
      tile.cwd = fmt::format("/src/p{}", t % 5);
      tile.frame_id = fmt::format("frame-{}", t % 5);
      tile.state_source = "pty";
      tile.state_age_ms = 1200;
      tile.target_generation = fmt::format("gen-{}-1", t);
      tile.output_revision = 90210;
      tile.output_digest = "3f1c9a0b7d2e4f60";
      std::vector<std::string> lines;
      for (int l = 0; l < 200; ++l) {
        // Mostly plain text, now and then a tab, a quote and a non-ASCII
        // character, as terminal output has them.
        lines.push_back(l % 10 == 0 ? fmt::format("\t\"step\" {} → ok", l) : fmt::format("ok line {}", l));
      }
      tile.recent_output = std::move(lines);
      // Equals the number of lines pushed above, so change it together with the loop bound. The
      // larger total of 4000 is what agrees with the truncated flag.
      tile.recent_output_line_count = 200;
      tile.recent_output_total_lines = 4000;
      tile.recent_output_truncated = true;
      s.tiles.push_back(std::move(tile));
    }
    // Links neighbouring tiles in a chain, from tile-0 to tile-1 up to tile-19 to tile-20.
    for (int c = 0; c < 20; ++c) {
      ConnectionInfo connection;
      connection.id = fmt::format("conn-{}", c);
      connection.from_tile_id = fmt::format("tile-{}", c);
      connection.to_tile_id = fmt::format("tile-{}", c + 1);
      connection.round = 1;
      connection.max_rounds = 5;
      connection.active = true;
      connection.trigger = "on-complete";
      s.connections.push_back(std::move(connection));
    }
    // One event: nlohmann turns the inner braces into an object because each pair starts with a
    // string.
    s.recent_events = std::vector<nlohmann::json>{{{"kind", "focus"}, {"tile", "tile-7"}}};
    return vorlith_core::record::to_text(s);
  }();
  return text;
}

void TypedFromText(benchmark::State& state) {
  const std::string& text = snapshot_text();
  for (auto _ : state) {
    // The result lives inside the loop body, so freeing it is timed too, as it is for the generic
    // parse's value.
    auto snapshot = from_text<WorkspaceSnapshot>(text);
    if (!snapshot) state.SkipWithError(snapshot.error().display().c_str());
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void TypedFromParsedValue(benchmark::State& state) {
  const std::string& text = snapshot_text();
  // Parsed once outside the loop, so only the conversion from value to record is timed.
  const nlohmann::json value = nlohmann::json::parse(text);
  for (auto _ : state) {
    auto snapshot = from_value<WorkspaceSnapshot>(value);
    if (!snapshot) state.SkipWithError(snapshot.error().display().c_str());
    benchmark::DoNotOptimize(snapshot);
  }
  // The byte count is that of the source text, though this loop reads none of it, which keeps its
  // throughput on the same scale as the other two.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void GenericNlohmannParse(benchmark::State& state) {
  const std::string& text = snapshot_text();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Each benchmark is registered under its function's name, and main looks results up by those
// strings, so a rename must be made in both places.
BENCHMARK(TypedFromText)->Unit(benchmark::kMillisecond);
BENCHMARK(TypedFromParsedValue)->Unit(benchmark::kMillisecond);
BENCHMARK(GenericNlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench_support::CollectingReporter runs;
  // Has to come before the lookups below, which read what this run collected.
  if (!bench_support::run_registered(argc, argv, runs)) return 1;
  // Seconds to milliseconds: 0.004 s becomes 4.
  const double generic_ms = runs.seconds("GenericNlohmannParse") * 1e3;
  const std::string bytes = bench_support::field("snapshot_bytes", static_cast<double>(snapshot_text().size()), "%.0f");
  bench_support::print_result({.benchmark = "snapshot_typed_from_text",
                               .figure = runs.seconds("TypedFromText") * 1e3,
                               .unit = "ms",
                               .target = bench_support::Target::ratio_at_most(1),
                               .floor = "generic_parse",
                               .floor_figure = generic_ms,
                               .fields = bytes});
  // Carries no target, since this time leaves out the parsing that the floor consists of.
  bench_support::report_untargeted("snapshot_typed_from_parsed_value", runs.seconds("TypedFromParsedValue") * 1e3, "ms",
                                   "generic_parse", generic_ms, bytes);
  return 0;
}
