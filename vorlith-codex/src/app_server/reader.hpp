#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vorlith_codex/app_server/connection.hpp"

namespace vorlith_codex::app_server::detail {

inline constexpr std::string_view kLogTarget = "vorlith_codex::app_server";

// The reader task: the loop, then the end steps, also when the task is
// aborted or fails.
boost::asio::awaitable<void> run_reader(std::unique_ptr<ReaderShares> shares);

}  // namespace vorlith_codex::app_server::detail
