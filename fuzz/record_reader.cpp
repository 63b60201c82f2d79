// Feeds arbitrary text to the strict reader: generic values must survive a
// write and re-read unchanged, and typed reads must never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"
#include "vorlith_host/frame.hpp"

namespace {

namespace record = vorlith_core::record;

// Sits inside Outer as an optional, so one input can exercise a list with empty slots, a
// string-keyed map and a nested description that skips unknown keys under an outer one that
// rejects them.
struct Nested {
  std::vector<std::optional<std::int64_t>> numbers;
  std::map<std::string, double> ratios;
  static const auto& record_description() {
    static const auto d = record::describe<Nested>("Nested", record::UnknownKeys::Skip,
                                                   record::field("numbers", &Nested::numbers),
                                                   record::field("ratios", &Nested::ratios));
    return d;
  }
};

struct Outer {
  std::string name;
  // Holds 0 to 255, so a number such as 256 in the input has no value here.
  std::uint8_t small = 0;
  std::optional<Nested> nested;
  bool flag = false;
  nlohmann::json any;
  static const auto& record_description() {
    // The default supplied for flag is true while the member starts as false, so the two sources
    // stay distinguishable.
    static const auto d = record::describe<Outer>(
        "Outer", record::UnknownKeys::Reject, record::field("name", &Outer::name), record::field("small", &Outer::small),
        record::field("nested", &Outer::nested), record::defaulted("flag", &Outer::flag, [] { return true; }),
        record::field("any", &Outer::any));
    return d;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)record::from_text<vorlith_host::router::RequestFrame>(text);
  (void)record::from_text<record::EmptyParams>(text);
  auto outer = record::from_text<Outer>(text);
  if (outer) {
    // Outer defines no equality, so the round trip is judged by comparing the texts written from
    // both values; failing to re-read its own output also aborts.
    auto again = record::from_text<Outer>(record::to_text(*outer));
    if (!again || record::to_text(*again) != record::to_text(*outer)) std::abort();
  } else {
    (void)outer.error().display();
  }
  vorlith_core::json::TextReader reader(text);
  nlohmann::json value;
  // end() is asked only after a value was parsed, and keeps input with anything left over out of
  // the round trip.
  if (reader.parse_value(value) && reader.end()) {
    std::string written = vorlith_core::json::dump_compact(value);
    vorlith_core::json::TextReader again(written);
    nlohmann::json reread;
    // nlohmann compares numbers by value across integer and float, so 1 and 1.0 count as
    // unchanged.
    if (!again.parse_value(reread) || reread != value) std::abort();
    (void)record::from_value<Outer>(value);
    (void)record::from_value<vorlith_host::router::RequestFrame>(value);
  }
  return 0;
}
