#pragma once
// Answers to interactions of native machine runs that must never reach the
// database (secrets the user typed), kept in memory beside the session
// database handle. Every copy of a SessionDb shares its one vault. Whoever
// needs both locks takes the SessionDb mutex first and the vault's second.
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_core/sync.hpp"

namespace vorlith_persistence::session_db {

inline constexpr std::string_view kAnswerVaultPoisonedText = "machine answer vault poisoned";

// Raised on the calling thread when an earlier holder of the vault's mutex
// unwound while holding it; never a response error.
class MachineAnswerVaultPoisoned : public std::runtime_error {
 public:
  MachineAnswerVaultPoisoned() : std::runtime_error(std::string(kAnswerVaultPoisonedText)) {}
};

class MachineAnswerVault {
 public:
  using Answers = std::map<std::string, nlohmann::json>;

  // The answers for the duration of the returned guard; throws
  // MachineAnswerVaultPoisoned when an earlier holder unwound holding it.
  vorlith_core::PoisonMutex<Answers>::Guard lock() {
    auto guard = answers_.lock();
    if (guard.poisoned()) throw MachineAnswerVaultPoisoned();
    return guard;
  }

 private:
  vorlith_core::PoisonMutex<Answers> answers_{std::in_place};
};

}  // namespace vorlith_persistence::session_db
