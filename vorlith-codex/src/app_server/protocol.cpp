/*
 * Converts between protocol JSON and the types the client works with: it reads the reply that
 * acknowledges a thread, wraps user text as an input array, and checks such text for size and
 * content.
 */
#include "vorlith_codex/app_server/protocol.hpp"

#include "vorlith_core/utf8.hpp"

namespace vorlith_codex::app_server {

std::expected<ThreadSnapshot, CodexError> ThreadSnapshot::from_acknowledgement(const nlohmann::json& response) {
  static const nlohmann::json kNull;
  const nlohmann::json* thread = &kNull;
  if (response.is_object()) {
    if (auto it = response.find("thread"); it != response.end()) thread = &*it;
  }
  auto snapshot = read_record<ThreadSnapshot>(*thread);
  if (!snapshot) return std::unexpected(CodexError::protocol("invalid thread acknowledgement: " + snapshot.error()));
  if (snapshot->id.empty()) return std::unexpected(CodexError::protocol("empty thread identity"));

  nlohmann::json acknowledgement = nlohmann::json::object();
  // Each key is always written, as null when the reply lacks it, so readers of the acknowledgement
  // need not test for presence.
  for (const char* key : {"model", "modelProvider", "approvalPolicy", "sandbox", "activePermissionProfile"}) {
    nlohmann::json copy;
    if (response.is_object()) {
      if (auto it = response.find(key); it != response.end()) copy = *it;
    }
    acknowledgement.emplace(key, std::move(copy));
  }
  snapshot->acknowledgement = std::move(acknowledgement);
  // Set here whatever the reply held: an acknowledgement does not count as a full load of the
  // thread.
  snapshot->fully_hydrated = false;
  return std::move(*snapshot);
}

nlohmann::json text_input(std::string_view text) {
  nlohmann::json element = nlohmann::json::object();
  element.emplace("type", "text");
  element.emplace("text", std::string(text));
  return nlohmann::json::array({std::move(element)});
}

}  // namespace vorlith_codex::app_server

namespace vorlith_codex::app_server {

std::expected<void, CodexError> check_input_size(std::string_view text) {
  // The byte limit applies to the text as given, with its outer white space. Trimming serves only
  // to refuse blank text such as three spaces.
  if (text.size() > kInputMaxBytes || vorlith_core::utf8::trim_white_space(text).empty())
    return std::unexpected(CodexError::invalid_input(std::string(kInputSizeText)));
  return {};
}

}  // namespace vorlith_codex::app_server
