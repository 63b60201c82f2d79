// vorlith-tests: one thread
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "types_support.hpp"
#include "vorlith_core/types/chat_payload.hpp"
#include "vorlith_core/types/critic_args.hpp"
#include "vorlith_core/types/launch_branch_payload.hpp"
#include "vorlith_core/types/memory_scope.hpp"
#include "vorlith_core/types/run_command.hpp"

namespace {

using namespace vorlith_core;
using types::ChatImage;
using types::ChatMessage;
using types::CriticForkArgs;
using types::LaunchBranchPayload;
using types::RunCommand;
using types_test::fails;
using types_test::fails_differently;
using types_test::ok;
using types_test::text_only_fails;

// Pins the JSON reading, error messages and written form of the run command, chat, critic and
// branch launch records, and the in-place scope change made by memory_scope_entry. The record
// tests hand tables of accepted and refused input to check_cases, while a few direct calls look at
// error positions, lists and the variant held inside a command. The last part builds a small
// tagged enumeration from a bare std::variant and uses it as a record field. For that, the
// alternatives come first, then the TaggedEnum specialization that ties them to tag names, then
// the record that holds the variant.
const std::string kCancel = R"({"operation":"cancel"})";
// Written with the tag first, although one of the cases that expects it supplies the tag last.
const std::string kRetry = R"({"operation":"retry","fork_id":"f","reason":"flaky"})";

// The operation tag selects the variant, and the variant decides how strict the rest is: cancel
// ignores extra members, while steer and retry refuse a member they do not have and list their
// own. The tag may stand anywhere in an object but must come first in an array.
TEST(TypesRunCommand, ReadersAndWrittenForm) {
  // Array lengths in the errors leave out the tag: ["retry","f"] reports length 1 and
  // ["cancel",null] also 1. An object may omit the fork_id of steer, but the array form needs its
  // place filled, so ["steer","go"] fails and ["steer","go",null] passes. A key given twice is an
  // error in text only; a parsed value holds one entry per key, here the later one, which is why
  // instruction "b" is the result expected there.
  types_test::check_cases<RunCommand>({
      ok("cancel", kCancel, kCancel),
      ok("cancel ignores other members", R"({"reason":"x","operation":"cancel","more":{"a":[1]}})", kCancel),
      ok("steer with only an instruction", R"({"operation":"steer","instruction":"go"})",
         R"({"operation":"steer","instruction":"go","fork_id":null})"),
      ok("steer with a null fork is the same", R"({"instruction":"go","fork_id":null,"operation":"steer"})",
         R"({"operation":"steer","instruction":"go","fork_id":null})"),
      ok("steer addressed to a fork", R"({"operation":"steer","fork_id":"f","instruction":"go"})",
         R"({"operation":"steer","instruction":"go","fork_id":"f"})"),
      ok("retry, the tag last", R"({"fork_id":"f","reason":"flaky","operation":"retry"})", kRetry),
      fails("retry with a member of steer", R"({"operation":"retry","fork_id":"f","reason":"r","instruction":"i"})",
            "unknown field `instruction`, expected `fork_id` or `reason`"),
      fails("steer with a member of retry", R"({"operation":"steer","instruction":"i","reason":"r"})",
            "unknown field `reason`, expected `instruction` or `fork_id`"),
      fails("retry without its reason", R"({"operation":"retry","fork_id":"f"})", "missing field `reason`"),
      fails("steer without its instruction", R"({"operation":"steer"})", "missing field `instruction`"),
      fails("retry reason null", R"({"operation":"retry","fork_id":"f","reason":null})",
            "invalid type: null, expected a string"),
      fails("a tag in another case", R"({"operation":"Steer","instruction":"i"})",
            "unknown variant `Steer`, expected one of `steer`, `retry`, `cancel`"),
      fails("a numeric tag", R"({"operation":0})", "invalid type: integer `0`, expected variant identifier"),
      fails("a null tag", R"({"operation":null})", "invalid type: null, expected variant identifier"),
      fails("no tag", R"({"instruction":"i","fork_id":"f","reason":"r"})", "missing field `operation`"),
      fails("an empty object", "{}", "missing field `operation`"),
      text_only_fails("the tag twice", R"({"operation":"cancel","operation":"cancel"})", "duplicate field `operation`",
                      kCancel),
      text_only_fails("a field twice", R"({"operation":"steer","instruction":"a","instruction":"b"})",
                      "duplicate field `instruction`", R"({"operation":"steer","instruction":"b","fork_id":null})"),
      ok("cancel alone as an array", R"(["cancel"])", kCancel),
      fails_differently("cancel followed by anything", R"(["cancel",null])", "trailing characters",
                        "invalid length 1, expected fewer elements in array"),
      ok("retry as an array", R"(["retry","f","flaky"])", kRetry),
      fails("retry with a fork alone", R"(["retry","f"])",
            "invalid length 1, expected struct variant RunCommand::Retry with 2 elements"),
      fails("steer with an instruction alone", R"(["steer","go"])",
            "invalid length 1, expected struct variant RunCommand::Steer with 2 elements"),
      ok("steer as an array with a null fork", R"(["steer","go",null])",
         R"({"operation":"steer","instruction":"go","fork_id":null})"),
      fails_differently("retry with too many elements", R"(["retry","f","r","x"])", "trailing characters",
                        "invalid length 3, expected fewer elements in array"),
      fails("an empty array", "[]", "missing field `operation`"),
      fails("an array with a numeric tag", "[1]", "invalid type: integer `1`, expected variant identifier"),
      fails("a string", R"("cancel")", R"(invalid type: string "cancel", expected internally tagged enum RunCommand)"),
      fails("null", "null", "invalid type: null, expected internally tagged enum RunCommand"),
  });
}

TEST(TypesRunCommand, VariantErrorsInTextPointAtTheObjectsEnd) {
  auto r = record::from_text<RunCommand>("{\"operation\":\"retry\",\n\"fork_id\":\"f\"}");
  ASSERT_FALSE(r);
  // Column 14 of the second line is the closing brace: nine characters for the quoted key, one
  // colon, three for "f", then the brace. Only there is it certain that reason will not follow.
  EXPECT_EQ(r.error().display(), "missing field `reason` at line 2 column 14");
  auto v = record::from_text<RunCommand>(R"({"operation":"retry","fork_id":"f","reason":"r"})");
  ASSERT_TRUE(v);
  // get_if yields a null pointer when another alternative is held, so the assertion below has to
  // come before the pointer is used.
  const auto* retry = std::get_if<RunCommand::Retry>(&v->value);
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->reason, "r");
}

// Neither string is examined for content, so an empty media type and empty data are accepted. With
// both members missing, the error names mediaType, the first in written order.
TEST(TypesChatImage, ReadersAndWrittenForm) {
  // The JSON key is mediaType in camel case, unlike the snake case keys of the other records in
  // these tests.
  const std::string written = R"({"mediaType":"image/jpeg","data":"AAAA"})";
  types_test::check_cases<ChatImage>({
      ok("object", R"({"data":"AAAA","mediaType":"image/jpeg"})", written),
      ok("array", R"(["image/jpeg","AAAA"])", written),
      ok("any two strings", R"({"mediaType":"","data":""})", R"({"mediaType":"","data":""})"),
      fails("without data", R"({"mediaType":"image/jpeg"})", "missing field `data`"),
      fails("without both names mediaType", "{}", "missing field `mediaType`"),
      fails("array of one", R"(["image/jpeg"])", "invalid length 1, expected struct ChatImage with 2 elements"),
      fails("a number", "1", "invalid type: integer `1`, expected struct ChatImage"),
  });
}

TEST(TypesChatMessage, ReadersAndWrittenForm) {
  const std::string written = R"({"role":"user","content":"hi"})";
  // content has to be one plain string. A list of typed blocks is refused as a sequence, not
  // flattened into text.
  types_test::check_cases<ChatMessage>({
      ok("object", written, written),
      ok("an extra key is ignored", R"({"role":"user","content":"hi","id":7})", written),
      ok("array", R"(["user","hi"])", written),
      fails("content blocks are refused", R"({"role":"user","content":[{"type":"text","text":"hi"}]})",
            "invalid type: sequence, expected a string"),
      fails_differently("array of three", R"(["user","hi","x"])", "trailing characters",
                        "invalid length 3, expected fewer elements in array"),
      fails("without role", R"({"content":"hi"})", "missing field `role`"),
  });
}

TEST(TypesChatMessage, AListMustBeAnArray) {
  using List = std::vector<ChatMessage>;
  // nullptr stands for a JSON null here. Null is refused and not taken as an empty list.
  EXPECT_EQ(record::from_value<List>(nullptr).error().message, "invalid type: null, expected a sequence");
  // Object and array forms may be mixed within one list. The first element is a valid array, the
  // second an object without content, and that one failure refuses the whole list.
  auto one_bad = record::from_value<List>(types_test::parse(R"([["user","a"],{"role":"user"}])"));
  ASSERT_FALSE(one_bad);
  // The message is the element's own error and does not say which position in the list it came
  // from.
  EXPECT_EQ(one_bad.error().message, "missing field `content`");
}

// pid is an unsigned 32-bit number and attempt a signed 64-bit one, so -1 is an error for the
// first and a valid value for the second.
TEST(TypesCriticForkArgs, ReadersAndWrittenForm) {
  const std::string bare =
      R"({"fork_id":"f","tile_id":"t","cwd":"/w","pid":null,"attempt":null,"dispatch_id":null,"version":null})";
  // Left without its closing brace so that cases can append further members.
  const std::string required = R"({"fork_id":"f","tile_id":"t","cwd":"/w")";
  // An object may omit all four optional members, but an array must reach at least pid: three
  // strings fail, while the same three followed by null pass and the remaining places are filled
  // with none.
  types_test::check_cases<CriticForkArgs>({
      ok("the three strings alone", required + "}", bare),
      ok("every field", R"(["f","t","/w",4294967295,-1,"d","v"])",
         R"({"fork_id":"f","tile_id":"t","cwd":"/w","pid":4294967295,"attempt":-1,"dispatch_id":"d","version":"v"})"),
      fails("without cwd", R"({"fork_id":"f","tile_id":"t"})", "missing field `cwd`"),
      fails("pid -1", required + R"(,"pid":-1})", "invalid value: integer `-1`, expected u32"),
      fails("pid past 32 bits", required + R"(,"pid":4294967296})", "invalid value: integer `4294967296`, expected u32"),
      fails("attempt fractional", required + R"(,"attempt":1.5})", "invalid type: floating point `1.5`, expected i64"),
      fails("array of three strings", R"(["f","t","/w"])",
            "invalid length 3, expected struct CriticForkArgs with 7 elements"),
      ok("array of four ending in null", R"(["f","t","/w",null])", bare),
      fails_differently("array of eight", R"(["f","t","/w",null,null,null,null,null])", "trailing characters",
                        "invalid length 8, expected fewer elements in array"),
  });
}

// None of the ten fields is optional: an object without prompt and an array of nine both fail.
// Numbers are not read out of strings, so attempt given as "2" is an error.
TEST(TypesLaunchBranchPayload, ReadersAndWrittenForm) {
  // ordinal is negative on purpose of the range: -3 is accepted and written back unchanged.
  const std::string written =
      R"({"schema_version":1,"run_id":"r","fork_id":"f","dispatch_id":"d","attempt":2,"ordinal":-3,"tile_id":"t","agent_type":"codex","cwd":"/w","prompt":"p"})";
  types_test::check_cases<LaunchBranchPayload>({
      ok("object", written, written),
      ok("array", R"([1,"r","f","d",2,-3,"t","codex","/w","p"])", written),
      fails("without prompt",
            R"({"schema_version":1,"run_id":"r","fork_id":"f","dispatch_id":"d","attempt":2,"ordinal":-3,"tile_id":"t","agent_type":"codex","cwd":"/w"})",
            "missing field `prompt`"),
      fails("attempt as digits",
            R"({"schema_version":1,"run_id":"r","fork_id":"f","dispatch_id":"d","attempt":"2","ordinal":-3,"tile_id":"t","agent_type":"codex","cwd":"/w","prompt":"p"})",
            R"(invalid type: string "2", expected i64)"),
      fails("array of nine", R"([1,"r","f","d",2,-3,"t","codex","/w"])",
            "invalid length 9, expected struct LaunchBranchPayload with 10 elements"),
      fails("a boolean", "true", "invalid type: boolean `true`, expected struct LaunchBranchPayload"),
  });
}

// The function changes the entry it is given: true sets scope to "project", false to "user",
// whether or not a scope was there before. Other members stay, and a value that is not an object
// is left as it was.
TEST(TypesMemoryScopeEntry, SetsOrReplacesTheScope) {
  struct Case {
    const char* name;
    const char* entry;
    bool project;
    const char* after;
  };
  const Case cases[] = {
      {"project-scoped replaces user", R"({"name":"a","scope":"user"})", true, R"({"name":"a","scope":"project"})"},
      {"user-scoped replaces project", R"({"scope":"project"})", false, R"({"scope":"user"})"},
      {"added when missing", R"({"name":"a"})", false, R"({"name":"a","scope":"user"})"},
      {"a non-object is left alone", R"(["x"])", true, R"(["x"])"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since the assertion below is shared by all rows.
    SCOPED_TRACE(c.name);
    // Parsed anew for each row because the call below modifies it.
    auto entry = types_test::parse(c.entry);
    types::memory_scope_entry(entry, c.project);
    EXPECT_EQ(entry, types_test::parse(c.after));
  }
}

}  // namespace

// A tagged enumeration held directly as a record field, with no struct of
// its own around the std::variant.
namespace {
namespace tagged_field {
// Has no fields, so two Points compare equal. The operator is still needed: comparing a
// std::variant requires equality on each alternative, and Drawing's defaulted comparison relies on
// it.
struct Point {
  bool operator==(const Point&) const = default;
};
// The initial 0 applies to C++ construction only. JSON without radius is refused, as the missing
// field case further down shows.
struct Circle {
  std::uint32_t radius = 0;
  bool operator==(const Circle&) const = default;
  static const auto& record_description() {
    // The full name Shape::Circle is what appears in the array length error. The tag "circle" is
    // not set here but in the TaggedEnum specialization.
    static const auto d = vorlith_core::record::describe_variant<Circle>(
        "Shape::Circle", vorlith_core::record::UnknownKeys::Reject,
        vorlith_core::record::field("radius", &Circle::radius));
    return d;
  }
};
using Shape = std::variant<Point, Circle>;
}  // namespace tagged_field
}  // namespace

// Shape is only an alias for a std::variant and cannot have a record_description of its own, so
// its description lives in this specialization. The unnamed namespace is closed before it because
// a specialization must be declared in a namespace that encloses the template. It also has to
// precede Drawing, whose description uses the variant.
template <>
struct vorlith_core::record::TaggedEnum<tagged_field::Shape> {
  static const auto& tagged_description() {
    // "kind" is the member that holds the tag. The order point, circle is also the order in which
    // an unknown tag's error lists the choices.
    static const auto d =
        describe_tagged<tagged_field::Shape>("Shape", "kind", unit_variant<tagged_field::Point>("point"),
                                             struct_variant<tagged_field::Circle>("circle"));
    return d;
  }
};

namespace {

struct Drawing {
  tagged_field::Shape shape;
  std::string label;
  bool operator==(const Drawing&) const = default;
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    // The variant is registered like the plain string next to it, with no wrapper. Built once on
    // the first call; later calls return the same object.
    static const auto d = r::describe<Drawing>("Drawing", r::UnknownKeys::Reject, r::field("shape", &Drawing::shape),
                                               r::field("label", &Drawing::label));
    return d;
  }
};

TEST(TypesTaggedField, AVariantHeldDirectlyReadsAndWritesAsATaggedEnum) {
  const std::string circle = R"({"shape":{"kind":"circle","radius":2},"label":"a"})";
  // Tag position, array form and length counting match those of RunCommand: ["circle"] reports
  // length 0 because the tag is not counted. Record and variant choose their form independently,
  // so [["point"],"b"] is valid. A point ignores the stray radius even though Drawing and Circle
  // are both declared to reject unknown keys.
  types_test::check_cases<Drawing>({
      ok("circle", circle, circle),
      ok("the tag last", R"({"label":"a","shape":{"radius":2,"kind":"circle"}})", circle),
      ok("a unit variant ignores other members", R"({"shape":{"kind":"point","radius":2},"label":""})",
         R"({"shape":{"kind":"point"},"label":""})"),
      ok("the variant as an array", R"({"shape":["circle",2],"label":"a"})", circle),
      ok("the record and its variant as arrays", R"([["point"],"b"])", R"({"shape":{"kind":"point"},"label":"b"})"),
      fails("an unknown tag", R"({"shape":{"kind":"square"},"label":"a"})",
            "unknown variant `square`, expected `point` or `circle`"),
      fails("a variant's missing field", R"({"shape":{"kind":"circle"},"label":"a"})", "missing field `radius`"),
      fails("a short array", R"({"shape":["circle"],"label":"a"})",
            "invalid length 0, expected struct variant Shape::Circle with 1 element"),
      fails("a string", R"({"shape":"circle","label":"a"})",
            R"(invalid type: string "circle", expected internally tagged enum Shape)"),
      fails("no shape", R"({"label":"a"})", "missing field `shape`"),
  });
}

}  // namespace
