#pragma once
// Table-driven checks for typed records: every document goes through both
// readers (JSON text, and a value parsed from the same text), and what is
// read is written back and read again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/json.hpp"
#include "vorlith_core/record.hpp"

namespace types_test {

struct Case {
  std::string name;
  std::string input;
  // The compact written form of what was read, when reading succeeds.
  std::string written;
  // The message both readers fail with; the text reader adds a position.
  std::string error;
  // Where the text reader alone fails (a repeated key, surplus elements):
  // its message. The value reader then follows `error` / `written`.
  std::string text_error;
};

inline Case ok(std::string name, std::string input, std::string written) {
  return Case{std::move(name), std::move(input), std::move(written), {}, {}};
}
inline Case fails(std::string name, std::string input, std::string error) {
  return Case{std::move(name), std::move(input), {}, std::move(error), {}};
}
// Refused in text only; the parsed value reads as `written`.
inline Case text_only_fails(std::string name, std::string input, std::string text_error, std::string written) {
  return Case{std::move(name), std::move(input), std::move(written), {}, std::move(text_error)};
}
// Refused by both readers, in different words.
inline Case fails_differently(std::string name, std::string input, std::string text_error, std::string value_error) {
  return Case{std::move(name), std::move(input), {}, std::move(value_error), std::move(text_error)};
}

// A value parsed the way the host parses request bodies.
inline nlohmann::json parse(const std::string& text) {
  nlohmann::json value;
  vorlith_core::json::TextReader reader(text);
  auto status = reader.parse_value(value);
  EXPECT_TRUE(status.has_value()) << "test input is not JSON: " << text;
  return value;
}

template <class T>
void check_written(const T& value, const std::string& expected) {
  namespace record = vorlith_core::record;
  std::string text = record::to_text(value);
  EXPECT_EQ(text, expected);
  auto again = record::from_text<T>(text);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_TRUE(*again == value) << "written form does not read back equal: " << text;
}

template <class T>
void check_cases(const std::vector<Case>& cases) {
  namespace record = vorlith_core::record;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& text_expected = c.text_error.empty() ? c.error : c.text_error;
    auto from_text = record::from_text<T>(c.input);
    if (text_expected.empty()) {
      if (from_text) check_written(*from_text, c.written);
      else ADD_FAILURE() << "text reader failed: " << from_text.error().display();
    } else if (from_text) {
      ADD_FAILURE() << "text reader accepted it: " << record::to_text(*from_text);
    } else {
      EXPECT_EQ(from_text.error().message, text_expected);
      EXPECT_TRUE(from_text.error().position.has_value());
    }

    auto from_value = record::from_value<T>(parse(c.input));
    if (c.error.empty()) {
      if (from_value) check_written(*from_value, c.written);
      else ADD_FAILURE() << "value reader failed: " << from_value.error().display();
    } else if (from_value) {
      ADD_FAILURE() << "value reader accepted it: " << record::to_text(*from_value);
    } else {
      EXPECT_EQ(from_value.error().message, c.error);
      EXPECT_FALSE(from_value.error().position.has_value());
    }
  }
}

}  // namespace types_test
