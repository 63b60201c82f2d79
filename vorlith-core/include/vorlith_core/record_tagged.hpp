#pragma once
// Enumerations tagged inside the object: {"operation": "retry", "fork_id":
// ..., "reason": ...}, or positionally ["retry", <fork_id>, <reason>]. The
// enumeration holds a std::variant of its variant types; a variant with
// fields is an ordinary described record (record::describe_variant), a
// variant without fields is an empty struct.
//
//   struct RunCommand {
//     struct Steer { ...; static const auto& record_description(); };
//     struct Cancel { bool operator==(const Cancel&) const = default; };
//     std::variant<Steer, Cancel> value;
//     static const auto& tagged_description() {
//       static const auto d = record::describe_tagged<RunCommand>(
//           "RunCommand", "operation", &RunCommand::value,
//           record::struct_variant<Steer>("steer"),
//           record::unit_variant<Cancel>("cancel"));
//       return d;
//     }
//   };
//
// A std::variant held directly, as a record field, has no struct to carry
// the description; a specialisation of TaggedEnum carries it instead, as
// EnumNames does for named enumerations:
//
//   template <> struct record::TaggedEnum<Marker> {
//     static const auto& tagged_description() {
//       static const auto d = record::describe_tagged<Marker>(
//           "Marker", "kind", record::unit_variant<Missing>("missing"),
//           record::struct_variant<Directory>("directory"));
//       return d;
//     }
//   };
//
// Reading takes the tag out first (an object's tag may stand anywhere among
// its members, so the other members are held back until it is known) and
// then reads the rest as the variant's record.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "vorlith_core/record.hpp"

namespace vorlith_core::record {

template <class V>
struct StructVariant {
  using type = V;
  std::string_view tag;
};

// A variant without fields: other members of its object are ignored, and in
// the array form nothing may follow the tag.
template <class V>
struct UnitVariant {
  using type = V;
  std::string_view tag;
};

template <class V>
constexpr StructVariant<V> struct_variant(std::string_view tag) {
  return {tag};
}
template <class V>
constexpr UnitVariant<V> unit_variant(std::string_view tag) {
  return {tag};
}

namespace detail {
// Index of the entry of `Vs` whose variant type is V.
template <class V, class... Vs>
constexpr std::size_t variant_entry_index() {
  constexpr bool matches[] = {std::is_same_v<V, typename Vs::type>...};
  for (std::size_t i = 0; i < sizeof...(Vs); ++i)
    if (matches[i]) return i;
  return sizeof...(Vs);
}

// Where an enumeration of type E keeps its std::variant Var: a member of a
// wrapper struct, or E itself when the variant is held directly.
template <class E, class Var>
struct VariantAccess {
  Var E::*member;
  Var& operator()(E& e) const { return e.*member; }
  const Var& operator()(const E& e) const { return e.*member; }
};
template <class Var>
struct VariantAccess<Var, Var> {
  Var& operator()(Var& v) const { return v; }
  const Var& operator()(const Var& v) const { return v; }
};

template <class T>
struct is_std_variant : std::false_type {};
template <class... A>
struct is_std_variant<std::variant<A...>> : std::true_type {};
}  // namespace detail

template <class E, class Var, class... Vs>
struct TaggedDescription {
  std::string_view name;
  std::string_view tag_key;
  detail::VariantAccess<E, Var> variant_of;
  std::tuple<Vs...> variants;
  std::array<std::string_view, sizeof...(Vs)> tags;
  std::string expecting;  // "internally tagged enum Name"

  static constexpr std::size_t size = sizeof...(Vs);
  template <class V>
  static constexpr std::size_t index_of = detail::variant_entry_index<V, Vs...>();
};

template <class E, class Var, class... Vs>
TaggedDescription<E, Var, Vs...> describe_tagged(std::string_view name, std::string_view tag_key, Var E::*member,
                                                 Vs... variants) {
  static_assert(std::variant_size_v<Var> == sizeof...(Vs), "every alternative needs its tag");
  return TaggedDescription<E, Var, Vs...>{name,
                                          tag_key,
                                          {member},
                                          std::tuple<Vs...>(variants...),
                                          {variants.tag...},
                                          "internally tagged enum " + std::string(name)};
}

// The description of a std::variant held directly (see TaggedEnum).
template <class Var, class... Vs>
  requires detail::is_std_variant<Var>::value
TaggedDescription<Var, Var, Vs...> describe_tagged(std::string_view name, std::string_view tag_key, Vs... variants) {
  static_assert(std::variant_size_v<Var> == sizeof...(Vs), "every alternative needs its tag");
  return TaggedDescription<Var, Var, Vs...>{name,
                                            tag_key,
                                            {},
                                            std::tuple<Vs...>(variants...),
                                            {variants.tag...},
                                            "internally tagged enum " + std::string(name)};
}

// Specialise with `static const auto& tagged_description()` for a
// std::variant that is read and written as a tagged enumeration.
template <class V>
struct TaggedEnum;

template <class T>
concept tagged_enumeration =
    requires { T::tagged_description(); } || requires { TaggedEnum<T>::tagged_description(); };

template <class T>
struct has_tagged_description : std::bool_constant<tagged_enumeration<T>> {};

namespace detail {

template <class V>
struct is_unit_variant : std::false_type {};
template <class V>
struct is_unit_variant<UnitVariant<V>> : std::true_type {};

template <class D, class Fn, std::size_t... I>
void with_variant_at(const D& d, std::size_t index, Fn&& fn, std::index_sequence<I...>) {
  (void)((index == I ? (fn(std::get<I>(d.variants)), true) : false) || ...);
}

template <class D, class Fn>
void with_variant(const D& d, std::size_t index, Fn&& fn) {
  with_variant_at(d, index, std::forward<Fn>(fn), std::make_index_sequence<D::size>{});
}

template <class E>
const auto& tagged_description_of() {
  if constexpr (requires { E::tagged_description(); }) return E::tagged_description();
  else return TaggedEnum<E>::tagged_description();
}

}  // namespace detail

template <class E>
struct Codec<E, std::enable_if_t<has_tagged_description<E>::value>> {
  static const auto& desc() { return detail::tagged_description_of<E>(); }
  using D = std::remove_cvref_t<decltype(detail::tagged_description_of<E>())>;

  static std::string unknown(std::string_view tag) {
    const auto& d = desc();
    return json::unknown_variant(tag, d.tags.data(), D::size);
  }
  static int find(std::string_view tag) {
    const auto& d = desc();
    for (std::size_t i = 0; i < D::size; ++i)
      if (d.tags[i] == tag) return static_cast<int>(i);
    return -1;
  }

  // ----------------------------------------------------------- text

  static json::Result<std::size_t> read_tag_text(TextReader& r) {
    if (r.peek() != '"') return std::unexpected(r.invalid_type_here("variant identifier"));
    r.bump();
    auto s = r.parse_string();
    if (!s) return std::unexpected(s.error());
    int index = find(*s);
    if (index < 0) return std::unexpected(r.error(unknown(*s)));
    return static_cast<std::size_t>(index);
  }

  static Status read_text(TextReader& r, E& out) {
    int c = r.peek();
    if (c == '{') return r.nested([&] { return read_object_text(r, out); });
    if (c == '[') return r.nested([&] { return read_array_text(r, out); });
    return std::unexpected(r.invalid_type_here(desc().expecting));
  }

  static Status read_object_text(TextReader& r, E& out) {
    const auto& d = desc();
    std::optional<std::size_t> index;
    // The members other than the tag, as the text of one object, so that the
    // variant's record reads them by its own rules (duplicates included).
    std::string held = "{";
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key == d.tag_key) {
        if (index) return std::unexpected(r.error(json::duplicate_field(d.tag_key)));
        if (auto s = r.object_colon(); !s) return s;
        auto tag = read_tag_text(r);
        if (!tag) return std::unexpected(tag.error());
        index = *tag;
        continue;
      }
      if (held.size() > 1) held.push_back(',');
      json::append_string(held, **key);
      held.push_back(':');
      if (auto s = r.object_colon(); !s) return s;
      r.peek();
      std::size_t start = r.offset();
      if (auto s = r.skip_value(); !s) return s;
      held.append(r.text().substr(start, r.offset() - start));
    }
    held.push_back('}');
    if (!index) return std::unexpected(r.error(json::missing_field(d.tag_key)));
    Status status;
    detail::with_variant(d, *index, [&](const auto& entry) {
      using Entry = std::remove_cvref_t<decltype(entry)>;
      using V = typename Entry::type;
      auto& value = d.variant_of(out).template emplace<V>();
      if constexpr (!detail::is_unit_variant<Entry>::value) {
        // The held text was checked while it was skipped; what can fail now
        // is the record's own rules, reported where the object ended.
        TextReader inner(held);
        if (auto s = Codec<V>::read_text(inner, value); !s) status = std::unexpected(r.error(std::move(s.error().message)));
      }
    });
    return status;
  }

  static Status read_array_text(TextReader& r, E& out) {
    const auto& d = desc();
    bool first = true;
    auto more = r.has_next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.error(json::missing_field(d.tag_key)));
    auto tag = read_tag_text(r);
    if (!tag) return std::unexpected(tag.error());
    Status status;
    detail::with_variant(d, *tag, [&](const auto& entry) {
      using Entry = std::remove_cvref_t<decltype(entry)>;
      using V = typename Entry::type;
      auto& value = d.variant_of(out).template emplace<V>();
      if constexpr (detail::is_unit_variant<Entry>::value) {
        status = r.end_array();
      } else {
        // The tag was the first element; the fields follow it.
        status = Codec<V>::read_array_text(r, value, first);
      }
    });
    return status;
  }

  // ----------------------------------------------------------- value

  static json::Result<std::size_t> read_tag_value(const nlohmann::json& v) {
    if (!v.is_string())
      return std::unexpected(Error{json::invalid_type(unexpected_of(v), "variant identifier"), {}});
    int index = find(v.get_ref<const std::string&>());
    if (index < 0) return std::unexpected(Error{unknown(v.get_ref<const std::string&>()), {}});
    return static_cast<std::size_t>(index);
  }

  static Status read_value(const nlohmann::json& v, E& out) {
    const auto& d = desc();
    const bool object = v.is_object();
    if (!object && !v.is_array())
      return std::unexpected(Error{json::invalid_type(unexpected_of(v), d.expecting), {}});
    const nlohmann::json* tag_value = nullptr;
    if (object) {
      auto it = v.find(d.tag_key);
      if (it != v.end()) tag_value = &*it;
    } else if (!v.empty()) {
      tag_value = &v.front();
    }
    if (!tag_value) return std::unexpected(Error{json::missing_field(d.tag_key), {}});
    auto tag = read_tag_value(*tag_value);
    if (!tag) return std::unexpected(tag.error());
    Status status;
    detail::with_variant(d, *tag, [&](const auto& entry) {
      using Entry = std::remove_cvref_t<decltype(entry)>;
      using V = typename Entry::type;
      auto& value = d.variant_of(out).template emplace<V>();
      if constexpr (detail::is_unit_variant<Entry>::value) {
        if (!object && v.size() > 1)
          status = std::unexpected(Error{json::invalid_length(v.size() - 1, "fewer elements in array"), {}});
      } else if (object) {
        status = Codec<V>::read_object_value(v, value, d.tag_key);
      } else {
        status = Codec<V>::read_array_value(v, 1, value);
      }
    });
    return status;
  }

  // ----------------------------------------------------------- writing

  // The object form: the tag first, then the variant's fields in order.
  static void write(json::Writer& w, const E& value) {
    const auto& d = desc();
    std::visit(
        [&](const auto& alternative) {
          using V = std::remove_cvref_t<decltype(alternative)>;
          constexpr std::size_t index = D::template index_of<V>;
          static_assert(index < D::size, "a variant type without a tag");
          w.begin_object();
          w.key(d.tag_key);
          w.string(d.tags[index]);
          if constexpr (has_description<V>::value) Codec<V>::write_members(w, alternative);
          w.end_object();
        },
        d.variant_of(value));
  }
};

}  // namespace vorlith_core::record
