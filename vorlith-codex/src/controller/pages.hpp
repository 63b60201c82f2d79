#pragma once
// What the history read and the inventories judge alike.
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlith_core/record.hpp"

namespace vorlith_codex::controller::detail {

// The "data" member of a page result as a list of records; the error is
// the reader's text.
template <class T>
std::expected<std::vector<T>, std::string> read_page_data(const nlohmann::json& result) {
  if (!result.is_object()) return std::unexpected(std::string("the page is not an object"));
  auto data = result.find("data");
  if (data == result.end()) return std::unexpected(std::string("missing field `data`"));
  auto read = vorlith_core::record::from_value<std::vector<T>>(*data);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

// A thread status the server reports as idle.
inline bool is_idle(const nlohmann::json& status) {
  if (!status.is_object()) return false;
  auto type = status.find("type");
  return type != status.end() && type->is_string() && type->get_ref<const std::string&>() == "idle";
}

// A thread status under which the thread runs nothing: idle, or stopped by
// the error that ended its last turn (a model that refused the request, a
// context too long). Such a thread waits for new input as an idle one does.
inline bool is_quiescent(const nlohmann::json& status) {
  if (is_idle(status)) return true;
  if (!status.is_object()) return false;
  auto type = status.find("type");
  return type != status.end() && type->is_string() && type->get_ref<const std::string&>() == "systemError";
}

}  // namespace vorlith_codex::controller::detail
