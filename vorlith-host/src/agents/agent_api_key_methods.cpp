// The agent API key store: one private file of the profile that the front
// end writes, reads back and deletes. The key never reaches a log line or
// an error text: every failure past the params is the one unavailable
// answer, and its cause is logged without the file's content.
#include "agents/agent_api_key_methods.hpp"

#include <string>
#include <string_view>

#include "agents/params.hpp"
#include "host/router_state.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/utf8.hpp"
#include "vorlith_host/families.hpp"
#include "vorlith_persistence/profile/private_file.hpp"

namespace vorlith_host::router {

namespace profile = vorlith_persistence::profile;

namespace {

constexpr std::string_view kTarget = "vorlith_host::router";
constexpr std::string_view kKeyFile = "secrets/agent-api-key";
constexpr std::size_t kMaxKeyBytes = 65'536;

HostResponse unavailable(const MethodContext& ctx, std::string_view operation) {
  return ctx.fail(catalogue_unavailable(Catalogue::AgentApiKey, operation));
}

const profile::ProfileLayout* layout_of(const MethodContext& ctx) {
  const auto& session = ctx.profile();
  if (!session || !session->profile_authority) return nullptr;
  return session->profile_authority.get();
}

HostResponse handle_read(MethodContext& ctx, EmptyParams) {
  const auto* layout = layout_of(ctx);
  if (!layout) return unavailable(ctx, "read");
  auto bytes = profile::read_private_file(*layout, kKeyFile, kMaxKeyBytes);
  if (!bytes) {
    vorlith_core::log::warn(kTarget, "agent API key read failed: {}", bytes.error().describe());
    return unavailable(ctx, "read");
  }
  if (!*bytes) return ctx.succeed(nullptr);
  // A file edited by hand stays as it is and reads as unavailable until it
  // is written or deleted.
  if (!vorlith_core::utf8::is_valid(**bytes) || !agent_api_key_is_valid(**bytes)) {
    vorlith_core::log::warn(kTarget, "stored agent API key is not a valid key");
    return unavailable(ctx, "read");
  }
  return ctx.succeed(std::move(**bytes));
}

HostResponse handle_write(MethodContext& ctx, AgentApiKeyWriteParams params) {
  if (!agent_api_key_is_valid(params.value))
    return ctx.fail(ResponseError::make("invalid_params", "Agent API key is invalid", false));
  const auto* layout = layout_of(ctx);
  if (!layout) return unavailable(ctx, "write");
  if (auto written = profile::write_private_file(*layout, kKeyFile, params.value); !written) {
    vorlith_core::log::warn(kTarget, "agent API key write failed: {}", written.error().display());
    return unavailable(ctx, "write");
  }
  return ctx.succeed(nullptr);
}

HostResponse handle_delete(MethodContext& ctx, EmptyParams) {
  const auto* layout = layout_of(ctx);
  if (!layout) return unavailable(ctx, "delete");
  if (auto removed = profile::remove_private_file(*layout, kKeyFile); !removed) {
    vorlith_core::log::warn(kTarget, "agent API key delete failed: {}", removed.error().display());
    return unavailable(ctx, "delete");
  }
  return ctx.succeed(nullptr);
}

}  // namespace

bool agent_api_key_is_valid(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  if (vorlith_core::utf8::trim_white_space(key).size() != key.size()) return false;
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::span<const MethodRow> agent_api_key_rows() {
  static const MethodRow rows[] = {
      sync_row("agent_api_key_read", Catalogue::AgentApiKey, "read", bind<&handle_read>(), kProfile),
      sync_row("agent_api_key_write", Catalogue::AgentApiKey, "write", bind<&handle_write>(), kProfile),
      sync_row("agent_api_key_delete", Catalogue::AgentApiKey, "delete", bind<&handle_delete>(), kProfile),
  };
  return rows;
}

}  // namespace vorlith_host::router
