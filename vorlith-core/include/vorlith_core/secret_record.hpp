#pragma once
// Records with credential fields: a SecretString reads and writes as a JSON
// string. Kept apart from record.hpp so that only the few sources with such
// records read it.
#include "vorlith_core/record.hpp"
#include "vorlith_core/secret_string.hpp"

namespace vorlith_core::record {

// A credential reads and writes as a JSON string; its text goes straight
// into the cleared buffer.
template <>
struct Codec<SecretString> {
  static Status read_text(TextReader& r, SecretString& out) {
    if (r.peek() != '"') return std::unexpected(r.invalid_type_here("a string"));
    r.bump();
    auto s = r.parse_string();
    if (!s) return std::unexpected(s.error());
    out.assign(*s);
    return {};
  }
  static Status read_value(const nlohmann::json& v, SecretString& out) {
    if (!v.is_string()) return std::unexpected(Error{json::invalid_type(unexpected_of(v), "a string"), {}});
    out.assign(v.get_ref<const std::string&>());
    return {};
  }
  static void write(json::Writer& w, const SecretString& v) { w.string(v.view()); }
};

}  // namespace vorlith_core::record
