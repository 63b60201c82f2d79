// vorlith-tests: one thread
// What tools answer: results, the JSON layouts they are written in, and the
// put helpers and hex ids they are built with.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "vorlith_agent/tools/result.hpp"
#include "vorlith_core/json.hpp"

namespace {

using nlohmann::json;
using vorlith_agent::tools::hex_id;
using vorlith_agent::tools::json_put_opt_i64;
using vorlith_agent::tools::json_put_opt_str;
using vorlith_agent::tools::json_put_str;
using vorlith_agent::tools::ToolResult;

// The objects are nlohmann::json's default kind, which keeps its keys in a std::map, so the order
// of the puts is lost. Byte order places digits first, then capitals, the underscore and small
// letters, which is why "9" leads and "agent_type" ends the second text.
TEST(ToolResults, MapBuiltObjectsListTheirKeysInByteOrder) {
  json hits = json::object();
  json_put_str(hits, "query", "pnpm");
  // An absent value still writes its key, with null, so a reader can tell "no namespace" from a
  // field that was never put.
  json_put_opt_str(hits, "namespace", std::nullopt);
  json_put_str(hits, "hits", "none");
  // Zero counts as a value here and must not turn into null.
  json_put_opt_i64(hits, "count", 0);
  EXPECT_EQ(
      ToolResult::json("c1", hits),
      (ToolResult{"c1", "{\n  \"count\": 0,\n  \"hits\": \"none\",\n  \"namespace\": null,\n  \"query\": \"pnpm\"\n}",
                  false}));

  json action = json::object();
  json_put_str(action, "agent_type", "codex");
  json_put_str(action, "__action", "switch");
  json_put_str(action, "Zeta", "z");
  json_put_str(action, "9", "n");
  EXPECT_EQ(vorlith_core::json::dump_compact(action),
            R"({"9":"n","Zeta":"z","__action":"switch","agent_type":"codex"})");
}

TEST(ToolResults, PutHelpersWriteValuesNullsAndReplace) {
  json object;  // null becomes an object
  json_put_opt_i64(object, "negative", -5);
  json_put_opt_i64(object, "absent", std::nullopt);
  // The lowest 64-bit value has to keep all its digits, so it must be written as an integer and
  // not in a floating-point form.
  json_put_opt_i64(object, "lowest", std::numeric_limits<std::int64_t>::min());
  json_put_opt_str(object, "text", std::optional<std::string_view>("a\"b"));
  json_put_opt_str(object, "none", std::nullopt);
  json_put_str(object, "replaced", "first");
  // A second put on the same key overwrites the first, and the expected text holds "replaced"
  // once.
  json_put_str(object, "replaced", "second");
  EXPECT_EQ(
      vorlith_core::json::dump_compact(object),
      R"({"absent":null,"lowest":-9223372036854775808,"negative":-5,"none":null,"replaced":"second","text":"a\"b"})");
}

TEST(ToolResults, ErrorsAndMissingArguments) {
  EXPECT_EQ(ToolResult::missing_argument("call-7", "command"),
            (ToolResult{"call-7", "Missing required argument: command", true}));
  EXPECT_EQ(ToolResult::error("call-8", "Workspace context not available"),
            (ToolResult{"call-8", "Workspace context not available", true}));
}

TEST(ToolResults, ThePrettyLayout) {
  // Nested levels indent by two spaces with one element to a line, while empty containers stay on
  // one line. A double keeps its ".0", NaN and infinity become null because JSON has no number for
  // them, and the arrow stays as UTF-8 although the newline is escaped.
  const std::vector<std::pair<json, std::string>> cases{
      {json::object(), "{}"},
      {json::array(), "[]"},
      {json{{"a", 1}}, "{\n  \"a\": 1\n}"},
      {json{{"a", {{"b", json::array({1, "x"})}}}},
       "{\n  \"a\": {\n    \"b\": [\n      1,\n      \"x\"\n    ]\n  }\n}"},
      {json(1.0), "1.0"},
      {json(0.1), "0.1"},
      {json(-3), "-3"},
      {json(std::nan("")), "null"},
      {json(std::numeric_limits<double>::infinity()), "null"},
      {json("line\nbreak → ok"), "\"line\\nbreak → ok\""},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(ToolResult::json("c", value), (ToolResult{"c", text, false})) << text;
  }
}

TEST(ToolResults, AValueThatCannotBeWrittenGivesEmptyContentNotAnError) {
  json value{{"path", std::string("bad\xff"
                                  "name")}};
  EXPECT_EQ(ToolResult::json("call-9", value), (ToolResult{"call-9", "", false}));
  json key;
  // 0xC3 opens a two-byte UTF-8 sequence that the key ends without finishing, so a bad key is
  // covered as well as a bad value.
  key[std::string("k\xc3")] = 1;
  EXPECT_EQ(ToolResult::json("call-10", key), (ToolResult{"call-10", "", false}));
}

TEST(ToolResults, HexIds) {
  // 0x00 and 0x0F show that each byte gives two digits, leading zero included.
  const std::vector<std::uint8_t> three{0x00, 0xAB, 0x0F};
  EXPECT_EQ(hex_id(three), "00ab0f");
  EXPECT_EQ(hex_id({}), "");
  std::vector<std::uint8_t> row_id(16);
  // The bytes run from 0xF0 to 0xFF, so the sum still fits a byte at i = 15.
  for (std::size_t i = 0; i < row_id.size(); ++i) row_id[i] = static_cast<std::uint8_t>(0xF0 + i);
  EXPECT_EQ(hex_id(row_id), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

}  // namespace
