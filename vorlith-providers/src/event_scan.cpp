#include "event_scan.hpp"

#include <functional>

namespace vorlith_providers::event_scan {

bool StringMember::read(TextReader& reader) {
  if (seen_) return false;
  seen_ = true;
  if (reader.peek() != '"') return skip(reader);
  reader.bump();
  auto text = reader.parse_string();
  if (!text) return false;
  is_string_ = true;
  const std::string_view input = reader.text();
  const std::less_equal<const char*> not_after;
  if (not_after(input.data(), text->data()) && not_after(text->data() + text->size(), input.data() + input.size())) {
    value_ = *text;
  } else {
    owned_.assign(*text);
    value_ = owned_;
  }
  return true;
}

}  // namespace vorlith_providers::event_scan
