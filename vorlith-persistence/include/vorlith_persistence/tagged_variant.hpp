/*
 * Gives each std::variant that has a TaggedNames table a Codec that reads text, reads parsed JSON
 * values and writes. Both readers first settle the tag, turn it into an index, put a
 * default-constructed alternative into the variant and let that alternative's fields be read into
 * it. Object text is walked twice, because the tag may stand behind other members: a copied reader
 * looks for it, then the real reader starts again at the brace. Writing produces the object form
 * only.
 */
#pragma once
// Internally tagged variants for the declarative record machinery: a
// std::variant whose alternatives are described records, written as one
// object whose first member (the tag) names the alternative, followed by
// that alternative's own members. Declared by one table per variant type:
//
//   template <> struct vorlith_core::record::TaggedNames<Marker> {
//     static constexpr std::string_view tag = "kind";
//     static constexpr std::array<std::string_view, 3> names{"missing", "directory", "file"};
//   };
//
// Reading accepts the tag anywhere in the object (members unknown to the
// alternative are ignored, a repeated member is refused) or the positional
// form: an array of the tag value followed by the alternative's fields.
#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "vorlith_core/record.hpp"

namespace vorlith_core::record {

// Left undefined on purpose: naming a member of it for a variant without a table fails to compile,
// which the detection below turns into false.
template <class V>
struct TaggedNames;

template <class V, class = void>
struct has_tagged_names : std::false_type {};
template <class V>
struct has_tagged_names<V, std::void_t<decltype(TaggedNames<V>::names)>> : std::true_type {};

// Takes part only for variants with a table, so a std::variant without one does not match this
// specialisation.
template <class... A>
struct Codec<std::variant<A...>, std::enable_if_t<has_tagged_names<std::variant<A...>>::value>> {
  using V = std::variant<A...>;
  using Names = TaggedNames<V>;
  // Names and alternatives are paired by position. The count is checked here but the order is not:
  // two swapped names compile and change what each tag reads as.
  static_assert(Names::names.size() == sizeof...(A));

  static std::string unknown(std::string_view name) {
    return json::unknown_variant(name, Names::names.data(), Names::names.size());
  }

  // The match is exact, case included. With the names "missing", "directory", "file", the text
  // "directory" gives 1 and "Directory" gives -1.
  static int index_of(std::string_view name) {
    for (std::size_t i = 0; i < Names::names.size(); ++i)
      if (Names::names[i] == name) return static_cast<int>(i);
    return -1;
  }

  // Sets `out` to the alternative at `index`, default-constructed, and
  // calls fn with it.
  template <class Fn, std::size_t... I>
  static void emplace_at(V& out, std::size_t index, Fn&& fn, std::index_sequence<I...>) {
    (void)((index == I ? (fn(out.template emplace<I>()), true) : false) || ...);
  }
  // Turns a run-time index into the compile-time one that std::variant needs. For index 1 of
  // three, the fold finds 0 unequal, emplaces alternative 1, calls fn and stops before 2. An index
  // past the end leaves `out` alone and fn uncalled, so callers refuse a negative index_of first.
  template <class Fn>
  static void emplace(V& out, std::size_t index, Fn&& fn) {
    emplace_at(out, index, std::forward<Fn>(fn), std::index_sequence_for<A...>{});
  }

  // Finds the tag's value in the object at the reader without consuming it.
  static json::Result<std::string> probe_tag(const TextReader& r) {
    // All moves below are made on this copy. The reader of the caller stays at the brace, where
    // the alternative's codec must start.
    TextReader probe = r;
    if (auto s = probe.enter(); !s) return std::unexpected(s.error());
    probe.bump();
    std::optional<std::string> tag;
    bool first = true;
    for (;;) {
      auto key = probe.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      bool is_tag = **key == Names::tag;
      if (auto s = probe.object_colon(); !s) return std::unexpected(s.error());
      // Other members are only stepped over here; their values are read in the second pass.
      if (!is_tag) {
        if (auto s = probe.skip_value(); !s) return std::unexpected(s.error());
        continue;
      }
      // The scan runs on to the closing brace after the tag is found, so a second tag is refused
      // even if it repeats the same value.
      if (tag) return std::unexpected(probe.error(json::duplicate_field(Names::tag)));
      std::string value;
      if (auto s = Codec<std::string>::read_text(probe, value); !s) return std::unexpected(s.error());
      tag = std::move(value);
    }
    if (!tag) return std::unexpected(probe.error(json::missing_field(Names::tag)));
    return *tag;
  }

  // Goes on with an array whose first element, the tag, is already consumed; `first` is the
  // caller's flag for that same array.
  template <class Alt>
  static Status read_fields_after_tag(TextReader& r, Alt& out, bool& first) {
    const auto& d = Alt::record_description();
    using D = std::remove_cvref_t<decltype(d)>;
    for (std::size_t i = 0; i < D::size; ++i) {
      auto more = r.has_next_element(first);
      if (!more) return std::unexpected(more.error());
      // A short array is accepted if each remaining field can be filled as absent. With three
      // fields and only one value given, j runs over 1 and 2; if field 1 cannot be filled, the
      // error reports length 2, which leaves the tag uncounted.
      if (!*more) {
        for (std::size_t j = i; j < D::size; ++j) {
          bool filled = false;
          detail::with_field(d, j, [&](const auto& f) { filled = detail::fill_absent(f, out, true); });
          if (!filled) return std::unexpected(r.error(json::invalid_length(j + 1, d.expecting_length)));
        }
        return {};
      }
      Status status;
      detail::with_field(d, i, [&](const auto& f) { status = detail::read_field_text(r, f, out); });
      if (!status) return status;
    }
    return r.end_array();
  }

  // The alternative is emplaced before its fields are read, so a failure in them leaves `out`
  // already changed.
  static Status read_text(TextReader& r, V& out) {
    int c = r.peek();
    if (c == '{') {
      auto tag = probe_tag(r);
      if (!tag) return std::unexpected(tag.error());
      int index = index_of(*tag);
      if (index < 0) return std::unexpected(r.error(unknown(*tag)));
      Status status;
      emplace(out, static_cast<std::size_t>(index),
              [&](auto& alt) { status = Codec<std::remove_cvref_t<decltype(alt)>>::read_text(r, alt); });
      return status;
    }
    if (c == '[') {
      if (auto s = r.enter(); !s) return s;
      r.bump();
      bool first = true;
      auto more = r.has_next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(r.error(json::invalid_length(0, "tagged variant")));
      std::string tag;
      if (auto s = Codec<std::string>::read_text(r, tag); !s) return s;
      int index = index_of(tag);
      if (index < 0) return std::unexpected(r.error(unknown(tag)));
      Status status;
      emplace(out, static_cast<std::size_t>(index), [&](auto& alt) { status = read_fields_after_tag(r, alt, first); });
      if (!status) return status;
      r.leave();
      return {};
    }
    return std::unexpected(r.invalid_type_here("internally tagged enum"));
  }

  static Status read_value(const nlohmann::json& v, V& out) {
    if (v.is_object()) {
      // A parsed object holds a key once, so a repeated tag can be refused only by the text
      // reader.
      auto it = v.find(std::string(Names::tag));
      if (it == v.end()) return std::unexpected(Error{json::missing_field(Names::tag), {}});
      std::string tag;
      if (auto s = Codec<std::string>::read_value(*it, tag); !s) return s;
      int index = index_of(tag);
      if (index < 0) return std::unexpected(Error{unknown(tag), {}});
      Status status;
      emplace(out, static_cast<std::size_t>(index),
              [&](auto& alt) { status = Codec<std::remove_cvref_t<decltype(alt)>>::read_value(v, alt); });
      return status;
    }
    if (v.is_array()) {
      if (v.empty()) return std::unexpected(Error{json::invalid_length(0, "tagged variant"), {}});
      std::string tag;
      if (auto s = Codec<std::string>::read_value(v[0], tag); !s) return s;
      int index = index_of(tag);
      if (index < 0) return std::unexpected(Error{unknown(tag), {}});
      // The alternative's codec expects its own positional form, so the tag is cut off: ["file",
      // 3, "x"] is passed on as [3, "x"].
      nlohmann::json rest = nlohmann::json::array();
      for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
      Status status;
      emplace(out, static_cast<std::size_t>(index),
              [&](auto& alt) { status = Codec<std::remove_cvref_t<decltype(alt)>>::read_value(rest, alt); });
      return status;
    }
    return std::unexpected(Error{json::invalid_type(unexpected_of(v), "internally tagged enum"), {}});
  }

  static void write(json::Writer& w, const V& value) {
    w.begin_object();
    w.key(Names::tag);
    w.string(Names::names[value.index()]);
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          std::apply(
              [&](const auto&... f) {
                (
                    [&] {
                      // Each field runs in a lambda of its own, so the return for an omitted field
                      // skips that field alone. The comma fold keeps the members in the order of
                      // the description.
                      const auto& member = alt.*(f.member);
                      if (f.omit_when && f.omit_when(member)) return;
                      w.key(f.key);
                      Codec<detail::field_value_t<std::remove_cvref_t<decltype(f)>>>::write(w, member);
                    }(),
                    ...);
              },
              Alt::record_description().fields);
        },
        value);
    w.end_object();
  }
};

}  // namespace vorlith_core::record
