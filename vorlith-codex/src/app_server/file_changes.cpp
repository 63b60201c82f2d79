/*
 * Keeps the details of file changes in progress until the server asks for approval of them, since
 * the request names the change by thread, turn and item. A started item is checked and reduced to
 * a fixed shape, then remembered under that key. The approval request takes it out again. Limits
 * on id length, number of changes, context size and cache size bound the memory that server input
 * can claim.
 */
#include "vorlith_codex/app_server/file_changes.hpp"

#include <utility>

#include "vorlith_core/json.hpp"

namespace vorlith_codex::app_server::file_changes {

namespace {

// Lives as long as the program, so member can return a reference to it for a missing key.
const nlohmann::json kNull;

// The member `key` of an object; null when absent or not an object.
const nlohmann::json& member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

// The pointer refers into the given value and is good only as long as that value lives. The limit
// counts bytes, not characters.
const std::string* identity_text(const nlohmann::json& value) {
  if (!value.is_string()) return nullptr;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > kFileChangeIdMaxBytes) return nullptr;
  return &text;
}

bool is_string(const nlohmann::json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

}  // namespace

// All three parts must be non-empty strings within the limit; there is no partial key.
std::optional<FileChangeKey> file_change_key(const nlohmann::json& params, const nlohmann::json& item_id) {
  const std::string* thread = identity_text(member(params, "threadId"));
  const std::string* turn = identity_text(member(params, "turnId"));
  if (!thread || !turn) return std::nullopt;
  const std::string* item = identity_text(item_id);
  if (!item) return std::nullopt;
  return FileChangeKey{*thread, *turn, *item};
}

std::optional<nlohmann::json> build_file_change_context(const nlohmann::json& value) {
  const nlohmann::json& item = member(value, "item");
  // The key itself is not needed here. Building it proves that the three ids copied below are
  // usable.
  if (!file_change_key(value, member(item, "id"))) return std::nullopt;
  if (!is_string(member(item, "type"), "fileChange") || !is_string(member(item, "status"), "inProgress"))
    return std::nullopt;
  const nlohmann::json& changes = member(item, "changes");
  if (!changes.is_array() || changes.empty() || changes.size() > kFileChangesMax) return std::nullopt;

  // Rebuilt from named members so that any extra ones the server sent are left out. The size limit
  // below applies to this reduced form, not to the original.
  nlohmann::json normalized_item = nlohmann::json::object();
  normalized_item.emplace("changes", changes);
  normalized_item.emplace("id", member(item, "id"));
  normalized_item.emplace("status", "inProgress");
  normalized_item.emplace("type", "fileChange");
  nlohmann::json context = nlohmann::json::object();
  context.emplace("item", std::move(normalized_item));
  context.emplace("threadId", member(value, "threadId"));
  context.emplace("turnId", member(value, "turnId"));
  if (compact_json_len(context) > kFileChangeContextMaxBytes) return std::nullopt;
  return context;
}

std::size_t compact_json_len(const nlohmann::json& value) { return vorlith_core::json::dump_compact(value).size(); }

// Takes the entry out and hands its context to the caller. The stored byte count is subtracted, so
// the total matches what remains.
std::optional<nlohmann::json> FileChangeCache::forget(const FileChangeKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  total_bytes_ -= it->second.bytes;
  auto context = std::move(it->second.context);
  entries_.erase(it);
  return context;
}

void FileChangeCache::remember(FileChangeKey key, nlohmann::json context) {
  // The old entry goes first, so its bytes and slot do not count against the new one. If the new
  // context still does not fit, it is not stored and the key ends up with none; other entries are
  // never pushed out for it.
  forget(key);
  const std::size_t bytes = compact_json_len(context);
  if (entries_.size() >= kFileChangeCacheMaxContexts || total_bytes_ + bytes > kFileChangeCacheMaxBytes) return;
  total_bytes_ += bytes;
  entries_.emplace(std::move(key), Entry{std::move(context), bytes});
}

// A context can be taken once: a second request with the same ids finds nothing unless the item
// was remembered again.
std::optional<nlohmann::json> FileChangeCache::take_for_approval(std::string_view method,
                                                                 const nlohmann::json& params) {
  if (method != "item/fileChange/requestApproval") return std::nullopt;
  auto key = file_change_key(params, member(params, "itemId"));
  if (!key) return std::nullopt;
  return forget(*key);
}

}  // namespace vorlith_codex::app_server::file_changes
