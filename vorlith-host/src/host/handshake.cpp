#include <algorithm>
#include <cctype>

#include "vorlith_cloud_session/token_store.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/version.hpp"
#include "vorlith_core/types/memory_policies.hpp"
#include "host/router_state.hpp"
#include "vorlith_host/host_methods.hpp"
#include "vorlith_persistence/profile/path_components.hpp"
#include "vorlith_persistence/profile/private_directory.hpp"
#include "vorlith_persistence/profile_store.hpp"

namespace vorlith_host::router {
namespace {

namespace profile = vorlith_persistence::profile;
constexpr std::string_view kTarget = "vorlith_host::router";

struct HandshakeParams {
  std::uint16_t protocolVersion = 0;
  std::string appVersion;
  std::string profileKind;
  std::string profileId;
  std::string dataRoot;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using P = HandshakeParams;
    static const auto d = r::describe<P>(
        "HandshakeParams", r::UnknownKeys::Reject, r::field("protocolVersion", &P::protocolVersion),
        r::field("appVersion", &P::appVersion), r::field("profileKind", &P::profileKind),
        r::field("profileId", &P::profileId), r::field("dataRoot", &P::dataRoot));
    return d;
  }
};

HostResponse step_error(const MethodContext& request, std::string code, std::string message, bool retryable,
                        std::optional<std::string_view> operation) {
  std::optional<nlohmann::json> details;
  if (operation) details = nlohmann::json{{"operation", std::string(*operation)}};
  return HostResponse::make_error(request.id(), std::move(code), std::move(message), retryable, std::move(details));
}

HostResponse invalid_profile(const MethodContext& request) {
  return step_error(request, "invalid_profile", "Host profile authority is invalid", false, "validate_profile");
}

HostResponse profile_unavailable(const MethodContext& request, std::string message, std::string_view operation,
                                 bool retryable = false) {
  return step_error(request, "profile_unavailable", std::move(message), retryable, operation);
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The profile root as text, invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& p) { return profile::utf8_lossy(p.native()); }

vorlith_core::types::MemoryPolicies load_memory_policies(const profile::ProfileLayout& layout,
                                                         const profile::SharedRuntimeLock& lock) {
  using vorlith_core::types::MemoryPolicies;
  if (!profile::verify_profile_lock_owner(layout, lock)) return MemoryPolicies::defaults();
  auto document = vorlith_persistence::profile_store::load_profile_json(layout, "memory-policies.json");
  if (!document || !*document) return MemoryPolicies::defaults();
  auto policies = vorlith_core::record::from_value<MemoryPolicies>(**document);
  return policies ? *policies : MemoryPolicies::defaults();
}

HostResponse handle_handshake(MethodContext& request, Deferred<HandshakeParams> deferred) {
  auto& router = request.router();
  if (router.profile)
    return step_error(request, "handshake_already_complete", "Host handshake has already completed", false,
                      std::nullopt);
  auto params = deferred.decode();
  if (!params) return request.fail(std::move(params.error()));
  if (params->protocolVersion != kProtocolVersion)
    return HostResponse::make_error(request.id(), "protocol_version_mismatch", "Host protocol version is incompatible",
                                    false, nlohmann::json{{"expected", kProtocolVersion}, {"received", params->protocolVersion}});
  if (params->appVersion.empty() || params->appVersion.size() > 64)
    return step_error(request, "invalid_params", "Application version is invalid", false, std::nullopt);

  // Profile authority.
  bool primary = params->profileKind == "primary" && params->profileId == "electron-primary-v1";
  bool isolated = params->profileKind == "isolated-development" && params->profileId == "electron-development-v1";
  if ((!primary && !isolated) || params->dataRoot.empty() || params->dataRoot.size() > 4096)
    return invalid_profile(request);
  auto data_root = profile::validate_data_root(params->dataRoot);
  if (!data_root) {
    vorlith_core::log::warn(kTarget, "Host handshake rejected invalid profile authority: {}", data_root.error().reason);
    return invalid_profile(request);
  }
  for (const auto& part : *data_root)
    if (equals_ignore_ascii_case(part.native(), ".vorlith")) return invalid_profile(request);
  std::optional<profile::ProfileLayout> layout;
  if (primary) {
    layout = profile::ProfileLayout::primary(*data_root);
  } else {
    auto built = profile::ProfileLayout::isolated(*data_root, params->profileId);
    if (!built) {
      vorlith_core::log::warn(kTarget, "Host handshake rejected invalid isolated profile: {}", built.error().display());
      return invalid_profile(request);
    }
    layout = std::move(*built);
  }

  // Every step below reaches the profile root again; within the handshake
  // each directory is made and checked once.
  auto checked_once = layout->check_directories_once();
  if (auto ensured = profile::ensure_profile_layout(*layout); !ensured) {
    vorlith_core::log::warn(kTarget, "Host handshake could not initialize profile layout: {}",
                            ensured.error().display());
    return profile_unavailable(request, "Host profile could not be initialized", "ensure_profile_layout");
  }
  auto lock = profile::acquire_runtime_lock(*layout);
  if (!lock) {
    if (lock.error().kind == profile::ProfileError::Kind::AlreadyLocked)
      return step_error(request, "profile_locked", "Host profile is already in use", true, "acquire_runtime_lock");
    vorlith_core::log::warn(kTarget, "Host handshake could not secure profile authority: {}", lock.error().display());
    return profile_unavailable(request, "Host profile could not be secured", "acquire_runtime_lock");
  }
  // Only now can no other host be writing here: whatever temporary a
  // writer left behind belongs to a host that ended mid-write. Leftovers
  // are harmless, so failing to remove them does not stop the profile.
  if (auto swept = profile::remove_stale_private_temporaries(*layout, *lock); !swept)
    vorlith_core::log::warn(kTarget, "Host handshake could not remove stale private temporaries: {}",
                            swept.error().describe());
  if (auto rooted = profile::set_process_data_root(layout->profile_root().native()); !rooted) {
    vorlith_core::log::warn(kTarget, "Host handshake could not configure reusable domain storage: {}", rooted.error());
    return profile_unavailable(request, "Host profile could not be initialized", "configure_domain_profile");
  }
  // Steps from here on start the profile's subsystems, in this order; the
  // profile session is committed only when every one of them is up.
  // A Claude integration that cannot be built only leaves its methods
  // unavailable; the profile goes on without it.
  router.claude_authority = vorlith_cli_agents::claude::locate_claude_executable(layout->profile_root().native());
  if (!*router.claude_authority)
    vorlith_core::log::warn(kTarget, "Claude integration authority is unavailable: {}",
                            vorlith_cli_agents::claude::kind_text(router.claude_authority->error()));
  if (auto configured = vorlith_companion::configure_companion_profile(router.companion, layout->profile_root()); !configured) {
    vorlith_core::log::warn(kTarget, "Host handshake could not configure the Companion profile: {}", configured.error());
    return profile_unavailable(request, "Host profile could not be initialized", "configure_companion_profile");
  }
  auto grants = profile::load_workspace_grants(*layout, **lock);
  if (!grants) {
    vorlith_core::log::warn(kTarget, "Host handshake could not load workspace authority: {}", grants.error().display());
    return profile_unavailable(request, "Host profile could not be initialized", "load_workspace_grants");
  }
  auto authority = std::make_shared<const profile::ProfileLayout>(*layout);

  // Without a session database the profile still comes up; what needs one
  // answers its own refusal later.
  auto session_db = SessionDatabase::open_for_profile(*layout);

  vorlith_core::memory_policy::set_policies(load_memory_policies(*layout, *lock));

  {
    auto& voice_runtime = *router.voice.runtime();
    auto voice_lock = voice_runtime.mutex.lock();
    if (auto voice = configure_voice_profile(voice_runtime, *layout); !voice) {
      vorlith_core::log::warn(kTarget, "Host handshake could not configure voice model authority: {}", voice.error());
      return profile_unavailable(request, "Host voice profile could not be initialized", "configure_voice_profile");
    }
  }

  // The native execution service works on the session database: a profile
  // without one gets no service. A handle of an earlier attempt goes first.
  // The service starts (or is adopted) on a thread of its own: the profile
  // is usable without it, and the machine commands wait for it or say why
  // it is not there.
  router.native_execution.reset();
  if (session_db) router.native_execution.emplace(machine::NativeExecutionHandle::start(*layout));

  auto worker = start_persistence_worker(*layout, *lock, router.output);
  if (!worker) {
    vorlith_core::log::error(kTarget, "Host handshake could not start the persistence worker: {}", worker.error());
    return profile_unavailable(request, "Profile persistence could not be initialized", "start_persistence_worker",
                               true);
  }

  auto session = std::make_shared<ProfileSession>();
  session->workspace = std::make_shared<profile::WorkspaceAuthority>(std::move(*grants));
  session->profile_authority = authority;
  session->cloud_store = std::make_shared<const vorlith_cloud_session::CloudSessionStore>(*layout);
  session->runtime_lock = *lock;
  // An earlier worker (there is none while the profile is absent) would be
  // dropped first, before the new one takes its place.
  router.persistence.reset();
  router.persistence = std::move(*worker);
  router.session_db.attach(std::move(session_db));
  router.profile = std::move(session);

  nlohmann::json result = {{"protocolVersion", kProtocolVersion},
                           {"appVersion", params->appVersion},
                           {"hostVersion", vorlith_core::kHostVersion},
                           {"capabilityDigest", capability_digest()},
                           {"profile", display_path(layout->profile_root())}};
  return request.succeed(std::move(result));
}

}  // namespace

std::span<const MethodRow> handshake_rows() {
  static const MethodRow rows[] = {
      sync_row("handshake", Catalogue::Host, "handshake", bind<&handle_handshake>(), kRouter),
  };
  return rows;
}

}  // namespace vorlith_host::router
