#pragma once
// Reading a record out of a parsed value that the caller owns and will not
// read again: the record's top-level string and generic-value fields take
// their values from it by move instead of by copy. A request that carries a
// megabyte patch or argument object otherwise pays for a fresh copy of it at
// every record it passes through.
//
// The outcome, errors included, is that of from_value on the same value: a
// field's value is taken only where the reader would find it (its key in
// the object form, its position in the array form) and only when it is of
// the field's kind, which leaves behind a value of the same kind (an empty
// string, a null) that the reader accepts exactly as it accepts the one
// taken. No error text quotes such a value. On failure the taken values are
// put back.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"

namespace vorlith_core::record {

namespace detail {

template <class T>
struct TakenKind {
  static constexpr bool string = std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>;
  static constexpr bool generic = std::is_same_v<T, nlohmann::json>;
};

// Where the reader of a record finds field `index` keyed `key` in `value`;
// null when it is not there.
inline nlohmann::json* field_source(nlohmann::json& value, std::string_view key, std::size_t index) {
  if (value.is_object()) {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  }
  if (value.is_array() && index < value.size()) return &value[index];
  return nullptr;
}

}  // namespace detail

// from_value<T>(value), moving the top-level strings and generic values out
// of `value` into the record when it reads. `value` afterwards holds empty
// strings and nulls where those were, unless the reading failed.
template <class T>
requires has_description<T>::value json::Result<T> take_from_value(nlohmann::json& value) {
  const auto& d = T::record_description();
  using D = std::remove_cvref_t<decltype(d)>;
  constexpr std::size_t N = D::size;
  std::array<nlohmann::json*, N> sources{};
  std::array<nlohmann::json, N> taken{};
  if (value.is_object() || (value.is_array() && !d.object_only)) {
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using V = typename std::remove_cvref_t<decltype(f)>::value_type;
                const std::size_t i = index++;
                nlohmann::json* source = detail::field_source(value, f.key, i);
                if (!source) return;
                if constexpr (detail::TakenKind<V>::string) {
                  if (!source->is_string()) return;
                  taken[i] = std::string();
                  std::swap(*source, taken[i]);
                  sources[i] = source;
                } else if constexpr (detail::TakenKind<V>::generic) {
                  std::swap(*source, taken[i]);
                  sources[i] = source;
                }
              }(),
              ...);
        },
        d.fields);
  }
  auto out = from_value<T>(value);
  if (!out) {
    for (std::size_t i = 0; i < N; ++i)
      if (sources[i]) std::swap(*sources[i], taken[i]);
    return out;
  }
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using V = typename std::remove_cvref_t<decltype(f)>::value_type;
              const std::size_t i = index++;
              if (!sources[i]) return;
              if constexpr (std::is_same_v<V, std::string>) {
                (*out).*(f.member) = std::move(taken[i].template get_ref<std::string&>());
              } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
                ((*out).*(f.member)).emplace(std::move(taken[i].template get_ref<std::string&>()));
              } else if constexpr (detail::TakenKind<V>::generic) {
                (*out).*(f.member) = std::move(taken[i]);
              }
            }(),
            ...);
      },
      d.fields);
  return out;
}

}  // namespace vorlith_core::record
