/*
 * Appends JSON to a string piece by piece, placing commas, line breaks and indentation itself.
 * first_ holds one flag per open container, true until its first element, so its size is also the
 * depth. Keys and values go through before_value, which writes the separator that is due. Callers
 * must give a key before each member's value and close only containers they opened.
 */
#include "vorlith_core/writer.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "vorlith_core/json.hpp"

namespace vorlith_core::json {

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(first_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
  // The key already wrote the comma and indentation for the pair.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  if (pretty()) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::end_object() {
  // Popped before the line break, so that the brace lines up with the outer depth; an empty object
  // stays "{}".
  bool empty = first_.back();
  first_.pop_back();
  if (pretty() && !empty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::end_array() {
  bool empty = first_.back();
  first_.pop_back();
  if (pretty() && !empty) newline_indent();
  out_.push_back(']');
}

void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_ += pretty() ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  // The largest value has 20 digits, so the buffer suffices.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::signed_integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::floating(double v) {
  before_value();
  append_double(out_, v);
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::value(const nlohmann::json& v) {
  before_value();
  // Nested generic values start at this writer's depth.
  if (pretty())
    append_pretty(out_, v, indent_, first_.size());
  else
    append_compact(out_, v);
}

// Copied as it stands, so the text must already be one complete JSON value.
void Writer::raw(std::string_view text) {
  before_value();
  out_.append(text);
}

}  // namespace vorlith_core::json
