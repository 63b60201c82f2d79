#pragma once
// Runs blocking calls on the background executor and lets a coroutine await
// them all: each task starts at once (the executor bounds how many run
// together), and the awaiting coroutine resumes on its own executor once
// the last one is done, with the results in task order. Cancelling the
// await (racing it against the turn's cancel flag) resumes the coroutine at
// once with no results: the tasks then finish on their own, owning all they
// use, and nothing of them holds the awaiting executor any longer.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "vorlith_agent/tools/result.hpp"

namespace vorlith_agent::runtime::agent_loop {

struct BlockingTask {
  std::string call_id;
  std::function<tools::ToolResult()> body;
};

// A task that throws yields the error result `failure_format` (with "{}"
// the exception's text) for its own call only.
boost::asio::awaitable<std::vector<tools::ToolResult>> run_blocking_batch(std::vector<BlockingTask> tasks,
                                                                          std::string_view failure_format);

}  // namespace vorlith_agent::runtime::agent_loop
