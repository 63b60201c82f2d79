/*
 * Keeps a process-wide, lock-protected table of live chat runs and checks images attached to a
 * chat. Registering a run yields a guard; while the run is in the table it can be looked up by id
 * for steering, and destroying the guard closes the run's input and drops its entry. Each entry
 * point reports a poisoned lock as an error, except the destructor, which just returns.
 */
#include "vorlith_agent/backend/chat_registry.hpp"

#include <fmt/format.h>

#include <map>

#include "vorlith_core/base64.hpp"
#include "vorlith_core/sync.hpp"

namespace vorlith_agent::backend {
namespace {

using Runs = std::map<std::string, runtime::ChatRunHandle, std::less<>>;

vorlith_core::PoisonMutex<Runs>& registry() {
  // Never destroyed: workers may still release guards while the process ends.
  static auto* runs = new vorlith_core::PoisonMutex<Runs>();
  return *runs;
}

// The two upper limits match: base64 turns 3 bytes into 4 characters, so 480,000 bytes become
// 640,000 characters, and longer text is refused before decoding.
constexpr std::size_t kImageTextLimit = 640'000;
constexpr std::size_t kImageBytesMin = 3;
constexpr std::size_t kImageBytesMax = 480'000;

}  // namespace

ActiveChatGuard::~ActiveChatGuard() {
  if (!run_) return;
  runtime::close_run_input(*run_);
  auto guard = registry().lock();
  if (guard.poisoned()) return;
  auto it = guard->find(run_->run_id());
  // Comparing handles as well as ids keeps an old guard from erasing a newer run registered under
  // the same id.
  if (it != guard->end() && it->second == run_) guard->erase(it);
}

std::expected<ActiveChatGuard, std::string> register_chat_run(runtime::ChatRunHandle run) {
  auto guard = registry().lock();
  if (guard.poisoned()) return std::unexpected(std::string(kRegistryPoisoned));
  if (guard->contains(run->run_id())) return std::unexpected(fmt::format("chat run {} is already active", run->run_id()));
  // A new run displaces all earlier ones, so the table holds at most one entry; the displaced
  // guards later find nothing of their own to erase.
  for (auto& [id, earlier] : *guard) runtime::close_run_input(*earlier);
  guard->clear();
  guard->emplace(run->run_id(), run);
  return ActiveChatGuard(std::move(run));
}

std::expected<runtime::ChatRunHandle, std::string> steer_target(std::string_view run_id) {
  auto guard = registry().lock();
  if (guard.poisoned()) return std::unexpected(std::string(kRegistryPoisoned));
  auto it = guard->find(run_id);
  if (it == guard->end()) return std::unexpected(fmt::format("chat run {} is not active", run_id));
  return it->second;
}

std::expected<void, std::string> validate_chat_image(const vorlith_core::types::ChatImage& image) {
  if (image.mediaType != "image/jpeg" || image.data.size() > kImageTextLimit)
    return std::unexpected(std::string("unsupported or oversized chat image"));
  auto invalid = [] { return std::unexpected(std::string("invalid chat image")); };
  auto bytes = vorlith_core::base64::decode(image.data);
  if (!bytes) return invalid();
  const std::string& b = *bytes;
  // This must precede the byte checks, which index from both ends. Three bytes can never pass, as
  // index 1 would have to be both 0xD8 and 0xFF; FF D8 FF D9 is the shortest that does.
  if (b.size() < kImageBytesMin || b.size() > kImageBytesMax) return invalid();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (at(0) != 0xFF || at(1) != 0xD8 || at(2) != 0xFF || at(b.size() - 2) != 0xFF || at(b.size() - 1) != 0xD9)
    return invalid();
  // Canonical text only: no white space, line breaks or loose padding.
  if (vorlith_core::base64::encode(b) != image.data) return invalid();
  return {};
}

}  // namespace vorlith_agent::backend
