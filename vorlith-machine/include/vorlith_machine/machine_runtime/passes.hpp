#pragma once
// The actor's journal passes: they move the journal forward where no task
// runs. The receipt timer completes cancel jobs whose dispatch already
// stopped and adopts cancel controls whose stop is already proved; the
// sweep timer expires cooldowns, closes attempts admitted but never sent a
// turn, and starts the retirement of servers that finished attempts left
// bound and the recovery of uncertain and paused attempts; the lease timer
// keeps the generation's leases alive. Every selection takes at most 20
// rows, so one tick is bounded work.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "vorlith_machine/machine_runtime/actor.hpp"
#include "vorlith_machine/machine_runtime/generation.hpp"

namespace vorlith_machine::machine_runtime {

inline constexpr std::chrono::seconds kRecoveryCooldown{30};
inline constexpr std::int64_t kPassLaunchLeaseMs = 60'000;
inline constexpr std::int64_t kPassControlLeaseMs = 120'000;
inline constexpr std::string_view kLostStopProofText = "recorded cancellation lost its exact stop proof";

// The receipt timer: the stop-receipt pass, then the cancellation-receipt pass.
void receipt_pass(MachineActor& actor);
// The sweep timer: cooldown expiry, prestart, retirement, recovery, resume.
void sweep_pass(MachineActor& actor);
// The lease timer.
void lease_pass(MachineActor& actor);

void stop_receipt_pass(MachineActor& actor);
void cancellation_receipt_pass(MachineActor& actor);
void expire_cooldowns(MachineActor& actor);
void prestart_pass(MachineActor& actor);
void retirement_pass(MachineActor& actor);
void recovery_pass(MachineActor& actor);
void resume_pass(MachineActor& actor);

}  // namespace vorlith_machine::machine_runtime
