/*
 * Wraps voice.stop() as a named step that ignores its bounds and reports a default outcome.
 */
#include "voice/lifecycle.hpp"

namespace vorlith_host::router {

Subsystem voice_subsystem(VoiceSubsystem& voice) {
  // Captured by reference, so `voice` must outlive the returned Subsystem.
  return {"voice", {{"stop", [&voice](StepBounds) -> StepOutcome {
                       voice.stop();
                       return {};
                     }}}};
}

}  // namespace vorlith_host::router
