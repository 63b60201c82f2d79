#pragma once
// Small timing helpers the benchmark programs share.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace bench_support {

// Ends the benchmark `name` with "<name>: <what>".
[[noreturn]] inline void fail_as(const char* name, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", name, what.c_str());
  std::exit(1);
}

// The running benchmark's name: its program's, as the runner lists it.
inline const char* program_name() { return program_invocation_short_name; }

// Ends the running benchmark with "<program>: <what>"; every driver fails
// through this one.
[[noreturn]] inline void fail(const std::string& what) { fail_as(program_name(), what); }

// The middle sample (the upper one of an even count); 0 without samples.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Milliseconds that `f` takes, on the steady clock.
template <class F>
double timed_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The medians of two sides timed in turn, ours and the baseline it is held
// against.
struct Sides {
  double ours = 0;
  double baseline = 0;
};

// Runs each side `warmups` times untimed, then `rounds` times alternately,
// each side first in every other round, so a drift of the machine's speed
// touches both alike.
template <class Ours, class Baseline>
Sides alternate(int rounds, Ours&& ours, Baseline&& baseline, int warmups = 1) {
  for (int i = 0; i < warmups; ++i) ours(), baseline();
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      a.push_back(ours());
      b.push_back(baseline());
    } else {
      b.push_back(baseline());
      a.push_back(ours());
    }
  }
  return {median(a), median(b)};
}

// Runs every side `warmups` times untimed, then `rounds` times, each round
// starting one side further along, so a drift of the machine's speed touches
// all alike. The medians, in the order of `sides`.
inline std::vector<double> rotate(int rounds, const std::vector<std::function<double()>>& sides, int warmups = 1) {
  const std::size_t n = sides.size();
  for (int i = 0; i < warmups; ++i)
    for (const auto& side : sides) side();
  std::vector<std::vector<double>> samples(n);
  for (int i = 0; i < rounds; ++i)
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t at = (static_cast<std::size_t>(i) + k) % n;
      samples[at].push_back(sides[at]());
    }
  std::vector<double> medians;
  for (auto& s : samples) medians.push_back(median(std::move(s)));
  return medians;
}

// What a figure is held to: at most (or at least) `value` times its floor's
// figure, at most or at least `value` in its own unit, or nothing stated.
struct Target {
  enum class Kind { None, RatioAtMost, AtMost, AtLeast, RatioAtLeast };
  Kind kind = Kind::None;
  double value = 0;

  static Target none() { return {}; }
  static Target ratio_at_most(double ratio) { return {Kind::RatioAtMost, ratio}; }
  static Target at_most(double figure) { return {Kind::AtMost, figure}; }
  static Target at_least(double figure) { return {Kind::AtLeast, figure}; }
  static Target ratio_at_least(double ratio) { return {Kind::RatioAtLeast, ratio}; }
};

// One measurement as every driver reports it: the figure and its unit, the
// floor it is held against where it has one (its figure in the same unit),
// and its target.
struct Result {
  std::string benchmark;
  double figure = 0;
  std::string unit;
  Target target;
  std::string floor;  // empty: none
  double floor_figure = 0;
  std::string fields;  // the driver's own further fields, each ending in a comma
};

// `text` as a JSON string.
inline std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// `"name":value,` for Result's fields.
inline std::string field(std::string_view name, double value, const char* format = "%.3f") {
  char number[64];
  std::snprintf(number, sizeof number, format, value);
  return json_string(name) + ":" + number + ",";
}
inline std::string field(std::string_view name, std::string_view text) {
  return json_string(name) + ":" + json_string(text) + ",";
}

// The members of a JSON object (anything with dump()) as Result's fields.
template <class Json>
std::string fields_of(const Json& object) {
  const std::string text = object.dump();
  return text.size() > 2 ? text.substr(1, text.size() - 2) + "," : std::string();
}

// Whether the result meets its target; none without one.
inline std::optional<bool> met(const Result& r) {
  switch (r.target.kind) {
    case Target::Kind::None:
      return std::nullopt;
    case Target::Kind::RatioAtMost:
      if (r.floor.empty()) return std::nullopt;
      return r.figure / r.floor_figure <= r.target.value;
    case Target::Kind::AtMost:
      return r.figure <= r.target.value;
    case Target::Kind::AtLeast:
      return r.figure >= r.target.value;
    case Target::Kind::RatioAtLeast:
      if (r.floor.empty()) return std::nullopt;
      return r.figure / r.floor_figure >= r.target.value;
  }
  return std::nullopt;
}

// Prints the result as one JSON line, the form every driver's lines take:
// {"benchmark", the driver's fields, "figure", "unit", "floor",
// "floor_figure", "ratio", "target" (a number or "none"), "target_kind",
// "ok"}. True unless the target is missed.
inline bool print_result(const Result& r) {
  static constexpr const char* kKinds[] = {"none", "ratio_at_most", "at_most", "at_least", "ratio_at_least"};
  std::string line = "{\"benchmark\":" + json_string(r.benchmark) + "," + r.fields;
  char number[64];
  std::snprintf(number, sizeof number, "%.4f", r.figure);
  line += "\"figure\":" + std::string(number) + ",\"unit\":" + json_string(r.unit) + ",\"floor\":";
  if (r.floor.empty()) {
    line += "null,\"floor_figure\":null,\"ratio\":null";
  } else {
    std::snprintf(number, sizeof number, "%.4f", r.floor_figure);
    line += json_string(r.floor) + ",\"floor_figure\":" + number;
    std::snprintf(number, sizeof number, "%.2f", r.figure / r.floor_figure);
    line += ",\"ratio\":" + std::string(number);
  }
  line += ",\"target\":";
  if (r.target.kind == Target::Kind::None) {
    line += "\"none\"";
  } else {
    std::snprintf(number, sizeof number, "%.6g", r.target.value);
    line += number;
  }
  line += ",\"target_kind\":" + json_string(kKinds[static_cast<int>(r.target.kind)]);
  const auto ok = met(r);
  line += ",\"ok\":";
  line += !ok ? "null" : *ok ? "true" : "false";
  std::printf("%s}\n", line.c_str());
  std::fflush(stdout);
  return ok.value_or(true);
}

// The result line of a figure shown, not judged: none was ever set for it.
// `floor` may be empty; `fields` as Result's.
inline void report_untargeted(std::string benchmark, double figure, std::string unit, std::string floor = "",
                              double floor_figure = 0, std::string fields = "") {
  print_result({.benchmark = std::move(benchmark),
                .figure = figure,
                .unit = std::move(unit),
                .target = Target::none(),
                .floor = std::move(floor),
                .floor_figure = floor_figure,
                .fields = std::move(fields)});
}

// The result line of sides timed in milliseconds, held to at most `target`
// times the floor; `fields` as Result's. True when the target is met.
inline bool report_ratio_ms(std::string_view benchmark, std::string_view floor, Sides sides, double target,
                            std::string fields = "") {
  return print_result({.benchmark = std::string(benchmark),
                       .figure = sides.ours,
                       .unit = "ms",
                       .target = Target::ratio_at_most(target),
                       .floor = std::string(floor),
                       .floor_figure = sides.baseline,
                       .fields = std::move(fields)});
}

// The result line of sides timed in milliseconds, in microseconds; true when
// the ratio is within the target.
inline bool report_us(const char* operation, const char* baseline, Sides sides, double target,
                      std::string fields = "") {
  return print_result({.benchmark = operation,
                       .figure = sides.ours * 1000,
                       .unit = "us",
                       .target = Target::ratio_at_most(target),
                       .floor = baseline,
                       .floor_figure = sides.baseline * 1000,
                       .fields = std::move(fields)});
}

// A file read whole as a bare program would: open, fstat, read until its
// size is in; none when any of that fails.
inline std::optional<std::string> read_whole_bare(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < bytes.size()) return std::nullopt;
  return bytes;
}

// Whether the file holds exactly `bytes`: read bare, a piece at a time into
// one buffer reused from call to call, and held against them.
inline bool file_equals_bare(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static std::vector<char> piece(256 * 1024);
  std::size_t at = 0;
  bool same = true;
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got <= 0) {
      same = got == 0 && at == bytes.size();
      break;
    }
    const auto n = static_cast<std::size_t>(got);
    if (at + n > bytes.size() || std::memcmp(piece.data(), bytes.data() + at, n) != 0) {
      same = false;
      break;
    }
    at += n;
  }
  ::close(fd);
  return same;
}

// A patch's lines walked once, bare, as a review looks for the links it
// makes: the sections a diff header opens.
inline std::size_t diff_sections(std::string_view patch) {
  constexpr std::string_view kHeader = "diff --git ";
  std::size_t sections = 0;
  const char* at = patch.data();
  const char* const end = at + patch.size();
  while (at < end) {
    const auto* line_end = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (static_cast<std::size_t>(end - at) >= kHeader.size() && std::memcmp(at, kHeader.data(), kHeader.size()) == 0)
      ++sections;
    at = line_end ? line_end + 1 : end;
  }
  return sections;
}

// A directory of the benchmark's own under TMPDIR (else /tmp), removed with
// everything in it when the benchmark is done. A benchmark without one cannot
// run, so failing to make it ends the program.
struct ScratchDir {
  explicit ScratchDir(std::string_view prefix = "vorlith-bench") {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    base = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::filesystem::path base;
};

}  // namespace bench_support
