#pragma once
// Blocking steps of a routing run (finding a workspace identity, writing a
// routing event) leave the run's executor for the background executor.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

namespace vorlith_agent::routing {

// Runs `body` on the background executor and resumes the awaiting
// coroutine on its own executor when it is done. What the body throws is
// logged under `what`; the coroutine resumes either way.
boost::asio::awaitable<void> off_thread(std::string what, std::function<void()> body);

}  // namespace vorlith_agent::routing
