#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vorlith_codex/app_server/channel.hpp"
#include "vorlith_codex/app_server/connection.hpp"

namespace vorlith_codex::app_server::detail {

inline constexpr std::string_view kLogTarget = "vorlith_codex::app_server";

// The reader task: hands each response to its waiting caller until the
// incoming stream ends, then closes the pending requests.
boost::asio::awaitable<void> run_reader(TextReceiver incoming, std::shared_ptr<PendingRequests> pending);

}  // namespace vorlith_codex::app_server::detail
