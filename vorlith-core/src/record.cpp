/*
 * Translates parsed nlohmann values into the json types, either as a description of an unexpected
 * value or as a number. Both functions sort integers by sign and not by how the library stored
 * them, so equal values come out alike.
 */
#include "vorlith_core/record.hpp"

namespace vorlith_core::record {

json::Unexpected unexpected_of(const nlohmann::json& v) {
  using json::Unexpected;
  switch (v.type()) {
    case nlohmann::json::value_t::null: return Unexpected::null();
    case nlohmann::json::value_t::boolean: return Unexpected::of_bool(v.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return Unexpected::of_unsigned(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // The library can store a non-negative integer as signed, for instance one built from an
      // int. Here 5 becomes unsigned either way, and only values such as -5 stay signed.
      if (i >= 0) return Unexpected::of_unsigned(static_cast<std::uint64_t>(i));
      return Unexpected::of_signed(i);
    }
    case nlohmann::json::value_t::number_float: return Unexpected::of_float(v.get<double>());
    case nlohmann::json::value_t::string: return Unexpected::of_str(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return Unexpected::seq();
    case nlohmann::json::value_t::object: return Unexpected::map();
    // Binary and discarded values end up here and are described as null.
    default: return Unexpected::null();
  }
}

std::optional<json::Number> number_of(const nlohmann::json& v) {
  json::Number n;
  switch (v.type()) {
    case nlohmann::json::value_t::number_unsigned:
      n.kind = json::Number::Kind::Unsigned;
      n.u = v.get<std::uint64_t>();
      return n;
    case nlohmann::json::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      if (i >= 0) {
        n.kind = json::Number::Kind::Unsigned;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = json::Number::Kind::Signed;
        n.i = i;
      }
      return n;
    }
    case nlohmann::json::value_t::number_float:
      n.kind = json::Number::Kind::Float;
      n.f = v.get<double>();
      return n;
    // Strings are not parsed, so "5" in quotes gives no number.
    default: return std::nullopt;
  }
}

}  // namespace vorlith_core::record
