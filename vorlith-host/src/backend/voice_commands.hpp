#pragma once
// The voice shortcut commands and the model download.
#include <boost/asio/awaitable.hpp>

#include "backend/worker.hpp"

namespace vorlith_host::router {

boost::asio::awaitable<BackendOutcome> voice_register_global_shortcut(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> voice_unregister_global_shortcut(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> voice_global_shortcut_is_registered(BackendContext& ctx);
boost::asio::awaitable<BackendOutcome> voice_download_model(BackendContext& ctx);

}  // namespace vorlith_host::router
