// vorlith-tests: one thread
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "types_support.hpp"
#include "vorlith_core/types/action_receipt.hpp"

namespace {

using namespace vorlith_core;
using types::ActionReceiptTarget;
using types::TerminalActionReceipt;
using types::WorkspaceSnapshot;
using types_test::fails;
using types_test::fails_differently;
using types_test::ok;
using types_test::text_only_fails;

const std::string kRequired =
    R"("action_id":"terminal-action-1-2","status":"completed","delivery":"confirmed","postcondition":"satisfied")";
const std::string kMinimal = "{" + kRequired + R"(,"observed_at_ms":0})";
const std::string kMinimalWritten =
    "{" + kRequired +
    R"(,"tile_id":null,"target_generation":null,"result_generation":null,"targets":[],"effect":null,"completion_scope":null,"observed_at_ms":0,"error":null})";

TEST(TypesTerminalActionReceipt, ReadersAndWrittenForm) {
  const std::string full_written =
      "{" + kRequired +
      R"(,"tile_id":"t","target_generation":"g1","result_generation":"g2","targets":[{"tile_id":"t","target_generation":null,"result_generation":"g2"}],"effect":"typed","completion_scope":"dispatch_only","result":{"k":[1,"x"]},"workspace":{"active_project":null,"tiles":[],"frames":[],"connections":[],"recent_events":null},"observed_at_ms":1700000000000,"error":"late"})";
  const std::string array13 =
      R"(["a","completed","confirmed","satisfied",null,null,null,[],null,null,null,null,5])";
  const std::string array13_written =
      R"({"action_id":"a","status":"completed","delivery":"confirmed","postcondition":"satisfied","tile_id":null,"target_generation":null,"result_generation":null,"targets":[],"effect":null,"completion_scope":null,"observed_at_ms":5,"error":null})";
  types_test::check_cases<TerminalActionReceipt>({
      ok("the five required fields alone", kMinimal, kMinimalWritten),
      ok("every field", full_written, full_written),
      fails("targets null", "{" + kRequired + R"(,"targets":null,"observed_at_ms":0})",
            "invalid type: null, expected a sequence"),
      ok("targets empty", "{" + kRequired + R"(,"targets":[],"observed_at_ms":0})", kMinimalWritten),
      ok("result null is absent", "{" + kRequired + R"(,"result":null,"observed_at_ms":0})", kMinimalWritten),
      ok("workspace null is absent", "{" + kRequired + R"(,"workspace":null,"observed_at_ms":0})", kMinimalWritten),
      ok("result false is kept", "{" + kRequired + R"(,"result":false,"observed_at_ms":0})",
         "{" + kRequired +
             R"(,"tile_id":null,"target_generation":null,"result_generation":null,"targets":[],"effect":null,"completion_scope":null,"result":false,"observed_at_ms":0,"error":null})"),
      fails("observed_at_ms negative", "{" + kRequired + R"(,"observed_at_ms":-1})",
            "invalid value: integer `-1`, expected u64"),
      fails("observed_at_ms fractional", "{" + kRequired + R"(,"observed_at_ms":1.5})",
            "invalid type: floating point `1.5`, expected u64"),
      fails("observed_at_ms as digits", "{" + kRequired + R"(,"observed_at_ms":"12"})",
            R"(invalid type: string "12", expected u64)"),
      fails("observed_at_ms null", "{" + kRequired + R"(,"observed_at_ms":null})", "invalid type: null, expected u64"),
      fails("observed_at_ms missing", "{" + kRequired + "}", "missing field `observed_at_ms`"),
      fails("an earlier required field is named first", R"({"action_id":"a","delivery":"d","observed_at_ms":1})",
            "missing field `status`"),
      fails("postcondition missing", R"({"action_id":"a","status":"s","delivery":"d"})",
            "missing field `postcondition`"),
      fails("status null", R"({"action_id":"a","status":null,"delivery":"d","postcondition":"p","observed_at_ms":0})",
            "invalid type: null, expected a string"),
      fails("delivery as a number", R"({"action_id":"a","status":"s","delivery":1,"postcondition":"p","observed_at_ms":0})",
            "invalid type: integer `1`, expected a string"),
      ok("an unknown key holding an object with an array is ignored",
         "{" + kRequired + R"(,"extra":{"list":[1,{"x":null}]},"observed_at_ms":0})", kMinimalWritten),
      text_only_fails("status twice", "{" + kRequired + R"(,"status":"completed","observed_at_ms":0})",
                      "duplicate field `status`", kMinimalWritten),
      ok("array of thirteen", array13, array13_written),
      ok("array of fourteen", array13.substr(0, array13.size() - 1) + R"(,"boom"])",
         R"({"action_id":"a","status":"completed","delivery":"confirmed","postcondition":"satisfied","tile_id":null,"target_generation":null,"result_generation":null,"targets":[],"effect":null,"completion_scope":null,"observed_at_ms":5,"error":"boom"})"),
      fails("array of twelve", R"(["a","completed","confirmed","satisfied",null,null,null,[],null,null,null,null])",
            "invalid length 12, expected struct TerminalActionReceipt with 14 elements"),
      fails_differently("array of fifteen", array13.substr(0, array13.size() - 1) + ",null,null]",
                        "trailing characters", "invalid length 15, expected fewer elements in array"),
      ok("a target as an array of one string", "{" + kRequired + R"(,"targets":[["t"]],"observed_at_ms":0})",
         "{" + kRequired +
             R"(,"tile_id":null,"target_generation":null,"result_generation":null,"targets":[{"tile_id":"t","target_generation":null,"result_generation":null}],"effect":null,"completion_scope":null,"observed_at_ms":0,"error":null})"),
      fails("a target as an empty array", "{" + kRequired + R"(,"targets":[[]],"observed_at_ms":0})",
            "invalid length 0, expected struct ActionReceiptTarget with 3 elements"),
      fails("a target without tile_id", "{" + kRequired + R"(,"targets":[{"target_generation":"g"}],"observed_at_ms":0})",
            "missing field `tile_id`"),
      fails("a target of the wrong type", "{" + kRequired + R"(,"targets":["t"],"observed_at_ms":0})",
            R"(invalid type: string "t", expected struct ActionReceiptTarget)"),
      fails("a workspace that does not read", "{" + kRequired + R"(,"workspace":{},"observed_at_ms":0})",
            "missing field `tiles`"),
      fails("a string", R"("receipt")", R"(invalid type: string "receipt", expected struct TerminalActionReceipt)"),
  });
}

TEST(TypesActionReceiptTarget, ReadersAndWrittenForm) {
  types_test::check_cases<ActionReceiptTarget>({
      ok("object", R"({"tile_id":"t","result_generation":"g"})",
         R"({"tile_id":"t","target_generation":null,"result_generation":"g"})"),
      ok("array of three", R"(["t","a","b"])", R"({"tile_id":"t","target_generation":"a","result_generation":"b"})"),
      fails_differently("array of four", R"(["t","a","b","c"])", "trailing characters",
                        "invalid length 4, expected fewer elements in array"),
      fails("null", "null", "invalid type: null, expected struct ActionReceiptTarget"),
  });
}

TEST(TypesTerminalActionReceipt, WholeTextReader) {
  EXPECT_TRUE(TerminalActionReceipt::from_json_text(" \t" + kMinimal + "  \r\n"));
  for (const std::string& tail : std::vector<std::string>{"x", "}", ",", "0", kMinimal}) {
    auto r = TerminalActionReceipt::from_json_text(kMinimal + " " + tail);
    ASSERT_FALSE(r) << tail;
    EXPECT_EQ(r.error().message, "trailing characters") << tail;
  }
  // Empty and cut-off text fail with the reader's own syntax errors.
  for (const std::string& text : std::vector<std::string>{"", "   ", kMinimal.substr(0, 20)}) {
    auto r = TerminalActionReceipt::from_json_text(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().position.has_value()) << text;
  }
  // What the agent writes into a tool result reads back.
  auto full = TerminalActionReceipt::from_value(types_test::parse(
      "{" + kRequired + R"(,"workspace":{"tiles":[["t","T","codex","idle",null]],"connections":[]},"observed_at_ms":3})"));
  ASSERT_TRUE(full);
  auto again = TerminalActionReceipt::from_json_text(full->to_json_text());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *full);
}

TEST(TypesTerminalActionReceipt, ParseRefreshesTheCurrentSnapshot) {
  const std::string with_workspace =
      "{" + kRequired + R"(,"workspace":{"active_project":"new","tiles":[],"connections":[]},"observed_at_ms":0})";
  auto old_snapshot = WorkspaceSnapshot::deserialize(types_test::parse(R"({"active_project":"old","tiles":[],"connections":[]})"));
  ASSERT_TRUE(old_snapshot);

  struct Case {
    const char* name;
    std::string text;
    bool start_empty;
    std::optional<std::string> expected_project;  // nullopt: no snapshot after
  };
  const Case cases[] = {
      {"not a receipt keeps the snapshot", "{\"action_id\":", false, "old"},
      {"not a receipt leaves no snapshot", "[]", true, std::nullopt},
      {"no workspace keeps the snapshot", kMinimal, false, "old"},
      {"a workspace replaces the snapshot", with_workspace, false, "new"},
      {"a workspace fills an empty one", with_workspace, true, "new"},
      {"a receipt whose workspace does not read changes nothing",
       "{" + kRequired + R"(,"workspace":{"tiles":[]},"observed_at_ms":0})", false, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WorkspaceSnapshot> current;
    if (!c.start_empty) current = *old_snapshot;
    types::parse_terminal_action_receipt(c.text, current);
    if (!c.expected_project) {
      EXPECT_FALSE(current.has_value());
    } else {
      ASSERT_TRUE(current.has_value());
      EXPECT_EQ(current->active_project, c.expected_project);
    }
  }
}

}  // namespace
