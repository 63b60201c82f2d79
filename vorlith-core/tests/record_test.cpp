// vorlith-tests: one thread
// The record machinery: the same table drives reading from text, reading
// from a parsed value and writing, with the shared error texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"

namespace {

namespace record = vorlith_core::record;

enum class Shade { Light, Dark };

struct Sample {
  std::string name;
  std::uint16_t count = 0;
  std::optional<std::string> note;
  std::string style;
  std::vector<std::int32_t> values;
  bool flag = false;

  static const auto& record_description() {
    static const auto d = record::describe<Sample>(
        "Sample", record::UnknownKeys::Reject, record::field("name", &Sample::name),
        record::field("count", &Sample::count), record::omit_if_absent(record::field("note", &Sample::note)),
        record::defaulted("style", &Sample::style, [] { return std::string("plain"); }),
        record::field("values", &Sample::values), record::defaulted("flag", &Sample::flag, [] { return false; }));
    return d;
  }
};

struct Lenient {
  std::optional<double> ratio;
  Shade shade = Shade::Light;
  nlohmann::json extra;

  static const auto& record_description() {
    static const auto d = record::describe<Lenient>("Lenient", record::UnknownKeys::Skip,
                                                    record::field("ratio", &Lenient::ratio),
                                                    record::field("shade", &Lenient::shade),
                                                    record::field("extra", &Lenient::extra));
    return d;
  }
};

}  // namespace

template <>
struct vorlith_core::record::EnumNames<Shade> {
  static constexpr std::array<std::pair<std::string_view, Shade>, 2> variants{
      {{"light", Shade::Light}, {"dark", Shade::Dark}}};
};

namespace {

template <class T>
std::string text_error(std::string_view text) {
  auto r = record::from_text<T>(text);
  return r ? "ok" : r.error().display();
}

template <class T>
std::string value_error(std::string_view text) {
  auto r = record::from_value<T>(nlohmann::json::parse(text));
  return r ? "ok" : r.error().display();
}

struct Case {
  std::string input;
  std::string from_text;
  std::string from_value;
};

TEST(Record, TextAndValueReadersShareRulesAndTexts) {
  const Case cases[] = {
      {R"({"name":"n","count":1,"values":[]})", "ok", "ok"},
      {R"(["n",1,null,"s",[1],true])", "ok", "ok"},
      // Elements may end only where every remaining field has a default;
      // the length named is the count of elements present.
      {R"(["n",1,null,"s",[]])", "ok", "ok"},
      {R"(["n",1,null])", "invalid length 3, expected struct Sample with 6 elements at line 1 column 12",
       "invalid length 3, expected struct Sample with 6 elements"},
      {R"({"count":1,"values":[]})", "missing field `name` at line 1 column 23", "missing field `name`"},
      {R"({"values":[]})", "missing field `name` at line 1 column 13", "missing field `name`"},
      {R"({"name":"n","count":1,"values":[],"zz":1})",
       "unknown field `zz`, expected one of `name`, `count`, `note`, `style`, `values`, `flag` at line 1 column 38",
       "unknown field `zz`, expected one of `name`, `count`, `note`, `style`, `values`, `flag`"},
      {R"({"name":"n","name":"m","count":1,"values":[]})", "duplicate field `name` at line 1 column 18", "ok"},
      {R"({"name":5,"count":1,"values":[]})", "invalid type: integer `5`, expected a string at line 1 column 9",
       "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","count":-1,"values":[]})", "invalid value: integer `-1`, expected u16 at line 1 column 22",
       "invalid value: integer `-1`, expected u16"},
      {R"({"name":"n","count":65536,"values":[]})", "invalid value: integer `65536`, expected u16 at line 1 column 25",
       "invalid value: integer `65536`, expected u16"},
      {R"({"name":"n","count":1.5,"values":[]})",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 23",
       "invalid type: floating point `1.5`, expected u16"},
      {R"({"name":"n","count":1,"values":{}})", "invalid type: map, expected a sequence at line 1 column 31",
       "invalid type: map, expected a sequence"},
      {R"({"name":"n","count":1,"values":[2147483648]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 42",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"name":"n","count":1,"values":[],"flag":null})",
       "invalid type: null, expected a boolean at line 1 column 45", "invalid type: null, expected a boolean"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6",
       "invalid type: string \"text\", expected struct Sample"},
      {R"(["n"])", "invalid length 1, expected struct Sample with 6 elements at line 1 column 5",
       "invalid length 1, expected struct Sample with 6 elements"},
      {R"(["n",1,null,"s",[],true,7])", "trailing characters at line 1 column 25",
       "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Sample>(c.input), c.from_text) << c.input;
    EXPECT_EQ(value_error<Sample>(c.input), c.from_value) << c.input;
  }
}

TEST(Record, DefaultsOptionalsAndTheWrittenForm) {
  auto r = record::from_text<Sample>(R"({"values":[3,-4],"count":2,"name":"n","note":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->style, "plain");
  EXPECT_FALSE(r->note);
  EXPECT_EQ(record::to_text(*r), R"({"name":"n","count":2,"style":"plain","values":[3,-4],"flag":false})");
  r->note = "x";
  EXPECT_EQ(record::to_text(*r), R"({"name":"n","count":2,"note":"x","style":"plain","values":[3,-4],"flag":false})");
  auto back = record::from_text<Sample>(record::to_text(*r));
  ASSERT_TRUE(back);
  EXPECT_EQ(record::to_text(*back), record::to_text(*r));
  EXPECT_EQ(record::to_pretty_text(*r),
            "{\n  \"name\": \"n\",\n  \"count\": 2,\n  \"note\": \"x\",\n  \"style\": \"plain\",\n  \"values\": [\n    3,\n"
            "    -4\n  ],\n  \"flag\": false\n}");
}

TEST(Record, SkippedKeysEnumsAndAnyValues) {
  const Case cases[] = {
      {R"({"ratio":1,"shade":"dark","extra":{"k":[1]},"other":{"deep":[1,{"x":null}]}})", "ok", "ok"},
      {R"({"shade":"dim","extra":1})", "unknown variant `dim`, expected `light` or `dark` at line 1 column 14",
       "unknown variant `dim`, expected `light` or `dark`"},
      {R"({"shade":3,"extra":1})", "invalid type: integer `3`, expected string or map at line 1 column 10",
       "invalid type: integer `3`, expected string or map"},
      {R"({"shade":{"light":null,"dark":null},"extra":1})",
       "invalid value: map, expected map with a single key at line 1 column 23",
       "invalid value: map, expected map with a single key"},
      {R"({"shade":"light","ratio":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 28",
       "invalid type: string \"1\", expected f64"},
      {R"({"shade":"light"})", "missing field `extra` at line 1 column 17", "missing field `extra`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Lenient>(c.input), c.from_text) << c.input;
    EXPECT_EQ(value_error<Lenient>(c.input), c.from_value) << c.input;
  }
  auto r = record::from_text<Lenient>(R"({"shade":"dark","extra":{"b":1,"a":2},"ratio":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(record::to_text(*r), R"({"ratio":null,"shade":"dark","extra":{"a":2,"b":1}})");
}

TEST(Record, EmptyParamsAcceptOnlyEmptyContainers) {
  EXPECT_EQ(text_error<record::EmptyParams>("{}"), "ok");
  EXPECT_EQ(text_error<record::EmptyParams>(" [ ] "), "ok");
  EXPECT_EQ(text_error<record::EmptyParams>(R"({"a":1})"), "unknown field `a`, there are no fields at line 1 column 4");
  EXPECT_EQ(text_error<record::EmptyParams>("[1]"), "trailing characters at line 1 column 2");
  EXPECT_EQ(value_error<record::EmptyParams>("[1]"), "invalid length 1, expected fewer elements in array");
  EXPECT_EQ(text_error<record::EmptyParams>("null"), "invalid type: null, expected struct EmptyParams at line 1 column 4");
  EXPECT_EQ(text_error<record::EmptyParams>("\"\""), "invalid type: string \"\", expected struct EmptyParams at line 1 column 2");
  EXPECT_EQ(text_error<record::EmptyParams>("0"), "invalid type: integer `0`, expected struct EmptyParams at line 1 column 1");
}

TEST(Record, UnknownFieldListsOneOrTwoKeysInWords) {
  const std::string_view one[] = {"id"};
  const std::string_view two[] = {"id", "rows"};
  EXPECT_EQ(vorlith_core::json::unknown_field("x", one, 1), "unknown field `x`, expected `id`");
  EXPECT_EQ(vorlith_core::json::unknown_field("x", two, 2), "unknown field `x`, expected `id` or `rows`");
}

TEST(Record, StringsInErrorsAreQuotedWithEscapes) {
  EXPECT_EQ(vorlith_core::json::Unexpected::of_str("a\"b\\\n\t\x01\xc2\x85z").display(),
            "string \"a\\\"b\\\\\\n\\t\\u{1}\\u{85}z\"");
}

}  // namespace
