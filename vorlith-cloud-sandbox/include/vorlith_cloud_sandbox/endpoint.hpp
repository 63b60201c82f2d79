#pragma once
// Where cloud sandbox work is sent and with which credential. A credential
// only ever goes to one of the deployment's two cloud hosts over https on
// port 443; the last pair that passed is remembered for the whole process,
// so work started without a front-end request (a validation job, a burst)
// still finds the credential the front end supplied earlier.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlith_core/sync.hpp"

namespace vorlith_cloud_sandbox::e2b_burst {

struct CloudEndpoint {
  std::string base_url;  // "https://" and the host, no trailing "/"
  std::string credential;  // sent as "Authorization: Bearer {}"
};

// The remembered pair of the last successful resolution. Its lock is held
// only to copy the pair out or to replace it. A holder that unwound while
// holding it leaves it poisoned: it then reads as empty and is never
// written again.
class CloudEndpointCache {
 public:
  // The one the process shares.
  static CloudEndpointCache& process();

  std::optional<CloudEndpoint> load();
  void store(CloudEndpoint endpoint);

 private:
  friend void poison_for_test(CloudEndpointCache& cache);
  vorlith_core::PoisonMutex<std::optional<CloudEndpoint>> pair_;
};

// Picks the base URL (override, VORLITH_CLOUD_BASE_URL, the remembered one,
// the deployment's global host) and the credential (override,
// VORLITH_CLOUD_API_KEY, the remembered one); blank texts count as absent.
// Both variables are read at each call. On success the pair is remembered.
std::expected<CloudEndpoint, std::string> resolve_cloud_endpoint(std::optional<std::string_view> base_url_override,
                                                                  std::optional<std::string_view> credential_override);
// The same against a cache of the caller's.
std::expected<CloudEndpoint, std::string> resolve_cloud_endpoint(CloudEndpointCache& cache,
                                                                  std::optional<std::string_view> base_url_override,
                                                                  std::optional<std::string_view> credential_override);

// Leaves the cache's lock poisoned, as a holder that threw would.
void poison_for_test(CloudEndpointCache& cache);

}  // namespace vorlith_cloud_sandbox::e2b_burst
