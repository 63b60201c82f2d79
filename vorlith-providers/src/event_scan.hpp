#pragma once
// Reading the few members of a streamed event that its common shape needs
// straight from the event's text with the strict reader, without building a
// generic value of the whole event. An event the scan does not take (one of
// another shape, a repeated member that matters, text that is not valid
// JSON) is read again by the full parse, which then decides everything,
// errors and their texts included; so a scan has no effect until it has
// taken the whole event.
#include <string>
#include <string_view>

#include "vorlith_core/json.hpp"

namespace vorlith_providers::event_scan {

using vorlith_core::json::TextReader;

// Reads the object at the reader's position, calling `member(key)` after
// the colon of each key; `member` reads or skips the value and answers
// whether to go on. The key's text may live in the reader's scratch, which
// the next string read reuses, so `member` compares it first. False when
// the value is not an object, is not valid JSON or `member` declines.
template <class Member>
bool object(TextReader& reader, Member&& member) {
  if (reader.peek() != '{') return false;
  auto read = reader.nested([&]() -> vorlith_core::json::Status {
    bool first = true;
    for (;;) {
      auto key = reader.next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      const std::string_view name = **key;
      if (auto colon = reader.object_colon(); !colon) return colon;
      if (!member(name)) return std::unexpected(vorlith_core::json::Error{});
    }
  });
  return read.has_value();
}

// The same for an array: `element()` reads or skips each element.
template <class Element>
bool array(TextReader& reader, Element&& element) {
  if (reader.peek() != '[') return false;
  auto read = reader.nested([&]() -> vorlith_core::json::Status {
    bool first = true;
    for (;;) {
      auto more = reader.has_next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (!element()) return std::unexpected(vorlith_core::json::Error{});
    }
  });
  return read.has_value();
}

// Skips one value of any kind, reading it strictly.
inline bool skip(TextReader& reader) { return reader.skip_value().has_value(); }

// One member whose value matters when it is a string. The full parse keeps
// the last of repeated keys, so a repeated one is declined.
class StringMember {
 public:
  // Reads the member's value: a string is kept, anything else is skipped.
  bool read(TextReader& reader);

  bool is_string() const { return is_string_; }
  // The decoded string; valid while the event text lives and until the next read.
  std::string_view value() const { return value_; }
  bool equals(std::string_view text) const { return is_string_ && value_ == text; }

 private:
  bool seen_ = false;
  bool is_string_ = false;
  std::string_view value_;
  // A string with escapes is decoded into the reader's scratch, which the
  // next string overwrites, so it is copied here; one without escapes is
  // viewed where it stands in the event text.
  std::string owned_;
};

}  // namespace vorlith_providers::event_scan
