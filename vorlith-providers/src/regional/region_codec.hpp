#pragma once
// How a region reads and writes inside the project's records: the names
// "cn" and "global", or the one-member form {"cn": null}. Every record that
// holds a region includes this, so all of them agree on one codec.
#include <array>
#include <string_view>
#include <utility>

#include "vorlith_providers/regional/scope.hpp"
#include "vorlith_core/record.hpp"

template <>
struct vorlith_core::record::EnumNames<vorlith_providers::regional::Region> {
  using Region = vorlith_providers::regional::Region;
  static constexpr std::string_view name = "Region";
  static constexpr std::array<std::pair<std::string_view, Region>, 2> variants{{
      {"cn", Region::cn},
      {"global", Region::global},
  }};
};
