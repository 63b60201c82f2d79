// vorlith-tests: one thread
// Pieces of the record machinery that the host's record types brought in and
// that no record of this module exercises on its own.
#include <gtest/gtest.h>

#include <string>

#include "types_support.hpp"
#include "vorlith_core/record.hpp"

namespace {

using namespace vorlith_core;
using types_test::fails;
using types_test::ok;

struct Level {
  float gain = 0;
  bool operator==(const Level&) const = default;
  static const auto& record_description() {
    static const auto d =
        record::describe<Level>("Level", record::UnknownKeys::Skip, record::field("gain", &Level::gain));
    return d;
  }
};

TEST(TypesMachinery, SinglePrecisionFloats) {
  types_test::check_cases<Level>({
      ok("an integer widens", R"({"gain":2})", R"({"gain":2.0})"),
      ok("a fraction", R"([0.5])", R"({"gain":0.5})"),
      fails("a string names f32", R"({"gain":"0.5"})", R"(invalid type: string "0.5", expected f32)"),
      fails("null names f32", R"({"gain":null})", "invalid type: null, expected f32"),
  });
}

}  // namespace
