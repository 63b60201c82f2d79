#pragma once
// Process-wide locks keyed by account subject. Settlement of a subject's
// pins, and recovery passes over them, must not interleave: two holders
// that both saw a pin unsettled would each send its settlement record.
// Entries exist only while someone holds or waits for them, so a host that
// serves many accounts does not keep one mutex per account for ever.
//
// A plain std::mutex is right here: the relay runs on the model call's (or
// the recovery pass's) own thread, which is the only thread that holds it.
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vorlith_providers/regional/records.hpp"

namespace vorlith_providers::regional::detail {

class SubjectLocks {
  struct Entry {
    std::mutex mutex;
    std::size_t users = 0;  // holders and waiters; guarded by the registry's mutex
  };
  using Entries = std::map<std::string, std::unique_ptr<Entry>, std::less<>>;

 public:
  // Holds the subject's lock for its lifetime.
  class Guard {
   public:
    Guard(SubjectLocks& registry, std::string_view subject);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    SubjectLocks& registry_;
    Entries::iterator entry_;
  };

  // Subjects currently held or waited for.
  std::size_t entries() const;
  // Holders and waiters of one subject's lock.
  std::size_t users(std::string_view subject) const;

 private:
  mutable std::mutex mutex_;
  Entries entries_;
};

// Serialises settle_and_reconcile, poll_run_state and the receipt sharing
// of recovery for one subject.
SubjectLocks& settlement_locks();
// Serialises recovery passes of one subject; taken before, never after, a
// settlement lock.
SubjectLocks& recovery_locks();

// Settlement with the subject's settlement lock taken here; returns the pin
// as it now stands on disk ("settled"), also when another holder had
// settled it already and nothing was sent.
std::expected<WirePin, ProviderError> settle_pin(RegionalScope& scope, std::string_view pin_path, WirePin pin);

// Marks the pin settled with a receipt its grant already earned, under the
// settlement lock; a pin found settled meanwhile is left as it is.
std::expected<void, ProviderError> settle_with_receipt(RegionalScope& scope, std::string_view pin_path, WirePin pin,
                                                       std::string receipt);

}  // namespace vorlith_providers::regional::detail
