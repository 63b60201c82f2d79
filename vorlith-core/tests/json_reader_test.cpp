// vorlith-tests: one thread
// The strict JSON reader: tokens, positions, numbers, strings and the
// writer's escapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/json.hpp"
#include "vorlith_core/json_escape.hpp"
#include "vorlith_core/lone_surrogates.hpp"
#include "vorlith_core/record.hpp"
#include "vorlith_core/writer.hpp"

namespace {

using vorlith_core::json::Error;
using vorlith_core::json::RawJson;
using vorlith_core::json::TextReader;

// Reads a generic value from text; the error's display text on failure.
std::string parse_error(std::string_view text) {
  TextReader r(text);
  nlohmann::json v;
  auto s = r.parse_value(v);
  if (s) s = r.end();
  return s ? std::string("ok") : s.error().display();
}

// The same through skip_value, which validates without keeping the value.
std::string skip_error(std::string_view text) {
  TextReader r(text);
  (void)r.peek();
  auto s = r.skip_value();
  if (s) s = r.end();
  return s ? std::string("ok") : s.error().display();
}

struct SyntaxCase {
  std::string text;
  std::string expected;
};

TEST(JsonReader, SyntaxErrorsNameTheFaultAndItsPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{x", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\uZZZZ\"", "invalid escape at line 1 column 4"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 4"},
      {std::string(127, '[') + std::string(127, ']'), "ok"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {" {\"a\": [1, -2, 3.5e1, true, false, null, \"\\u00e9\\ud83d\\ude00\"]} ", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.expected) << c.text;
    EXPECT_EQ(skip_error(c.text), c.expected) << "skipped: " << c.text;
  }
}

// The text after the rewrite of lone surrogate escapes, and what the
// reader makes of it.
struct SurrogateCase {
  std::string text;
  std::string mended;
  std::string decoded;  // "error: ..." when the reader refuses it
};

std::string decoded(const std::string& text) {
  TextReader r(text);
  nlohmann::json v;
  auto s = r.parse_value(v);
  if (s) s = r.end();
  if (!s) return "error: " + s.error().display();
  return v.is_string() ? v.get<std::string>() : v.dump();
}

TEST(JsonReader, LoneSurrogateEscapesAreRewrittenAsTheReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  const SurrogateCase cases[] = {
      {R"("a\ud800")", R"("a\ufffd")", "a" + fffd},
      {R"("\uDBFFb")", R"("\ufffdb")", fffd + "b"},
      {R"("\udc00")", R"("\ufffd")", fffd},
      {R"("\uDFFF\uD800")", R"("\ufffd\ufffd")", fffd + fffd},
      // A high one followed by an escape that is no low one.
      {R"("\ud800\u0041")", R"("\ufffd\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", R"("\ufffd\ud800\udc00")", fffd + "\xf0\x90\x80\x80"},
      {R"("\ud800\n")", R"("\ufffd\n")", fffd + "\n"},
      {R"("\ud800\\udc00")", R"("\ufffd\\udc00")", fffd + "\\udc00"},
      // Pairs stay as they were.
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00\u00e9")", R"("\uD83D\uDE00\u00e9")", "\xf0\x9f\x98\x80\xc3\xa9"},
      // An escaped backslash ends the escape; what follows is plain text.
      {R"("\\ud800")", R"("\\ud800")", "\\ud800"},
      {R"("\\\ud800")", R"("\\\ufffd")", "\\" + fffd},
      // Keys are strings too.
      {R"({"\udc00":1})", R"({"\ufffd":1})", R"({")" + fffd + R"(":1})"},
      // Whatever else is wrong stays wrong.
      {R"("\ud8")", R"("\ud8")", "error: invalid escape at line 1 column 6"},
      {R"("\uZZZZ")", R"("\uZZZZ")", "error: invalid escape at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "\"\xed\xa0\x80\"", "error: invalid unicode code point at line 1 column 4"},
      {R"("\ud800)", R"("\ufffd)", "error: EOF while parsing a string at line 1 column 7"},
      {R"(\ud800)", R"(\ufffd)", "error: expected value at line 1 column 1"},
      {R"("\ud800\)", R"("\ufffd\)", "error: EOF while parsing a string at line 1 column 8"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    vorlith_core::json::replace_lone_surrogate_escapes(text);
    EXPECT_EQ(text, c.mended) << c.text;
    EXPECT_EQ(decoded(text), c.decoded) << c.text;
  }
}

TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    vorlith_core::json::Number::Kind kind;
    std::string shown;
  };
  using K = vorlith_core::json::Number::Kind;
  const Case cases[] = {
      {"0", K::Unsigned, "integer `0`"},
      {"18446744073709551615", K::Unsigned, "integer `18446744073709551615`"},
      {"18446744073709551616", K::Float, "floating point `1.8446744073709552e19`"},
      {"-9223372036854775808", K::Signed, "integer `-9223372036854775808`"},
      {"-9223372036854775809", K::Float, "floating point `-9.223372036854776e18`"},
      {"-0", K::Float, "floating point `-0.0`"},
      {"1.0", K::Float, "floating point `1.0`"},
      {"1e2", K::Float, "floating point `100.0`"},
      {"2.5E-7", K::Float, "floating point `2.5e-7`"},
  };
  for (const auto& c : cases) {
    TextReader r(c.text);
    auto n = r.parse_number();
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->kind, c.kind) << c.text;
    EXPECT_EQ(n->unexpected().display(), c.shown) << c.text;
  }
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
  TextReader r(R"("a\"b\\c\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00é")");
  r.peek();
  r.bump();
  auto s = r.parse_string();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a\"b\\c/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
}

TEST(JsonReader, StringsMatchAGenericReaderAtEveryOffset) {
  // Word-at-a-time scanning must not miss a byte that ends a plain run,
  // wherever it falls in the string.
  std::mt19937 rng(11);
  const std::string pieces[] = {"a", "~", " ", "\\\"", "\\\\", "\\n", "\\u00e9", "\x01", "\x1f",
                                "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xff", "\xc3", "\"", "\t",
                                "\\x", "\\/", "\\b", "\\u12"};
  for (int n = 0; n < 3000; ++n) {
    std::string text = "\"";
    for (std::size_t k = rng() % 40; k > 0; --k) {
      // Mostly plain bytes, so that runs of eight and more occur.
      text += rng() % 4 ? pieces[rng() % 3] : pieces[rng() % std::size(pieces)];
    }
    text += "\"";
    TextReader r(text);
    nlohmann::json ours;
    auto s = r.parse_value(ours);
    if (s) s = r.end();
    auto theirs = nlohmann::json::parse(text, nullptr, false);
    ASSERT_EQ(s.has_value(), !theirs.is_discarded()) << text;
    // The skip judges the same bytes the same way, and stops where the read does.
    TextReader skipping(text);
    auto skipped = skipping.skip_value();
    if (skipped) skipped = skipping.end();
    ASSERT_EQ(skipped.has_value(), s.has_value()) << text;
    if (!s) {
      EXPECT_EQ(skipped.error().display(), s.error().display()) << text;
    }
    if (s) {
      EXPECT_EQ(ours, theirs) << text;
    }
  }
}

TEST(JsonReader, EveryStringOfOneValueKeepsItsOwnText) {
  // The decoded text of an escaped string moves into the value; the strings
  // after it, escaped or not, and keys that reuse the same room, must not
  // see what it held.
  const std::string text =
      R"({"a\n":["x\ty","plain","\u00e9\"q\"",""],"b":"\\","c\u0041":{"d":"long )" + std::string(5000, 'z') +
      R"(\n tail","e":"\n"},"f":["","\/"]})";
  auto ours = RawJson{text}.parse();
  EXPECT_EQ(ours, nlohmann::json::parse(text));
  EXPECT_EQ(ours["cA"]["d"].get_ref<const std::string&>().size(), 5 + 5000 + 6);
}

TEST(JsonReader, ALongEscapedStringIsDecodedIntoOneBufferOfItsEscapedSize) {
  // A patch of a megabyte in a request must not be copied again at each
  // doubling of its buffer; the escaped quotes and backslash runs decide
  // where the string ends.
  const std::string body(200000, 'p');
  const std::string cases[] = {
      // The escape first, then last.
      "\\n" + body,
      body + "\\n",
      // Escaped quotes, one of them just before the end.
      "a\\\"b" + body + "\\\"",
      // Backslash runs of two and four before the end.
      "\\\\" + body + "\\\\\\\\",
      // A run of three escapes a quote: not the end.
      "\\\\\\\"" + body + "\\\\\\\"x",
  };
  for (const auto& escaped : cases) {
    const std::string text = "{\"patch\":\"" + escaped + "\",\"after\":\"q\"}";
    auto ours = RawJson{text}.parse();
    ASSERT_EQ(ours, nlohmann::json::parse(text)) << escaped.substr(0, 12);
    const auto& decoded = ours["patch"].get_ref<const std::string&>();
    EXPECT_LE(decoded.capacity(), escaped.size()) << escaped.substr(0, 12);
  }
}

TEST(JsonReader, RawJsonKeepsTheTextAndKnowsEmptyContainers) {
  for (const char* empty : {"{}", "[]", " { } ", "[\n]"}) EXPECT_TRUE(RawJson{empty}.is_empty_container()) << empty;
  for (const char* other : {"null", "[1]", "{\"a\":1}", "0", "\"\"", "[[]]"})
    EXPECT_FALSE(RawJson{other}.is_empty_container()) << other;
  EXPECT_EQ(RawJson{R"({"b":1,"a":[true]})"}.parse(), nlohmann::json::parse(R"({"a":[true],"b":1})"));
}

TEST(JsonWriter, EscapesExactlyTheControlsQuotesAndBackslashes) {
  std::string out;
  vorlith_core::json::append_string(out, std::string("q\"b\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 15));
  EXPECT_EQ(out, "\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
  nlohmann::json v = {{"z", "\x02"}, {"a", {1, 2.5, nullptr}}};
  EXPECT_EQ(vorlith_core::json::dump_compact(v), R"({"a":[1,2.5,null],"z":"\u0002"})");
}

TEST(JsonWriter, PrettyFormIndentsTwoSpacesWithoutFinalNewline) {
  std::string out;
  vorlith_core::json::Writer w(out, 2);
  w.begin_object();
  w.key("b");
  w.unsigned_integer(1);
  w.key("a");
  w.value(nlohmann::json{{"y", nlohmann::json::array()}, {"x", {1}}});
  w.key("e");
  w.begin_object();
  w.end_object();
  w.end_object();
  EXPECT_EQ(out, "{\n  \"b\": 1,\n  \"a\": {\n    \"x\": [\n      1\n    ],\n    \"y\": []\n  },\n  \"e\": {}\n}");
}

}  // namespace

namespace {

TEST(JsonWriter, EscapesMatchAGenericWriterAtEveryOffset) {
  // Word-at-a-time scanning must not miss a byte that needs an escape,
  // wherever it falls in the string.
  std::mt19937 rng(7);
  const std::string alphabet = {'a', 'b', 'X', '0', ' ', '"', '\\', '/', '\x01', '\x1f', '\x7f', '\t', '\n'};
  for (int n = 0; n < 3000; ++n) {
    std::string s(rng() % 40, 'a');
    for (auto& c : s) c = alphabet[rng() % alphabet.size()];
    std::string ours;
    vorlith_core::json::append_string(ours, s);
    EXPECT_EQ(ours, nlohmann::json(s).dump()) << s;
    EXPECT_EQ(vorlith_core::json::string_size(s), ours.size()) << s;
  }
}

TEST(JsonWriter, EscapesAreFoundAtEveryPlaceInLongPlainText) {
  // The scan looks at sixteen and eight bytes at once: text with nothing to
  // escape, or with one byte to escape anywhere, at every length past
  // several such blocks, in plain ASCII and with bytes past it (which need
  // no escape).
  std::string empty;
  vorlith_core::json::append_string(empty, std::string_view());
  EXPECT_EQ(empty, "\"\"");
  for (const std::string unit : {"a", "\xc3\xa9"}) {
    for (std::size_t units = 0; units <= 40; ++units) {
      std::string plain;
      for (std::size_t k = 0; k < units; ++k) plain += unit;
      std::vector<std::string> texts = {plain};
      for (std::size_t at = 0; at <= plain.size(); at += unit.size())
        for (const char escaped : {'"', '\\', '\x00', '\x1f', '\n'})
          texts.push_back(plain.substr(0, at) + escaped + plain.substr(at));
      for (const auto& text : texts) {
        std::string ours = "prefix";
        vorlith_core::json::append_string(ours, text);
        EXPECT_EQ(ours, "prefix" + nlohmann::json(text).dump()) << text;
        EXPECT_EQ(vorlith_core::json::string_size(text), ours.size() - 6) << text;
      }
    }
  }
}

TEST(JsonWriter, EscapingInPlaceWritesWhatAppendingWrites) {
  // The text before `from` stays as it is; what follows becomes the inside
  // of the string append_string would write, wherever the escapes fall.
  std::mt19937 rng(11);
  const std::string alphabet = {'a', 'b', '"', '\\', '/', '\x01', '\x1f', '\x7f', '\t', '\n', '\r', '\b', '\f'};
  for (int n = 0; n < 3000; ++n) {
    std::string s(rng() % 40, 'a');
    for (auto& c : s) c = alphabet[rng() % alphabet.size()];
    std::string appended;
    vorlith_core::json::append_string(appended, s);
    std::string text = "{\"k\":\"" + s;
    vorlith_core::json::escape_in_place(text, 6);
    EXPECT_EQ(text, "{\"k\":" + appended.substr(0, appended.size() - 1)) << s;
  }
}

}  // namespace

namespace {

struct NumberCase {
  const char* text;      // as read from JSON text
  const char* expected;  // as every writer writes it again
};

// Every writer lays numbers out the same way: the typed writer, generic
// values compact and pretty, and reading errors.
TEST(JsonWriter, NumbersReadBackAsTheyWereAndKeepOneLayout) {
  const NumberCase cases[] = {
      {"0", "0"},
      {"1000000000000000", "1000000000000000"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9007199254740993", "9007199254740993"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"-0", "-0.0"},
      {"1.0", "1.0"},
      {"1e0", "1.0"},
      {"1e15", "1000000000000000.0"},
      {"9999999999999998.0", "9999999999999998.0"},
      {"1e16", "1e16"},
      {"1.5e300", "1.5e300"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"1e-5", "0.00001"},
      {"0.000012345", "0.000012345"},
      {"9.999999999999999e-6", "9.999999999999999e-6"},
      {"1e-7", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"-1.5E-7", "-1.5e-7"},
      {"5e-324", "5e-324"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"123456.789e3", "123456789.0"},
      {"0.25", "0.25"},
      {"-2.5", "-2.5"},
      {"18446744073709551616", "1.8446744073709552e19"},
  };
  for (const auto& c : cases) {
    nlohmann::json value;
    vorlith_core::json::TextReader reader(c.text);
    ASSERT_TRUE(reader.parse_value(value)) << c.text;
    EXPECT_EQ(vorlith_core::json::dump_compact(value), c.expected) << c.text;
    EXPECT_EQ(vorlith_core::json::dump_pretty(nlohmann::json::array({value})),
              std::string("[\n  ") + c.expected + "\n]")
        << c.text;
    if (value.is_number_float()) {
      std::string typed;
      vorlith_core::json::Writer w(typed);
      w.floating(value.get<double>());
      EXPECT_EQ(typed, c.expected) << c.text;
      EXPECT_EQ(vorlith_core::json::format_float(value.get<double>()), c.expected) << c.text;
    }
  }
}

TEST(JsonWriter, NumbersThatAreNotFiniteAreWrittenNull) {
  for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(vorlith_core::json::dump_compact(nlohmann::json{{"x", v}}), R"({"x":null})");
    std::string typed;
    vorlith_core::json::Writer w(typed);
    w.floating(v);
    EXPECT_EQ(typed, "null");
  }
}

TEST(JsonWriter, EveryDoubleReadsBackFromItsText) {
  std::mt19937_64 rng(11);
  for (int n = 0; n < 20000; ++n) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    if (n % 2) v = std::ldexp(static_cast<double>(rng() % 1000000) + 0.5, static_cast<int>(rng() % 120) - 60);
    std::string text = vorlith_core::json::dump_compact(nlohmann::json(v));
    nlohmann::json back;
    vorlith_core::json::TextReader reader(text);
    ASSERT_TRUE(reader.parse_value(back)) << text;
    ASSERT_TRUE(back.is_number_float()) << text;
    EXPECT_EQ(back.get<double>(), v) << text;
    EXPECT_EQ(text.find('+'), std::string::npos) << text;
    EXPECT_EQ(text.find("e-0"), std::string::npos) << text;
  }
}

TEST(JsonWriter, GenericValuesMatchTheLibraryApartFromNumbers) {
  // Layout, key order, escapes and the U+FFFD replacement of bad UTF-8 are
  // the library's; only number layout is ours.
  const nlohmann::json values[] = {
      nlohmann::json::parse(R"({"b":[1,{"d":[],"c":{}},-3,true,null],"a":"x\u0001\"\\y","":{"z":[[]]}})"),
      nlohmann::json{{"bad", std::string("a\xff" "b\xe2\x82" "c\xc3")}, {std::string("k\xed\xa0\x80"), 1}},
      nlohmann::json::array(),
      nlohmann::json("\xf0\x9f\x98\x80\xc0\xaf"),
  };
  for (const auto& v : values) {
    EXPECT_EQ(vorlith_core::json::dump_compact(v), v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    EXPECT_EQ(vorlith_core::json::dump_pretty(v), v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  EXPECT_FALSE(vorlith_core::json::dump_compact_strict(values[1]));
  EXPECT_EQ(vorlith_core::json::dump_compact_strict(values[0]), vorlith_core::json::dump_compact(values[0]));
  EXPECT_FALSE(vorlith_core::json::dump_pretty_strict(values[1]));
  EXPECT_FALSE(vorlith_core::json::dump_pretty_strict(values[3]));
  EXPECT_EQ(vorlith_core::json::dump_pretty_strict(values[0]), vorlith_core::json::dump_pretty(values[0]));
}

}  // namespace
