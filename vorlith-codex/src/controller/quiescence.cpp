#include <set>
#include <string>
#include <vector>

#include "vorlith_codex/app_server/protocol.hpp"
#include "vorlith_codex/controller.hpp"

namespace vorlith_codex::app_server {

namespace {

constexpr int kLoadedThreadPageLimit = 100;
constexpr int kLoadedThreadPagesMax = 32;
constexpr std::size_t kLoadedThreadsMax = 128;

// The one member of a page read as a record; the cursor is judged by hand,
// since any shape of it has its own answer.
struct LoadedThreadPage {
  std::vector<std::string> data;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<LoadedThreadPage>("LoadedThreadPage", r::UnknownKeys::Skip,
                                                        r::field("data", &LoadedThreadPage::data));
    return d;
  }
};

}  // namespace

boost::asio::awaitable<std::expected<std::set<std::string>, CodexError>> CodexController::list_loaded_threads() {
  const auto failure = [](std::string text) { return std::unexpected(CodexError::protocol(std::move(text))); };
  std::set<std::string> threads;
  std::set<std::string> cursors;
  nlohmann::json cursor;
  for (int page = 1; page <= kLoadedThreadPagesMax; ++page) {
    nlohmann::json params = nlohmann::json::object();
    params["cursor"] = cursor;
    params["limit"] = kLoadedThreadPageLimit;
    auto result = co_await call("thread/loaded/list", std::move(params));
    if (!result) co_return std::unexpected(std::move(result.error()));
    auto read = read_record<LoadedThreadPage>(*result);
    if (!read) co_return failure("invalid loaded thread inventory: " + read.error());
    for (auto& id : read->data) {
      if (auto valid = controller::CodexTaskIdentity::validate_id(id); !valid) co_return std::unexpected(valid.error());
      if (!threads.insert(std::move(id)).second || threads.size() > kLoadedThreadsMax)
        co_return failure("loaded thread inventory repeated an identity or exceeded its bound");
    }
    const nlohmann::json* next = nullptr;
    if (auto it = result->find("nextCursor"); it != result->end()) next = &*it;
    if (!next || next->is_null()) co_return threads;
    if (!next->is_string() || next->get_ref<const std::string&>().empty() ||
        !cursors.insert(next->get<std::string>()).second)
      co_return failure("loaded thread inventory has an invalid or repeated cursor");
    if (page == kLoadedThreadPagesMax) break;
    cursor = *next;
  }
  co_return failure("loaded thread inventory exceeded its pagination bound");
}

}  // namespace vorlith_codex::app_server
