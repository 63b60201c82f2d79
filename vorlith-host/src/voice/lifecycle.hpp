#pragma once
// Voice input as the router's stop paths see it.
#include "host/subsystem.hpp"
#include "vorlith_host/services.hpp"

namespace vorlith_host::router {

// "voice": "stop" sends the voice worker Shutdown and lets go of the
// router's hold on the voice shortcuts.
Subsystem voice_subsystem(VoiceSubsystem& voice);

}  // namespace vorlith_host::router
