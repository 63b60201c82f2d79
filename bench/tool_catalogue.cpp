// The agent's tool catalogue on its per-turn and per-call paths, each side
// beside a baseline, in one run with the two sides alternating and medians
// reported:
// - classify_tool over the 70 catalogue names and 30 others, beside
//   std::unordered_set<std::string_view>::contains on the same 100 names
//   (target: at most 1.0x, and no heap allocation; operator new is replaced
//   below to count them);
// - tool_definitions_for of the 68 tools of a "devops" turn in each wire
//   style, written out compact, beside writing the same list built once
//   before timing (target: within 3x; microseconds per turn reported).
// Prints one JSON line per measurement.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bench_support.hpp"
#include "vorlith_agent/tools/classify.hpp"
#include "vorlith_agent/tools/registry.hpp"
#include "vorlith_core/json.hpp"

namespace {
// The program runs on one thread, so a plain counter is exact and adds no
// locked instruction to every allocation.
std::uint64_t g_allocations = 0;
}  // namespace

// Kept out of line: inlined into a caller, GCC takes free() of what its
// operator new returned for a mismatched pair.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace tools = vorlith_agent::tools;
using bench_support::alternate;
using bench_support::Sides;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 41;
constexpr int kPassesPerSample = 20000;

double elapsed_ns(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Keeps results alive so the timed loops cannot be dropped.
volatile std::size_t g_sink = 0;

bool classification() {
  std::vector<std::string> storage;
  for (const auto& definition : tools::registry::builtin_tool_definitions()) storage.emplace_back(definition.name);
  const std::size_t known = storage.size();
  // Near misses of the kinds a model produces, and plainly foreign names.
  for (std::size_t i = 0; storage.size() < known + 30; ++i) {
    std::string name = storage[(i * 7) % known];
    switch (i % 5) {
      case 0: name[0] = static_cast<char>(name[0] - 32); break;
      case 1: name += ' '; break;
      case 2: name += 'x'; break;
      case 3: name[name.size() / 2] = '-'; break;
      case 4: name = "mcp__server__tool_" + std::to_string(i); break;
    }
    storage.push_back(std::move(name));
  }
  std::vector<std::string_view> names(storage.begin(), storage.end());
  std::unordered_set<std::string_view> set(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(known));

  std::uint64_t allocations = 0;
  auto ours = [&] {
    std::size_t hits = 0;
    const auto before = g_allocations;
    const auto start = Clock::now();
    for (int pass = 0; pass < kPassesPerSample; ++pass) {
      for (auto name : names) hits += tools::classify_tool(name).read_only;
    }
    const double ns = elapsed_ns(start);
    allocations += g_allocations - before;
    g_sink = g_sink + hits;
    return ns / (kPassesPerSample * static_cast<double>(names.size()));
  };
  auto baseline = [&] {
    std::size_t hits = 0;
    const auto start = Clock::now();
    for (int pass = 0; pass < kPassesPerSample; ++pass) {
      for (auto name : names) hits += set.contains(name);
    }
    const double ns = elapsed_ns(start);
    g_sink = g_sink + hits;
    return ns / (kPassesPerSample * static_cast<double>(names.size()));
  };
  auto sides = alternate(kRounds, ours, baseline, 3);
  const double ratio = sides.ours / sides.baseline;
  const bool met = ratio <= 1.0 && allocations == 0;
  // Also held to no allocation at all.
  bench_support::print_result({.benchmark = "classify_tool",
                               .figure = sides.ours,
                               .unit = "ns_per_name",
                               .target = bench_support::Target::ratio_at_most(1.0),
                               .floor = "unordered_set_contains",
                               .floor_figure = sides.baseline,
                               .fields = bench_support::field("names", static_cast<double>(names.size()), "%.0f") +
                                         bench_support::field("allocations", static_cast<double>(allocations), "%.0f") +
                                         "\"allocations_target\":0,"});
  std::fflush(stdout);
  return met;
}

// The list written as one compact JSON array, as a request body carries it.
std::string write_list(const std::vector<nlohmann::json>& tools) {
  std::string out = "[";
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) out += ',';
    vorlith_core::json::append_compact(out, tools[i]);
  }
  out += ']';
  return out;
}

bool rendering(const char* style, const char* provider, const char* api_style) {
  vorlith_core::types::AgentApiConfig config;
  config.provider = provider;
  config.api_style = api_style;
  const std::vector<tools::ToolCapability> devops{tools::ToolCapability::Read, tools::ToolCapability::Write,
                                                  tools::ToolCapability::Action, tools::ToolCapability::Workflow};
  const auto prebuilt = tools::registry::tool_definitions_for(config, devops);
  const std::size_t bytes = write_list(prebuilt).size();
  // What building and dropping one list costs the allocator: the JSON
  // library gives every object, member and string its own allocation.
  const auto before = g_allocations;
  tools::registry::tool_definitions_for(config, devops);
  const auto allocations = g_allocations - before;
  auto ours = [&] {
    const auto start = Clock::now();
    auto text = write_list(tools::registry::tool_definitions_for(config, devops));
    const double ns = elapsed_ns(start);
    g_sink = g_sink + text.size();
    return ns / 1000;
  };
  auto baseline = [&] {
    const auto start = Clock::now();
    auto text = write_list(prebuilt);
    const double ns = elapsed_ns(start);
    g_sink = g_sink + text.size();
    return ns / 1000;
  };
  // The floor of any list made afresh as JSON values: a deep copy of the
  // prebuilt one (the same allocations, no rendering work), then written.
  auto copied = [&] {
    const auto start = Clock::now();
    auto text = write_list(std::vector<nlohmann::json>(prebuilt));
    const double ns = elapsed_ns(start);
    g_sink = g_sink + text.size();
    return ns / 1000;
  };
  auto sides = alternate(kRounds, ours, baseline, 3);
  auto floor = alternate(kRounds, copied, baseline, 3);
  const double ratio = sides.ours / sides.baseline;
  const bool met = ratio <= 3.0;
  bench_support::print_result(
      {.benchmark = "tool_definitions_for",
       .figure = sides.ours,
       .unit = "us_per_turn",
       .target = bench_support::Target::ratio_at_most(3.0),
       .floor = "dump_compact_prebuilt",
       .floor_figure = sides.baseline,
       .fields = bench_support::field("style", style) +
                 bench_support::field("tools", static_cast<double>(prebuilt.size()), "%.0f") +
                 bench_support::field("bytes", static_cast<double>(bytes), "%.0f") +
                 bench_support::field("allocations", static_cast<double>(allocations), "%.0f") +
                 bench_support::field("copy_floor_median_us", floor.ours, "%.1f") +
                 bench_support::field("copy_floor_ratio", floor.ours / floor.baseline, "%.2f")});
  std::fflush(stdout);
  return met;
}

}  // namespace

int main() {
  bool met = classification();
  met = rendering("Anthropic", "anthropic", "responses") && met;
  met = rendering("Responses", "openai", "responses") && met;
  met = rendering("ChatCompletions", "custom", "completions") && met;
  return met ? 0 : 1;
}
