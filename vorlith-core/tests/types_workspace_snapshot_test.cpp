// vorlith-tests: one thread
#include <gtest/gtest.h>

#include <string>

#include "types_support.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/types/workspace_snapshot.hpp"

namespace {

using namespace vorlith_core;
using types::FrameInfo;
using types::TileInfo;
using types::WorkspaceAttention;
using types::WorkspaceSnapshot;
using types_test::fails;
using types_test::fails_differently;
using types_test::ok;
using types_test::text_only_fails;

// Written form of a snapshot with nothing optional set. Absent `active_project` and
// `recent_events` are still written as null, while an absent `attention` and an empty
// `pinned_context` leave no key at all. Reading `{"tiles":[],"connections":[]}` and writing it
// back therefore gains exactly three keys. The comparison is on exact text, so key order and the
// lack of spaces are part of what is checked.
const std::string kEmptySnapshot =
    R"({"active_project":null,"tiles":[],"frames":[],"connections":[],"recent_events":null})";
// What both `{}` and `[]` read as: the three single ids become null, but `revision` becomes an
// empty string and `observed_at_ms` zero. The string is also spliced into snapshot expectations
// below, so a changed default shows up in both tests.
const std::string kDefaultAttention =
    R"({"focused_tile_id":null,"selected_tile_ids":[],"last_interacted_tile_id":null,"active_frame_id":null,"revision":"","observed_at_ms":0})";
// A tile with its four required strings and every other field absent.
const std::string kTileHead = R"({"id":"t","title":"T","agent_type":"codex","state":"idle",)";
// The tail starts at `frame_id` and carries the closing brace, while `kTileHead` ends in a comma
// with its brace still open. Neither half is JSON alone; `cwd` has to be put between them. An
// absent tile field is written as null rather than left out, and the truncation flag as false.
const std::string kTileRestAbsent =
    R"("frame_id":null,"state_source":null,"state_age_ms":null,"target_generation":null,"output_revision":null,"output_digest":null,"recent_output":null,"recent_output_line_count":null,"recent_output_total_lines":null,"recent_output_truncated":false,"agent_name":null})";
// These strings are built at start-up in the order they are defined in this file, so this one has
// to stay below the two it joins. `cwd` comes right after `state` in the written order.
const std::string kBareTile = kTileHead + R"("cwd":null,)" + kTileRestAbsent;

// Being absent, being null and being empty are three different inputs here. A null `attention`
// reads as absent and is not written, but `{}` or `[]` makes it present with defaults. A null
// `recent_events` is absent, while an empty list is kept as `[]`. `frames` and `pinned_context`
// may be left out but refuse null.
TEST(TypesWorkspaceSnapshot, ReadersAndWrittenForm) {
  // The array form is positional: active_project, attention, tiles, frames, connections,
  // pinned_context, recent_events. A missing element fails only where its field has no default,
  // and the length reported is the index reached. For `[null,null,[]]`, index 3 (frames) falls
  // back to its default and index 4 (connections) does not, hence "invalid length 4". For
  // `["p",null]` it is already index 2, tiles. With a repeated key the text reader stops, while
  // the parsed value keeps the later entry, so `active_project` reads as "p".
  types_test::check_cases<WorkspaceSnapshot>({
      fails("empty object names tiles first", "{}", "missing field `tiles`"),
      fails("tiles alone names connections", R"({"tiles":[]})", "missing field `connections`"),
      ok("tiles and connections suffice", R"({"tiles":[],"connections":[]})", kEmptySnapshot),
      ok("nulls of optional fields read as absent",
         R"({"active_project":null,"attention":null,"recent_events":null,"tiles":[],"connections":[]})",
         kEmptySnapshot),
      fails("frames null", R"({"tiles":[],"connections":[],"frames":null})",
            "invalid type: null, expected a sequence"),
      fails("pinned_context null", R"({"tiles":[],"connections":[],"pinned_context":null})",
            "invalid type: null, expected a sequence"),
      fails("tiles as an object", R"({"tiles":{},"connections":[]})", "invalid type: map, expected a sequence"),
      fails("connections as a number", R"({"tiles":[],"connections":5})",
            "invalid type: integer `5`, expected a sequence"),
      ok("unknown keys with any value are skipped everywhere",
         R"({"x":{"deep":[1,{"y":null}]},"tiles":[{"id":"t","title":"T","agent_type":"codex","state":"idle","zz":[[]]}],)"
         R"("connections":[],"attention":{"other":{"a":1}},"frames":[{"id":"f","name":"n","path":"/p","more":true}]})",
         R"({"active_project":null,"attention":)" + kDefaultAttention + R"(,"tiles":[)" + kBareTile +
             R"(],"frames":[{"id":"f","name":"n","path":"/p"}],"connections":[],"recent_events":null})"),
      text_only_fails("tiles twice", R"({"tiles":[],"connections":[],"tiles":[]})", "duplicate field `tiles`",
                      kEmptySnapshot),
      text_only_fails("a key seen as null counts as seen",
                      R"({"active_project":null,"tiles":[],"connections":[],"active_project":"p"})",
                      "duplicate field `active_project`",
                      R"({"active_project":"p","tiles":[],"frames":[],"connections":[],"recent_events":null})"),
      ok("attention as an empty object is present with defaults", R"({"attention":{},"tiles":[],"connections":[]})",
         R"({"active_project":null,"attention":)" + kDefaultAttention +
             R"(,"tiles":[],"frames":[],"connections":[],"recent_events":null})"),
      ok("attention as an empty array is present with defaults", R"({"attention":[],"tiles":[],"connections":[]})",
         R"({"active_project":null,"attention":)" + kDefaultAttention +
             R"(,"tiles":[],"frames":[],"connections":[],"recent_events":null})"),
      ok("recent events of every kind are kept as they are",
         R"({"tiles":[],"connections":[],"recent_events":[1,"two",null,{"k":[true,2.5]},[]]})",
         R"({"active_project":null,"tiles":[],"frames":[],"connections":[],"recent_events":[1,"two",null,{"k":[true,2.5]},[]]})"),
      ok("an empty recent events list is not absent", R"({"tiles":[],"connections":[],"recent_events":[]})",
         R"({"active_project":null,"tiles":[],"frames":[],"connections":[],"recent_events":[]})"),
      ok("pinned context is written when not empty",
         R"({"tiles":[],"connections":[],"pinned_context":[["p","note","Notes"]]})",
         R"({"active_project":null,"tiles":[],"frames":[],"connections":[],"pinned_context":[{"id":"p","kind":"note","title":"Notes","frame_id":null,"cwd":null,"file_path":null,"canvas_x":0.0,"canvas_y":0.0,"content":null,"content_truncated":false,"agent_type":null,"state":null,"recent_output":null,"recent_output_total_lines":null,"recent_output_truncated":false}],"recent_events":null})"),
      fails("array of three: frames defaults, connections is missing", R"([null,null,[]])",
            "invalid length 4, expected struct WorkspaceSnapshot with 7 elements"),
      fails("array of two", R"(["p",null])", "invalid length 2, expected struct WorkspaceSnapshot with 7 elements"),
      ok("array of five", R"(["p",null,[],[],[]])",
         R"({"active_project":"p","tiles":[],"frames":[],"connections":[],"recent_events":null})"),
      fails("array form: frames must be an array", R"([null,null,[],null,[]])",
            "invalid type: null, expected a sequence"),
      ok("array of seven", R"([null,{},[],[],[],[],[0]])",
         R"({"active_project":null,"attention":)" + kDefaultAttention +
             R"(,"tiles":[],"frames":[],"connections":[],"recent_events":[0]})"),
      fails_differently("array of eight", R"([null,null,[],[],[],[],null,1])", "trailing characters",
                        "invalid length 8, expected fewer elements in array"),
      fails("a string", R"("snapshot")", R"(invalid type: string "snapshot", expected struct WorkspaceSnapshot)"),
      fails("a number", "5", "invalid type: integer `5`, expected struct WorkspaceSnapshot"),
      fails("null", "null", "invalid type: null, expected struct WorkspaceSnapshot"),
      fails("a bad tile fails the whole snapshot", R"({"tiles":[{"id":1}],"connections":[]})",
            "invalid type: integer `1`, expected a string"),
      fails("a tile that is not a record", R"({"tiles":[true],"connections":[]})",
            "invalid type: boolean `true`, expected struct TileInfo"),
      fails("a frame that is not a record", R"({"tiles":[],"frames":["f"],"connections":[]})",
            R"(invalid type: string "f", expected struct FrameInfo)"),
      fails("a connection's error is passed on", R"({"tiles":[],"connections":["c"]})",
            R"(invalid type: string "c", expected struct ConnectionInfo)"),
      fails("a pinned item's error is passed on", R"({"tiles":[],"connections":[],"pinned_context":[{}]})",
            "missing field `id`"),
      fails("attention of the wrong type", R"({"attention":"a","tiles":[],"connections":[]})",
            R"(invalid type: string "a", expected struct WorkspaceAttention)"),
  });
}

// No field is required here, so an array may stop at any point: `["a",["x"]]` fills the first two
// fields and defaults the other four. Leaving a field out is not the same as giving null, though.
// The three single ids take null, but `revision`, `selected_tile_ids` and `observed_at_ms` refuse
// it.
TEST(TypesWorkspaceAttention, ReadersAndWrittenForm) {
  // 18446744073709551615 is the largest unsigned 64-bit value and must survive reading and writing
  // digit for digit, which a detour through a double would not allow. The wording of number errors
  // depends on the kind of number: `-5` is an integer out of range and gives "invalid value",
  // while `1e3` counts as floating point, although it is whole, and gives "invalid type".
  types_test::check_cases<WorkspaceAttention>({
      ok("empty object", "{}", kDefaultAttention),
      ok("empty array", "[]", kDefaultAttention),
      ok("every field",
         R"({"focused_tile_id":"a","selected_tile_ids":["b","a"],"last_interacted_tile_id":"c","active_frame_id":"f","revision":"r7","observed_at_ms":18446744073709551615})",
         R"({"focused_tile_id":"a","selected_tile_ids":["b","a"],"last_interacted_tile_id":"c","active_frame_id":"f","revision":"r7","observed_at_ms":18446744073709551615})"),
      ok("array of two", R"(["a",["x"]])",
         R"({"focused_tile_id":"a","selected_tile_ids":["x"],"last_interacted_tile_id":null,"active_frame_id":null,"revision":"","observed_at_ms":0})"),
      fails("revision null", R"({"revision":null})", "invalid type: null, expected a string"),
      fails("revision as a number", R"({"revision":3})", "invalid type: integer `3`, expected a string"),
      fails("selected ids null", R"({"selected_tile_ids":null})", "invalid type: null, expected a sequence"),
      fails("a null selected id", R"({"selected_tile_ids":["a",null]})", "invalid type: null, expected a string"),
      fails("observed_at_ms null", R"({"observed_at_ms":null})", "invalid type: null, expected u64"),
      fails("observed_at_ms with an exponent", R"({"observed_at_ms":1e3})",
            "invalid type: floating point `1000.0`, expected u64"),
      fails("observed_at_ms negative", R"({"observed_at_ms":-5})", "invalid value: integer `-5`, expected u64"),
      fails_differently("array of seven", R"([null,[],null,null,"",0,0])", "trailing characters",
                        "invalid length 7, expected fewer elements in array"),
      fails("a string", R"("a")", R"(invalid type: string "a", expected struct WorkspaceAttention)"),
  });
}

// `cwd` behaves differently in the two forms. An object may leave it out, but an array has to hold
// an element for it, even a null one: four elements fail with "invalid length 4", and five ending
// in null read as the bare tile. The fields after it may be missing from either form.
TEST(TypesTileInfo, ReadersAndWrittenForm) {
  // One element per field in written order, each with a different value, so two swapped fields of
  // the same type would change the written text. The case with seventeen elements cuts off the
  // last character and appends `,null]`, so this string has to end in the closing bracket with
  // nothing after it.
  const std::string full_array =
      R"(["t","T","codex","idle","/w","f","pty",12,"g1",3,"d",["a","b"],2,40,true,"Ada"])";
  // Used as input and as expected output, so it has to match the writer byte for byte: compact,
  // with the keys in field order.
  const std::string full_written =
      kTileHead +
      R"("cwd":"/w","frame_id":"f","state_source":"pty","state_age_ms":12,"target_generation":"g1","output_revision":3,"output_digest":"d","recent_output":["a","b"],"recent_output_line_count":2,"recent_output_total_lines":40,"recent_output_truncated":true,"agent_name":"Ada"})";
  // Has no braces, so that a case can close it at once or append its own fields; an appended piece
  // has to begin with a comma.
  const std::string required = R"("id":"t","title":"T","agent_type":"codex","state":"idle")";
  // Missing keys are reported in field order, whatever order the input has:
  // `{"id":"t","state":"s"}` lacks both title and agent_type, and title is named. Range errors
  // name the field's own integer type, so the two output line counts say usize where the age and
  // the revision say u64. 18446744073709551616 is one past the 64-bit range; it is parsed as
  // floating point and so fails as a wrong type, not as a value out of range.
  types_test::check_cases<TileInfo>({
      ok("object without cwd", "{" + required + "}", kBareTile),
      ok("every field as an object", full_written, full_written),
      ok("every field as an array", full_array, full_written),
      fails("required keys in order: id", R"({"title":"T","agent_type":"a","state":"s"})", "missing field `id`"),
      fails("required keys in order: title", R"({"id":"t","state":"s"})", "missing field `title`"),
      fails("required keys in order: agent_type", R"({"id":"t","title":"T","state":"s"})",
            "missing field `agent_type`"),
      fails("required keys in order: state", R"({"id":"t","title":"T","agent_type":"a"})", "missing field `state`"),
      fails("array of four: cwd must be there", R"(["t","T","codex","idle"])",
            "invalid length 4, expected struct TileInfo with 16 elements"),
      ok("array of five with a null cwd", R"(["t","T","codex","idle",null])", kBareTile),
      fails_differently("array of seventeen", full_array.substr(0, full_array.size() - 1) + ",null]",
                        "trailing characters", "invalid length 17, expected fewer elements in array"),
      fails("title null", R"({"id":"t","title":null,"agent_type":"a","state":"s"})",
            "invalid type: null, expected a string"),
      fails("state_age_ms negative names u64", "{" + required + R"(,"state_age_ms":-1})",
            "invalid value: integer `-1`, expected u64"),
      fails("line count negative names the size type", "{" + required + R"(,"recent_output_line_count":-1})",
            "invalid value: integer `-1`, expected usize"),
      fails("total lines fractional names the size type", "{" + required + R"(,"recent_output_total_lines":0.5})",
            "invalid type: floating point `0.5`, expected usize"),
      fails("output_revision with a fraction", "{" + required + R"(,"output_revision":1.5})",
            "invalid type: floating point `1.5`, expected u64"),
      fails("output_revision past 64 bits", "{" + required + R"(,"output_revision":18446744073709551616})",
            "invalid type: floating point `1.8446744073709552e19`, expected u64"),
      fails("output_revision as a string", "{" + required + R"(,"output_revision":"3"})",
            R"(invalid type: string "3", expected u64)"),
      ok("optional integers and strings read null as absent",
         "{" + required + R"(,"cwd":null,"state_age_ms":null,"recent_output":null,"agent_name":null})", kBareTile),
      fails("truncation flag null", "{" + required + R"(,"recent_output_truncated":null})",
            "invalid type: null, expected a boolean"),
      fails("a number among the output lines", "{" + required + R"(,"recent_output":["a",1]})",
            "invalid type: integer `1`, expected a string"),
      fails("output lines as a string", "{" + required + R"(,"recent_output":"a"})",
            R"(invalid type: string "a", expected a sequence)"),
      ok("empty output lines are not absent", "{" + required + R"(,"recent_output":[]})",
         kTileHead + R"("cwd":null,"frame_id":null,"state_source":null,"state_age_ms":null,"target_generation":null,"output_revision":null,"output_digest":null,"recent_output":[],"recent_output_line_count":null,"recent_output_total_lines":null,"recent_output_truncated":false,"agent_name":null})"),
      ok("counts that disagree with the lines are accepted",
         "{" + required + R"(,"recent_output":["a"],"recent_output_line_count":9})",
         kTileHead + R"("cwd":null,"frame_id":null,"state_source":null,"state_age_ms":null,"target_generation":null,"output_revision":null,"output_digest":null,"recent_output":["a"],"recent_output_line_count":9,"recent_output_total_lines":null,"recent_output_truncated":false,"agent_name":null})"),
      fails("keys match case-sensitively", R"({"ID":"t","title":"T","agent_type":"a","state":"s"})",
            "missing field `id`"),
  });
}

// All three strings are required, so two elements are too few and nothing is defaulted.
TEST(TypesFrameInfo, ReadersAndWrittenForm) {
  // Object keys may come in any order, but the record is always written as id, name, path. Array
  // elements are taken in that same order. With a fourth element the text reader stops where it
  // expects the closing bracket, while the value reader can report the full length of 4.
  types_test::check_cases<FrameInfo>({
      ok("object", R"({"path":"/p","name":"n","id":"f"})", R"({"id":"f","name":"n","path":"/p"})"),
      ok("array", R"(["f","n","/p"])", R"({"id":"f","name":"n","path":"/p"})"),
      fails("array of two", R"(["f","n"])", "invalid length 2, expected struct FrameInfo with 3 elements"),
      fails_differently("array of four", R"(["f","n","/p","x"])", "trailing characters",
                        "invalid length 4, expected fewer elements in array"),
      fails("missing path", R"({"id":"f","name":"n"})", "missing field `path`"),
      fails("name null", R"({"id":"f","name":null,"path":"/p"})", "invalid type: null, expected a string"),
      fails("a sequence is not enough for a frame", "7", "invalid type: integer `7`, expected struct FrameInfo"),
  });
}

// The message is the same for both readers; only the text reader can say where it happened.
TEST(TypesWorkspaceSnapshot, TextErrorsCarryTheirPosition) {
  // The `\n` has to be a real line break, so this is not a raw string. On the second line
  // `"connections"` takes 13 columns with its quotes and the colon is the 14th, which puts the 5
  // at column 15. The explicit string_view selects the reader that takes text.
  auto r = WorkspaceSnapshot::deserialize(std::string_view("{\"tiles\":[],\n\"connections\":5}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid type: integer `5`, expected a sequence at line 2 column 15");

  // The input is well-formed JSON, so the parse succeeds and the typed read is what fails. A
  // parsed value no longer knows its lines and columns, so the message stands alone.
  auto v = WorkspaceSnapshot::deserialize(types_test::parse("{\"tiles\":[],\n\"connections\":5}"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), "invalid type: integer `5`, expected a sequence");
}

// Covers nesting as well as indentation: each level adds two spaces, empty lists stay on one line
// as `[]`, and no line break follows the last brace.
TEST(TypesWorkspaceSnapshot, PrettyWrittenFormUsesTwoSpaces) {
  // The frame is given as an array but comes out as an object with named keys, since the writer
  // has one form whatever was read.
  auto r = WorkspaceSnapshot::deserialize(
      types_test::parse(R"({"tiles":[],"connections":[],"frames":[["f","n","/p"]],"recent_events":[{"a":1}]})"));
  // Stops the test on a failed read, because the next statement dereferences the result.
  ASSERT_TRUE(r);
  EXPECT_EQ(record::to_pretty_text(*r),
            "{\n"
            "  \"active_project\": null,\n"
            "  \"tiles\": [],\n"
            "  \"frames\": [\n"
            "    {\n"
            "      \"id\": \"f\",\n"
            "      \"name\": \"n\",\n"
            "      \"path\": \"/p\"\n"
            "    }\n"
            "  ],\n"
            "  \"connections\": [],\n"
            "  \"recent_events\": [\n"
            "    {\n"
            "      \"a\": 1\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
