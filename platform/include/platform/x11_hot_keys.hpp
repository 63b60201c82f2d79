#pragma once
// Global hot keys on an X server: passive key grabs on the root window of
// the backend's own connection, drained by the main thread's loop.
#include <memory>
#include <string>

#include "platform/run_loop.hpp"

namespace vorlith_platform {

// Opens `display_name` (the DISPLAY value) for hot keys; null when no X
// server answers there. A display that goes away later leaves the backend
// unavailable instead of ending the process.
std::shared_ptr<HotKeyBackend> open_x11_hot_key_backend(const std::string& display_name);

}  // namespace vorlith_platform
