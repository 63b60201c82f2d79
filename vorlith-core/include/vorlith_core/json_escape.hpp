#pragma once
// Escaping text into the inside of a JSON string where it already lies, for
// a large value written once and then sent as a string member of another
// document, so it is never copied into a second buffer.
#include <cstddef>
#include <string>

namespace vorlith_core::json {

// Rewrites the bytes of `text` from `from` to its end as append_string would
// write them, without the quotation marks; the text grows by the escapes.
void escape_in_place(std::string& text, std::size_t from);

}  // namespace vorlith_core::json
