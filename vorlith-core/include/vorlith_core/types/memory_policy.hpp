#pragma once
// The three policies project memory runs under. The records carry no
// defaults and no bounds: the values used while no policy is installed, and
// the clamping applied when one is, belong to project memory itself.
#include <cstdint>

#include "vorlith_core/record.hpp"

namespace vorlith_core::types {

struct MemoryAutoApprovePolicy {
  bool enabled = false;
  std::int64_t min_approval_count = 0;
  double min_confidence = 0;

  bool operator==(const MemoryAutoApprovePolicy&) const = default;

  static const auto& record_description() {
    using R = MemoryAutoApprovePolicy;
    static const auto d = record::describe<R>(
        "MemoryAutoApprovePolicy", record::UnknownKeys::Skip, record::field("enabled", &R::enabled),
        record::field("min_approval_count", &R::min_approval_count),
        record::field("min_confidence", &R::min_confidence));
    return d;
  }
};

struct MemorySemanticDedupePolicy {
  bool enabled = false;
  double jaccard_threshold = 0;

  bool operator==(const MemorySemanticDedupePolicy&) const = default;

  static const auto& record_description() {
    using R = MemorySemanticDedupePolicy;
    static const auto d = record::describe<R>("MemorySemanticDedupePolicy", record::UnknownKeys::Skip,
                                              record::field("enabled", &R::enabled),
                                              record::field("jaccard_threshold", &R::jaccard_threshold));
    return d;
  }
};

struct MemorySyncTurnPolicy {
  bool enabled = false;

  bool operator==(const MemorySyncTurnPolicy&) const = default;

  static const auto& record_description() {
    using R = MemorySyncTurnPolicy;
    static const auto d = record::describe<R>("MemorySyncTurnPolicy", record::UnknownKeys::Skip,
                                              record::field("enabled", &R::enabled));
    return d;
  }
};

}  // namespace vorlith_core::types
