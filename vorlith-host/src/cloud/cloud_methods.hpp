#pragma once
// The cloud account methods: the six sign-ins, each answered by a worker of
// the cloud auth family that makes the account call; the session refresh,
// answered by the one worker of its family; and the four methods on the
// refresh-token store, answered on the protocol thread.
#include <string>
#include <string_view>

#include "vorlith_host/frame.hpp"
#include "vorlith_host/registry.hpp"

namespace vorlith_host::router {

namespace bindings {
extern const Binding cloud_session_token_present, cloud_refresh_token_reserve, cloud_refresh_token_store,
    cloud_session_clear;
extern const Binding cloud_session_refresh;
extern const Binding cloud_auth_login, cloud_auth_register, cloud_auth_verify_email, cloud_auth_resend_verification,
    cloud_auth_apple, cloud_auth_google;
}  // namespace bindings

// invalid_params "Cloud session parameters are invalid" with
// {"operation": operation}; the failing check's own text is not sent.
HostResponse cloud_session_invalid_params(std::string id, std::string_view operation);

}  // namespace vorlith_host::router
