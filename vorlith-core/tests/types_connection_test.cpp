// vorlith-tests: one thread
#include <gtest/gtest.h>

#include <string>

#include "types_support.hpp"
#include "vorlith_core/types/connection.hpp"
#include "vorlith_core/types/pinned_context.hpp"

namespace {

using namespace vorlith_core;
using types::ConnectionInfo;
using types::FlowProvenance;
using types::PinnedContextInfo;
using types_test::fails;
using types_test::fails_differently;
using types_test::ok;
using types_test::text_only_fails;

// Pins how three record types are read from JSON objects and arrays, which message a refused input
// gives, and how an accepted one is written back. Each type has a table of cases for check_cases
// that pairs accepted input with its written form and refused input with its error. Where reading
// text and reading a parsed value part ways, fails_differently and text_only_fails carry both
// outcomes. The strings and with() below build the long connection objects, so a case shows little
// more than the member it is about. The last test calls deserialize directly and looks at single
// fields and at the error position.
const std::string kRequired = R"("id":"c","from_tile_id":"a","to_tile_id":"b","round":1,"max_rounds":3,"active":true)";
// The eleven optional members as null, in the order they are written back. with() searches this
// string for a quoted key followed directly by :null, so a space after a colon would break it.
const std::string kRestNone =
    R"("flow_kind":null,"trigger":null,"trigger_pattern":null,"transform":null,"transform_template":null,"cooldown_ms":null,"stop_keyword":null,"flow_provenance":null,"timer_fires_at":null,"in_flight":null,"last_decision":null)";
// Has to stay below kRequired and kRestNone: strings at namespace scope in one source file are
// initialised in order of definition, so higher up it would join strings not yet constructed.
// Absent optional members are written as null rather than left out, which is why input with the
// required members alone is expected to come back as this.
const std::string kBareConnection = "{" + kRequired + "," + kRestNone + "}";

// A connection with `key` set to `value`, written as the reader gives it back.
std::string with(const std::string& key, const std::string& value) {
  std::string rest = kRestNone;
  // Both quotes are part of the search, so "transform" cannot match inside "transform_template".
  // The key must be one of those in kRestNone; otherwise find returns npos and the replace below
  // throws std::out_of_range.
  auto at = rest.find("\"" + key + "\":null");
  // The 7 is two quotes, one colon and the four letters of null: for cooldown_ms, 11 + 7 = 18
  // characters are swapped out. The value goes in as raw JSON, so a string must bring its own
  // quotes.
  rest.replace(at, key.size() + 7, "\"" + key + "\":" + value);
  return "{" + kRequired + "," + rest + "}";
}

// An object may leave out the eleven optional members, and an array may stop after its six
// required values. One value fewer fails, and that message names all 17 fields, not the six that
// would have been enough.
TEST(TypesConnectionInfo, ReadersAndWrittenForm) {
  // Serves as both input and expected output, so it must keep the written member order. It also
  // holds the upper limits: 4294967295 is the largest 32-bit round and 18446744073709551615 the
  // largest 64-bit timer, while max_rounds and cooldown_ms sit at 0.
  const std::string full =
      R"({"id":"c","from_tile_id":"a","to_tile_id":"a","round":4294967295,"max_rounds":0,"active":false,"flow_kind":"pipeline","trigger":"later","trigger_pattern":"DONE.*","transform":"raw","transform_template":"hand off","cooldown_ms":0,"stop_keyword":"STOP","flow_provenance":{"flow_id":"f","run_seq":2,"edited_by_user":true},"timer_fires_at":18446744073709551615,"in_flight":"yes","last_decision":{"route":["b"]}})";
  // A number's spelling decides its error. 4294967296 is still an integer, so round reports an
  // invalid value, but 18446744073709551616 no longer fits 64 bits, turns into a floating point
  // number and makes the timer report an invalid type; 3.0 and 1e3 are refused as floating point
  // too. For last_decision only null means none: false, 0, "" and [] are kept. In the case with id
  // twice, substr(9) drops the nine characters "id":"c", from kRequired, so the key appears
  // exactly two times.
  types_test::check_cases<ConnectionInfo>({
      ok("the six required fields alone", "{" + kRequired + "}", kBareConnection),
      ok("every field, self-connection and unknown trigger included", full, full),
      ok("array of the six required values", R"(["c","a","b",1,3,true])", kBareConnection),
      fails("array of five", R"(["c","a","b",1,3])", "invalid length 5, expected struct ConnectionInfo with 17 elements"),
      fails_differently("array of eighteen", R"(["c","a","b",1,3,true,null,null,null,null,null,null,null,null,null,null,null,null])",
                        "trailing characters", "invalid length 18, expected fewer elements in array"),
      fails("missing round and active names round", R"({"id":"c","from_tile_id":"a","to_tile_id":"b","max_rounds":3})",
            "missing field `round`"),
      fails("missing active alone", R"({"id":"c","from_tile_id":"a","to_tile_id":"b","round":1,"max_rounds":3})",
            "missing field `active`"),
      fails("round past 32 bits", R"({"id":"c","from_tile_id":"a","to_tile_id":"b","round":4294967296,"max_rounds":3,"active":true})",
            "invalid value: integer `4294967296`, expected u32"),
      fails("round negative", R"({"id":"c","from_tile_id":"a","to_tile_id":"b","round":-1,"max_rounds":3,"active":true})",
            "invalid value: integer `-1`, expected u32"),
      fails("round written as 3.0", R"({"id":"c","from_tile_id":"a","to_tile_id":"b","round":3.0,"max_rounds":3,"active":true})",
            "invalid type: floating point `3.0`, expected u32"),
      fails("max_rounds with an exponent", R"({"id":"c","from_tile_id":"a","to_tile_id":"b","round":3,"max_rounds":1e3,"active":true})",
            "invalid type: floating point `1000.0`, expected u32"),
      fails("round as a string", R"({"id":"c","from_tile_id":"a","to_tile_id":"b","round":"3","max_rounds":3,"active":true})",
            R"(invalid type: string "3", expected u32)"),
      fails("round null", R"({"id":"c","from_tile_id":"a","to_tile_id":"b","round":null,"max_rounds":3,"active":true})",
            "invalid type: null, expected u32"),
      fails("active as a number", R"({"id":"c","from_tile_id":"a","to_tile_id":"b","round":3,"max_rounds":3,"active":1})",
            "invalid type: integer `1`, expected a boolean"),
      ok("cooldown null is none", "{" + kRequired + R"(,"cooldown_ms":null})", kBareConnection),
      ok("cooldown 0 is present", "{" + kRequired + R"(,"cooldown_ms":0})", with("cooldown_ms", "0")),
      fails("timer past 64 bits", "{" + kRequired + R"(,"timer_fires_at":18446744073709551616})",
            "invalid type: floating point `1.8446744073709552e19`, expected u64"),
      fails("timer negative", "{" + kRequired + R"(,"timer_fires_at":-2})", "invalid value: integer `-2`, expected u64"),
      ok("provenance null is none", "{" + kRequired + R"(,"flow_provenance":null})", kBareConnection),
      fails("provenance as an empty object", "{" + kRequired + R"(,"flow_provenance":{}})", "missing field `flow_id`"),
      ok("provenance as an array", "{" + kRequired + R"(,"flow_provenance":["f",7,false]})",
         with("flow_provenance", R"({"flow_id":"f","run_seq":7,"edited_by_user":false})")),
      fails("provenance array of two", "{" + kRequired + R"(,"flow_provenance":["f",7]})",
            "invalid length 2, expected struct FlowProvenance with 3 elements"),
      fails("provenance of the wrong type", "{" + kRequired + R"(,"flow_provenance":"f"})",
            R"(invalid type: string "f", expected struct FlowProvenance)"),
      ok("last decision false", "{" + kRequired + R"(,"last_decision":false})", with("last_decision", "false")),
      ok("last decision 0", "{" + kRequired + R"(,"last_decision":0})", with("last_decision", "0")),
      ok("last decision empty string", "{" + kRequired + R"(,"last_decision":""})", with("last_decision", R"("")")),
      ok("last decision empty array", "{" + kRequired + R"(,"last_decision":[]})", with("last_decision", "[]")),
      ok("last decision nested", "{" + kRequired + R"(,"last_decision":{"a":{"b":[1,null]}}})",
         with("last_decision", R"({"a":{"b":[1,null]}})")),
      ok("last decision null is none", "{" + kRequired + R"(,"last_decision":null})", kBareConnection),
      ok("an unknown key with nested JSON is ignored", "{" + kRequired + R"(,"later":{"x":[{"y":[]}]}})", kBareConnection),
      text_only_fails("id twice", R"({"id":"c","id":"c",)" + kRequired.substr(9) + "}", "duplicate field `id`",
                      kBareConnection),
      fails("a string field given a number", "{" + kRequired + R"(,"trigger":5})",
            "invalid type: integer `5`, expected a string"),
      fails("a string", R"("c")", R"(invalid type: string "c", expected struct ConnectionInfo)"),
  });
}

// All three fields are required here, so unlike a connection the array form has a single valid
// length. Two values fail in the provenance case of the connection table, four fail below.
TEST(TypesFlowProvenance, ReadersAndWrittenForm) {
  // The object case supplies its keys in the reverse of this order, which shows that the output
  // order comes from the type and not from the input.
  const std::string written = R"({"flow_id":"f","run_seq":2,"edited_by_user":true})";
  types_test::check_cases<FlowProvenance>({
      ok("object", R"({"edited_by_user":true,"run_seq":2,"flow_id":"f"})", written),
      ok("array", R"(["f",2,true])", written),
      fails("missing edited_by_user", R"({"flow_id":"f","run_seq":2})", "missing field `edited_by_user`"),
      fails("run_seq negative", R"(["f",-1,true])", "invalid value: integer `-1`, expected u32"),
      fails_differently("array of four", R"(["f",2,true,1])", "trailing characters",
                        "invalid length 4, expected fewer elements in array"),
      fails("null", "null", "invalid type: null, expected struct FlowProvenance"),
  });
}

// Three kinds of field meet in this record. id, kind and title are required; fields such as cwd
// read both absence and null as none; the canvas positions and the two truncated flags may be
// absent, but a null in them is an error.
TEST(TypesPinnedContextInfo, ReadersAndWrittenForm) {
  // Leaves the object open and ends in a comma, so a member must follow directly. Compare required
  // below, which has no trailing comma.
  const std::string head = R"({"id":"p","kind":"note","title":"Notes",)";
  // Absent canvas positions are written as 0.0 and absent flags as false, while the other absent
  // fields become null.
  const std::string bare =
      head +
      R"("frame_id":null,"cwd":null,"file_path":null,"canvas_x":0.0,"canvas_y":0.0,"content":null,"content_truncated":false,"agent_type":null,"state":null,"recent_output":null,"recent_output_total_lines":null,"recent_output_truncated":false})";
  // The fifteen-value array in the table gives canvas_y as -3 and still expects -3.0 here, since
  // an integer is accepted for a floating point field and written back with a fraction.
  const std::string full =
      head +
      R"("frame_id":"f","cwd":"/w","file_path":"/w/a.md","canvas_x":12.5,"canvas_y":-3.0,"content":"text","content_truncated":true,"agent_type":"amp","state":"idle","recent_output":["x"],"recent_output_total_lines":9,"recent_output_truncated":true})";
  // Open at the end so that a case can append either a closing brace or a comma, one more member
  // and the brace.
  const std::string required = R"({"id":"p","kind":"note","title":"Notes")";
  // An empty recent_output list is written back as [] and stays distinct from null. One number
  // among its lines fails the whole record.
  types_test::check_cases<PinnedContextInfo>({
      ok("id, kind and title alone", required + "}", bare),
      ok("every field", full, full),
      ok("array of three", R"(["p","note","Notes"])", bare),
      ok("array of fifteen", R"(["p","note","Notes","f","/w","/w/a.md",12.5,-3,"text",true,"amp","idle",["x"],9,true])",
         full),
      fails("array of two", R"(["p","note"])", "invalid length 2, expected struct PinnedContextInfo with 15 elements"),
      fails_differently("array of sixteen",
                        R"(["p","note","Notes",null,null,null,0,0,null,false,null,null,null,null,false,0])",
                        "trailing characters", "invalid length 16, expected fewer elements in array"),
      ok("canvas_x given as an integer", required + R"(,"canvas_x":12})",
         head + R"("frame_id":null,"cwd":null,"file_path":null,"canvas_x":12.0,"canvas_y":0.0,"content":null,"content_truncated":false,"agent_type":null,"state":null,"recent_output":null,"recent_output_total_lines":null,"recent_output_truncated":false})"),
      fails("canvas_x null", required + R"(,"canvas_x":null})", "invalid type: null, expected f64"),
      fails("canvas_y as a string", required + R"(,"canvas_y":"12"})", R"(invalid type: string "12", expected f64)"),
      fails("content_truncated null", required + R"(,"content_truncated":null})",
            "invalid type: null, expected a boolean"),
      fails("recent_output_truncated null", required + R"(,"recent_output_truncated":null})",
            "invalid type: null, expected a boolean"),
      ok("empty output lines are not none", required + R"(,"recent_output":[]})",
         head + R"("frame_id":null,"cwd":null,"file_path":null,"canvas_x":0.0,"canvas_y":0.0,"content":null,"content_truncated":false,"agent_type":null,"state":null,"recent_output":[],"recent_output_total_lines":null,"recent_output_truncated":false})"),
      fails("a number among the output lines", required + R"(,"recent_output":[1]})",
            "invalid type: integer `1`, expected a string"),
      fails("total lines negative names the size type", required + R"(,"recent_output_total_lines":-1})",
            "invalid value: integer `-1`, expected usize"),
      ok("nulls of the other optional fields read as none",
         required + R"(,"frame_id":null,"content":null,"recent_output":null,"recent_output_total_lines":null})", bare),
      ok("an unknown key with nested JSON is ignored", required + R"(,"pin":{"a":[1,{"b":2}]}})", bare),
      fails("missing title", R"({"id":"p","kind":"note"})", "missing field `title`"),
      fails("a number", "1.5", "invalid type: floating point `1.5`, expected struct PinnedContextInfo"),
  });
}

TEST(TypesConnectionInfo, ElementReadersAreTheSnapshotsOwn) {
  // The string_view picks the overload that reads text; the calls further down pass an already
  // parsed value instead.
  auto text = ConnectionInfo::deserialize(std::string_view(R"(["c","a","b",1,3])"));
  ASSERT_FALSE(text);
  // Text errors carry a position. Column 17 is the closing bracket of the 17-character input, the
  // point where the array turns out to be too short.
  EXPECT_EQ(text.error().display(),
            "invalid length 5, expected struct ConnectionInfo with 17 elements at line 1 column 17");
  auto value = PinnedContextInfo::deserialize(types_test::parse(R"({"id":"p","kind":"k","title":"t"})"));
  // ASSERT rather than EXPECT, because the next line dereferences the result and that is valid
  // only after a successful read.
  ASSERT_TRUE(value);
  // Looks at the field itself, so the default for an absent canvas_x is confirmed apart from how
  // it is written.
  EXPECT_EQ(value->canvas_x, 0.0);
  auto provenance = FlowProvenance::deserialize(types_test::parse(R"(["f",1,false])"));
  ASSERT_TRUE(provenance);
  EXPECT_EQ(provenance->run_seq, 1u);
}

}  // namespace
