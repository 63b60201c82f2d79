#pragma once
// Declarative records. A record type describes its fields once, in a static
// table, and the generic reader and writer here derive everything from it:
// reading from JSON text (strict: duplicate keys refused) or from a parsed
// value, the object and positional-array forms, the unknown-key policy, the
// exact error texts, and the writer's declared member order.
//
//   struct PtyKillParams {
//     std::string id;
//     std::optional<std::string> expectedGeneration;
//     static const auto& record_description() {
//       static const auto d = record::describe<PtyKillParams>(
//           "PtyKillParams", record::UnknownKeys::Reject,
//           record::field("id", &PtyKillParams::id),
//           record::field("expectedGeneration", &PtyKillParams::expectedGeneration));
//       return d;
//     }
//   };
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/json.hpp"
#include "vorlith_core/writer.hpp"

namespace vorlith_core::record {

using json::Error;
using json::Status;
using json::TextReader;

enum class UnknownKeys { Skip, Reject };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// One field: its JSON key, its member, and how absence is handled.
//  - a std::optional member is optional: absent or null reads as empty (in
//    the array form its element must still be there, null allowed);
//  - a field with a default takes it when the key or the element is absent;
//  - every other field is required.
template <class R, class T>
struct Field {
  using record_type = R;
  using value_type = T;
  std::string_view key;
  T R::*member;
  T (*make_default)() = nullptr;
  // Writer: leave the key out when this returns true for the value.
  bool (*omit_when)(const T&) = nullptr;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return Field<R, T>{key, member};
}

template <class R, class T, class F>
Field<R, T> defaulted(std::string_view key, T R::*member, F make_default) {
  Field<R, T> f{key, member};
  f.make_default = static_cast<T (*)()>(make_default);
  return f;
}

// A field whose default is its type's empty value: an empty list or string,
// false, zero, or none for an optional (which then may also be left off the
// end of the array form, unlike a plain optional field).
template <class R, class T>
Field<R, T> defaulted(std::string_view key, T R::*member) {
  Field<R, T> f{key, member};
  f.make_default = [] { return T{}; };
  return f;
}

// Marks a field's key as left out of the written form when `pred` holds.
template <class R, class T, class P>
Field<R, T> omit_when(Field<R, T> f, P pred) {
  f.omit_when = static_cast<bool (*)(const T&)>(pred);
  return f;
}

// The common case: an optional field whose key is left out when empty.
template <class R, class T>
Field<R, std::optional<T>> omit_if_absent(Field<R, std::optional<T>> f) {
  f.omit_when = [](const std::optional<T>& v) { return !v.has_value(); };
  return f;
}

template <class R, class... F>
struct Description {
  std::string_view name;
  UnknownKeys unknown = UnknownKeys::Skip;
  std::tuple<F...> fields;
  bool object_only = false;
  std::array<std::string_view, sizeof...(F)> keys;
  std::string expecting;          // "struct Name"
  std::string expecting_length;   // "struct Name with N elements"
  // What "invalid length N" counts for an array that ended too early: the
  // elements present, or (see length_at_missing_field) the position of the
  // first field that could not take a default.
  bool length_at_missing_field = false;

  static constexpr std::size_t size = sizeof...(F);
};

template <class R, class... F>
Description<R, F...> describe(std::string_view name, UnknownKeys unknown, F... fields) {
  Description<R, F...> d{name, unknown, std::tuple<F...>(fields...), false, {fields.key...}, {}, {}};
  d.expecting = "struct " + std::string(name);
  d.expecting_length = d.expecting + " with " + std::to_string(sizeof...(F)) + (sizeof...(F) == 1 ? " element" : " elements");
  return d;
}

// Records that take members of a nested record into their own object are
// read from an object only.
template <class R, class... F>
Description<R, F...> describe_object_only(std::string_view name, UnknownKeys unknown, F... fields) {
  auto d = describe<R>(name, unknown, fields...);
  d.object_only = true;
  return d;
}

// For records whose short array names the position of the first field that
// could not default (the number of fields declared before it) rather than
// the number of elements present. The two differ only when defaulted fields
// stand before a required one, as `frames` before `connections` in the
// workspace snapshot.
template <class D>
D length_at_missing_field(D d) {
  d.length_at_missing_field = true;
  return d;
}

// The record of a variant with fields of a tagged enumeration (see
// record_tagged.hpp); `name` is "Enum::Variant". Only its names differ from
// an ordinary record's: "struct variant Enum::Variant".
template <class R, class... F>
Description<R, F...> describe_variant(std::string_view name, UnknownKeys unknown, F... fields) {
  auto d = describe<R>(name, unknown, fields...);
  d.expecting = "struct variant " + std::string(name);
  d.expecting_length = d.expecting + " with " + std::to_string(sizeof...(F)) + (sizeof...(F) == 1 ? " element" : " elements");
  return d;
}

template <class T, class = void>
struct has_description : std::false_type {};
template <class T>
struct has_description<T, std::void_t<decltype(T::record_description())>> : std::true_type {};

// Enumerations written as their variant names. Specialise with
//   static constexpr std::string_view name = "Skill";
//   static constexpr std::array<std::pair<std::string_view, E>, N> variants{...};
template <class E>
struct EnumNames;

template <class T, class = void>
struct has_enum_names : std::false_type {};
template <class T>
struct has_enum_names<T, std::void_t<decltype(EnumNames<T>::variants)>> : std::true_type {};

// What a one-key map's non-null value is told it should have been: "unit
// variant" unless the names say otherwise with
//   static constexpr std::string_view unit_expectation = "unit";
template <class E, class = void>
struct enum_unit_expectation {
  static constexpr std::string_view value = "unit variant";
};
template <class E>
struct enum_unit_expectation<E, std::void_t<decltype(EnumNames<E>::unit_expectation)>> {
  static constexpr std::string_view value = EnumNames<E>::unit_expectation;
};

json::Unexpected unexpected_of(const nlohmann::json& v);

// Per-type reading and writing. Specialisations exist for strings,
// booleans, integers, doubles, optionals, vectors, string-keyed maps,
// generic values, raw JSON text, described records and named enums.
template <class T, class = void>
struct Codec;

template <>
struct Codec<std::string> {
  static Status read_text(TextReader& r, std::string& out) {
    if (r.peek() != '"') return std::unexpected(r.invalid_type_here("a string"));
    r.bump();
    auto s = r.parse_string();
    if (!s) return std::unexpected(s.error());
    out.assign(*s);
    return {};
  }
  static Status read_value(const nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return std::unexpected(Error{json::invalid_type(unexpected_of(v), "a string"), {}});
    out = v.get_ref<const std::string&>();
    return {};
  }
  static void write(json::Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static Status read_text(TextReader& r, bool& out) {
    int c = r.peek();
    if (c == 't') {
      out = true;
      return r.parse_literal("true");
    }
    if (c == 'f') {
      out = false;
      return r.parse_literal("false");
    }
    return std::unexpected(r.invalid_type_here("a boolean"));
  }
  static Status read_value(const nlohmann::json& v, bool& out) {
    if (!v.is_boolean()) return std::unexpected(Error{json::invalid_type(unexpected_of(v), "a boolean"), {}});
    out = v.get<bool>();
    return {};
  }
  static void write(json::Writer& w, bool v) { w.boolean(v); }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

// Checks a number against an integer type's range: the error text when it
// does not fit, or the value.
template <class T>
std::optional<std::string> integer_from(const json::Number& n, T& out, std::string_view name = integer_name<T>()) {
  switch (n.kind) {
    case json::Number::Kind::Unsigned:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return json::invalid_value(n.unexpected(), name);
      out = static_cast<T>(n.u);
      return std::nullopt;
    case json::Number::Kind::Signed:
      if constexpr (std::is_unsigned_v<T>) {
        return json::invalid_value(n.unexpected(), name);
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            n.i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return json::invalid_value(n.unexpected(), name);
        out = static_cast<T>(n.i);
        return std::nullopt;
      }
    case json::Number::Kind::Float:
      return json::invalid_type(n.unexpected(), name);
  }
  return json::invalid_type(n.unexpected(), name);
}

std::optional<json::Number> number_of(const nlohmann::json& v);

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Status read_text(TextReader& r, T& out) {
    int c = r.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return std::unexpected(r.invalid_type_here(integer_name<T>()));
    auto n = r.parse_number();
    if (!n) return std::unexpected(n.error());
    if (auto err = integer_from<T>(*n, out)) return std::unexpected(r.error(std::move(*err)));
    return {};
  }
  static Status read_value(const nlohmann::json& v, T& out) {
    auto n = number_of(v);
    if (!n) return std::unexpected(Error{json::invalid_type(unexpected_of(v), integer_name<T>()), {}});
    if (auto err = integer_from<T>(*n, out)) return std::unexpected(Error{std::move(*err), {}});
    return {};
  }
  static void write(json::Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>) w.unsigned_integer(v);
    else w.signed_integer(v);
  }
};

// A count held in the platform's size type. It reads like u64, but reading
// errors name it "usize" so that a count is told apart from other 64-bit
// values such as times.
struct Size {
  std::size_t value = 0;
  constexpr Size() = default;
  constexpr Size(std::size_t v) : value(v) {}
  constexpr operator std::size_t() const { return value; }
};

template <>
struct Codec<Size> {
  static constexpr std::string_view name = "usize";
  static Status read_text(TextReader& r, Size& out) {
    int c = r.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return std::unexpected(r.invalid_type_here(name));
    auto n = r.parse_number();
    if (!n) return std::unexpected(n.error());
    if (auto err = integer_from<std::size_t>(*n, out.value, name)) return std::unexpected(r.error(std::move(*err)));
    return {};
  }
  static Status read_value(const nlohmann::json& v, Size& out) {
    auto n = number_of(v);
    if (!n) return std::unexpected(Error{json::invalid_type(unexpected_of(v), name), {}});
    if (auto err = integer_from<std::size_t>(*n, out.value, name)) return std::unexpected(Error{std::move(*err), {}});
    return {};
  }
  static void write(json::Writer& w, Size v) { w.unsigned_integer(v.value); }
};

template <>
struct Codec<double> {
  static Status read_text(TextReader& r, double& out) {
    int c = r.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return std::unexpected(r.invalid_type_here("f64"));
    auto n = r.parse_number();
    if (!n) return std::unexpected(n.error());
    out = n->kind == json::Number::Kind::Float ? n->f
          : n->kind == json::Number::Kind::Unsigned ? static_cast<double>(n->u)
                                                   : static_cast<double>(n->i);
    return {};
  }
  static Status read_value(const nlohmann::json& v, double& out) {
    if (!v.is_number()) return std::unexpected(Error{json::invalid_type(unexpected_of(v), "f64"), {}});
    out = v.get<double>();
    return {};
  }
  static void write(json::Writer& w, double v) { w.floating(v); }
};

template <>
struct Codec<float> {
  static Status read_text(TextReader& r, float& out) {
    int c = r.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return std::unexpected(r.invalid_type_here("f32"));
    double wide = 0;
    if (auto s = Codec<double>::read_text(r, wide); !s) return s;
    out = static_cast<float>(wide);
    return {};
  }
  static Status read_value(const nlohmann::json& v, float& out) {
    if (!v.is_number()) return std::unexpected(Error{json::invalid_type(unexpected_of(v), "f32"), {}});
    out = static_cast<float>(v.get<double>());
    return {};
  }
  static void write(json::Writer& w, float v) { w.floating(static_cast<double>(v)); }
};

template <>
struct Codec<nlohmann::json> {
  static Status read_text(TextReader& r, nlohmann::json& out) { return r.parse_value(out); }
  static Status read_value(const nlohmann::json& v, nlohmann::json& out) {
    out = v;
    return {};
  }
  static void write(json::Writer& w, const nlohmann::json& v) { w.value(v); }
};

template <>
struct Codec<json::RawJson> {
  static Status read_text(TextReader& r, json::RawJson& out) {
    r.peek();
    std::size_t start = r.offset();
    if (auto s = r.skip_value(); !s) return s;
    out.text.assign(r.text().substr(start, r.offset() - start));
    return {};
  }
  static Status read_value(const nlohmann::json& v, json::RawJson& out) {
    out.text = json::dump_compact(v);
    return {};
  }
  static void write(json::Writer& w, const json::RawJson& v) { w.raw(v.text); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read_text(TextReader& r, std::optional<T>& out) {
    if (r.peek() == 'n') {
      out.reset();
      return r.parse_literal("null");
    }
    out.emplace();
    return Codec<T>::read_text(r, *out);
  }
  static Status read_value(const nlohmann::json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    out.emplace();
    return Codec<T>::read_value(v, *out);
  }
  static void write(json::Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read_text(TextReader& r, std::vector<T>& out) {
    if (r.peek() != '[') return std::unexpected(r.invalid_type_here("a sequence"));
    out.clear();
    return r.nested([&]() -> Status {
      bool first = true;
      for (;;) {
        auto more = r.has_next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        out.emplace_back();
        if (auto s = Codec<T>::read_text(r, out.back()); !s) return s;
      }
    });
  }
  static Status read_value(const nlohmann::json& v, std::vector<T>& out) {
    if (!v.is_array()) return std::unexpected(Error{json::invalid_type(unexpected_of(v), "a sequence"), {}});
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
      out.emplace_back();
      if (auto s = Codec<T>::read_value(e, out.back()); !s) return s;
    }
    return {};
  }
  static void write(json::Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Status read_text(TextReader& r, std::map<std::string, T>& out) {
    if (r.peek() != '{') return std::unexpected(r.invalid_type_here("a map"));
    out.clear();
    return r.nested([&]() -> Status {
      bool first = true;
      for (;;) {
        auto key = r.next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        std::string k(**key);
        if (auto s = r.object_colon(); !s) return s;
        T value{};
        if (auto s = Codec<T>::read_text(r, value); !s) return s;
        out.insert_or_assign(std::move(k), std::move(value));
      }
    });
  }
  static Status read_value(const nlohmann::json& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return std::unexpected(Error{json::invalid_type(unexpected_of(v), "a map"), {}});
    out.clear();
    for (const auto& [k, e] : v.items()) {
      T value{};
      if (auto s = Codec<T>::read_value(e, value); !s) return s;
      out.emplace(k, std::move(value));
    }
    return {};
  }
  static void write(json::Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

// ------------------------------------------------------------- enums

template <class E>
struct Codec<E, std::enable_if_t<has_enum_names<E>::value>> {
  using Names = EnumNames<E>;
  static std::string unknown(std::string_view name) {
    std::array<std::string_view, Names::variants.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = Names::variants[i].first;
    return json::unknown_variant(name, names.data(), names.size());
  }
  static const E* find(std::string_view name) {
    for (const auto& [n, e] : Names::variants)
      if (n == name) return &e;
    return nullptr;
  }
  static Status read_text(TextReader& r, E& out) {
    int c = r.peek();
    if (c == '"') {
      r.bump();
      auto s = r.parse_string();
      if (!s) return std::unexpected(s.error());
      const E* e = find(*s);
      if (!e) return std::unexpected(r.error(unknown(*s)));
      out = *e;
      return {};
    }
    if (c == '{') {
      // {"variant": null}: the map form of a variant without fields. The
      // text reader refuses the same documents as the value reader, with the
      // same texts.
      if (auto s = r.enter(); !s) return s;
      r.bump();
      bool first = true;
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) return std::unexpected(r.error(not_single_key()));
      const E* e = find(**key);
      if (!e) return std::unexpected(r.error(unknown(**key)));
      out = *e;
      if (auto s = r.object_colon(); !s) return s;
      if (r.peek() != 'n') return std::unexpected(r.invalid_type_here(enum_unit_expectation<E>::value));
      if (auto s = r.parse_literal("null"); !s) return s;
      int next = r.peek();
      if (next == ',') return std::unexpected(r.peek_error(not_single_key()));
      if (next == TextReader::kEnd) return std::unexpected(r.peek_error("EOF while parsing an object"));
      if (next != '}') return std::unexpected(r.peek_error("expected `,` or `}`"));
      r.bump();
      r.leave();
      return {};
    }
    return std::unexpected(r.invalid_type_here("string or map"));
  }
  static std::string not_single_key() { return json::invalid_value(json::Unexpected::map(), "map with a single key"); }
  static Status read_value(const nlohmann::json& v, E& out) {
    if (v.is_string()) {
      const E* e = find(v.get_ref<const std::string&>());
      if (!e) return std::unexpected(Error{unknown(v.get_ref<const std::string&>()), {}});
      out = *e;
      return {};
    }
    if (v.is_object()) {
      if (v.size() != 1) return std::unexpected(Error{not_single_key(), {}});
      // Through the object's own iterator: dereferencing items().begin()
      // yields a reference into a temporary that dies with the statement.
      auto member = v.begin();
      const std::string& k = member.key();
      const nlohmann::json& inner = member.value();
      const E* e = find(k);
      if (!e) return std::unexpected(Error{unknown(k), {}});
      if (!inner.is_null())
        return std::unexpected(Error{json::invalid_type(unexpected_of(inner), enum_unit_expectation<E>::value), {}});
      out = *e;
      return {};
    }
    return std::unexpected(Error{json::invalid_type(unexpected_of(v), "string or map"), {}});
  }
  static std::string_view name_of(E value) {
    for (const auto& [n, e] : Names::variants)
      if (e == value) return n;
    return {};
  }
  static void write(json::Writer& w, E value) { w.string(name_of(value)); }
};

// ------------------------------------------------------------- records

namespace detail {

template <class F>
using field_value_t = typename F::value_type;

template <class F, class R>
Status read_field_text(TextReader& r, const F& f, R& out) {
  return Codec<field_value_t<F>>::read_text(r, out.*(f.member));
}

template <class F, class R>
Status read_field_value(const nlohmann::json& v, const F& f, R& out) {
  return Codec<field_value_t<F>>::read_value(v, out.*(f.member));
}

// Fills a field whose key or element is absent. Returns false when the
// field is required.
template <class F, class R>
bool fill_absent(const F& f, R& out, bool array_form) {
  using T = field_value_t<F>;
  if (f.make_default) {
    out.*(f.member) = f.make_default();
    return true;
  }
  if constexpr (is_optional<T>::value) {
    if (!array_form) {
      (out.*(f.member)).reset();
      return true;
    }
  }
  return false;
}

template <class D, class Fn, std::size_t... I>
bool with_field_at(const D& d, std::size_t index, Fn&& fn, std::index_sequence<I...>) {
  return ((index == I ? (fn(std::get<I>(d.fields)), true) : false) || ...);
}

template <class D, class Fn>
void with_field(const D& d, std::size_t index, Fn&& fn) {
  with_field_at(d, index, std::forward<Fn>(fn), std::make_index_sequence<D::size>{});
}

template <class D>
int find_key(const D& d, std::string_view key) {
  for (std::size_t i = 0; i < D::size; ++i)
    if (d.keys[i] == key) return static_cast<int>(i);
  return -1;
}

}  // namespace detail

template <class R>
struct Codec<R, std::enable_if_t<has_description<R>::value>> {
  static const auto& desc() { return R::record_description(); }
  using D = std::remove_cvref_t<decltype(R::record_description())>;
  static constexpr std::size_t N = D::size;

  static Status read_text(TextReader& r, R& out) {
    const auto& d = desc();
    int c = r.peek();
    if (c == '{') return r.nested([&] { return read_object_text(r, out); });
    if (c == '[' && !d.object_only) {
      return r.nested([&] {
        bool first = true;
        return read_array_text(r, out, first);
      });
    }
    return std::unexpected(r.invalid_type_here(d.expecting));
  }

  static Status read_object_text(TextReader& r, R& out) {
    const auto& d = desc();
    std::array<bool, N> seen{};
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      int index = detail::find_key(d, **key);
      if (index < 0) {
        if (d.unknown == UnknownKeys::Reject)
          return std::unexpected(r.error(json::unknown_field(**key, d.keys.data(), N)));
        if (auto s = r.object_colon(); !s) return s;
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
      if (seen[static_cast<std::size_t>(index)])
        return std::unexpected(r.error(json::duplicate_field(d.keys[static_cast<std::size_t>(index)])));
      seen[static_cast<std::size_t>(index)] = true;
      if (auto s = r.object_colon(); !s) return s;
      Status status;
      detail::with_field(d, static_cast<std::size_t>(index),
                         [&](const auto& f) { status = detail::read_field_text(r, f, out); });
      if (!status) return status;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (seen[i]) continue;
      bool filled = false;
      detail::with_field(d, i, [&](const auto& f) { filled = detail::fill_absent(f, out, false); });
      if (!filled) return std::unexpected(r.error(json::missing_field(d.keys[i])));
    }
    return {};
  }

  // After the '[' (and, for a tagged variant, after the elements before the
  // fields: `first` then says whether any element has been read).
  static Status read_array_text(TextReader& r, R& out, bool& first) {
    const auto& d = desc();
    for (std::size_t i = 0; i < N; ++i) {
      auto more = r.has_next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        // The array has ended (its ']' is consumed): the rest must default.
        for (std::size_t j = i; j < N; ++j) {
          bool filled = false;
          detail::with_field(d, j, [&](const auto& f) { filled = detail::fill_absent(f, out, true); });
          if (!filled)
            return std::unexpected(r.error(json::invalid_length(d.length_at_missing_field ? j : i, d.expecting_length)));
        }
        return {};
      }
      Status status;
      detail::with_field(d, i, [&](const auto& f) { status = detail::read_field_text(r, f, out); });
      if (!status) return status;
    }
    return r.end_array();
  }

  static Status read_value(const nlohmann::json& v, R& out) {
    const auto& d = desc();
    if (v.is_object()) return read_object_value(v, out);
    if (v.is_array() && !d.object_only) return read_array_value(v, 0, out);
    return std::unexpected(Error{json::invalid_type(unexpected_of(v), d.expecting), {}});
  }

  // The members of an object, leaving out `skip_key` (a tagged enumeration's
  // tag, which belongs to the enclosing reader).
  static Status read_object_value(const nlohmann::json& v, R& out, std::string_view skip_key = {}) {
    const auto& d = desc();
    std::array<bool, N> seen{};
    for (const auto& [k, e] : v.items()) {
      if (!skip_key.empty() && k == skip_key) continue;
      int index = detail::find_key(d, k);
      if (index < 0) {
        if (d.unknown == UnknownKeys::Reject)
          return std::unexpected(Error{json::unknown_field(k, d.keys.data(), N), {}});
        continue;
      }
      seen[static_cast<std::size_t>(index)] = true;
      Status status;
      detail::with_field(d, static_cast<std::size_t>(index),
                         [&](const auto& f) { status = detail::read_field_value(e, f, out); });
      if (!status) return status;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (seen[i]) continue;
      bool filled = false;
      detail::with_field(d, i, [&](const auto& f) { filled = detail::fill_absent(f, out, false); });
      if (!filled) return std::unexpected(Error{json::missing_field(d.keys[i]), {}});
    }
    return {};
  }

  // The elements of an array from `begin` on are the fields.
  static Status read_array_value(const nlohmann::json& v, std::size_t begin, R& out) {
    const auto& d = desc();
    const std::size_t size = v.size() - begin;
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= size) {
        bool filled = false;
        detail::with_field(d, i, [&](const auto& f) { filled = detail::fill_absent(f, out, true); });
        if (!filled)
          return std::unexpected(Error{json::invalid_length(d.length_at_missing_field ? i : size, d.expecting_length), {}});
        continue;
      }
      Status status;
      detail::with_field(d, i, [&](const auto& f) { status = detail::read_field_value(v[begin + i], f, out); });
      if (!status) return status;
    }
    if (size > N) return std::unexpected(Error{json::invalid_length(size, "fewer elements in array"), {}});
    return {};
  }

  static void write(json::Writer& w, const R& value) {
    w.begin_object();
    write_members(w, value);
    w.end_object();
  }

  // The members alone, in declared order, into an object the caller opened.
  static void write_members(json::Writer& w, const R& value) {
    const auto& d = desc();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& member = value.*(f.member);
                if (f.omit_when && f.omit_when(member)) return;
                w.key(f.key);
                Codec<detail::field_value_t<std::remove_cvref_t<decltype(f)>>>::write(w, member);
              }(),
              ...);
        },
        d.fields);
  }
};

// ------------------------------------------------------------- entry points

// Reads one T from JSON text: the whole text must be that one value.
template <class T>
json::Result<T> from_text(std::string_view text) {
  TextReader reader(text);
  T out{};
  if (auto s = Codec<T>::read_text(reader, out); !s) return std::unexpected(std::move(s.error()));
  if (auto s = reader.end(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Reads one T from a parsed value; errors carry no position.
template <class T>
json::Result<T> from_value(const nlohmann::json& value) {
  T out{};
  if (auto s = Codec<T>::read_value(value, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

template <class T>
void write(json::Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

// Compact text, members in declared order.
template <class T>
std::string to_text(const T& value) {
  std::string out;
  json::Writer w(out);
  Codec<T>::write(w, value);
  return out;
}

// Two-space indented text without a final newline.
template <class T>
std::string to_pretty_text(const T& value) {
  std::string out;
  json::Writer w(out, 2);
  Codec<T>::write(w, value);
  return out;
}

// A generic value (objects then hold their keys in ascending order).
template <class T>
nlohmann::json to_value(const T& value) {
  return json::RawJson{to_text(value)}.parse();
}

// A command's arguments as callers may wrap them: an object whose only
// member is "args" stands for that member's value.
inline const nlohmann::json& take_args_member(const nlohmann::json& args) {
  if (args.is_object() && args.size() == 1) {
    auto it = args.find("args");
    if (it != args.end()) return *it;
  }
  return args;
}

// A record without fields: methods that take no parameters read it.
struct EmptyParams {
  static const auto& record_description() {
    static const auto d = describe<EmptyParams>("EmptyParams", UnknownKeys::Reject);
    return d;
  }
};

}  // namespace vorlith_core::record
