#pragma once
// Params of the cloud account methods: the six sign-ins and the refresh
// token store. The cloud account session takes these over when its methods
// join the host.
#include <optional>
#include <string>

#include "vorlith_core/record.hpp"

namespace vorlith_host::router {

struct CloudLoginParams {
  std::string email;
  std::string password;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CloudLoginParams;
    static const auto d = r::describe<R>("CloudLoginParams", r::UnknownKeys::Reject, r::field("email", &R::email),
                                         r::field("password", &R::password));
    return d;
  }
};

struct CloudRegisterParams {
  std::string email;
  std::string password;
  std::optional<std::string> locale;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CloudRegisterParams;
    static const auto d = r::describe<R>("CloudRegisterParams", r::UnknownKeys::Reject,
                                         r::field("email", &R::email), r::field("password", &R::password),
                                         r::field("locale", &R::locale));
    return d;
  }
};

struct CloudVerifyEmailParams {
  std::string email;
  std::string code;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CloudVerifyEmailParams;
    static const auto d = r::describe<R>("CloudVerifyEmailParams", r::UnknownKeys::Reject,
                                         r::field("email", &R::email), r::field("code", &R::code));
    return d;
  }
};

struct CloudResendVerificationParams {
  std::string email;
  std::optional<std::string> locale;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CloudResendVerificationParams;
    static const auto d = r::describe<R>("CloudResendVerificationParams", r::UnknownKeys::Reject,
                                         r::field("email", &R::email), r::field("locale", &R::locale));
    return d;
  }
};

struct CloudGoogleAuthParams {
  std::string authorizationCode;
  std::string codeVerifier;
  std::string redirectUri;
  std::string nonce;
  std::optional<std::string> locale;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CloudGoogleAuthParams;
    static const auto d = r::describe<R>(
        "CloudGoogleAuthParams", r::UnknownKeys::Reject, r::field("authorizationCode", &R::authorizationCode),
        r::field("codeVerifier", &R::codeVerifier), r::field("redirectUri", &R::redirectUri),
        r::field("nonce", &R::nonce), r::field("locale", &R::locale));
    return d;
  }
};

struct CloudAppleAuthParams {
  std::string authorizationCode;
  std::string nonce;
  std::optional<std::string> locale;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CloudAppleAuthParams;
    static const auto d = r::describe<R>("CloudAppleAuthParams", r::UnknownKeys::Reject,
                                         r::field("authorizationCode", &R::authorizationCode),
                                         r::field("nonce", &R::nonce), r::field("locale", &R::locale));
    return d;
  }
};

struct CloudRefreshTokenStoreParams {
  std::string refreshToken;
  std::optional<std::string> refreshTokenExpiresAt;
  std::string storeIntent;

  static const auto& record_description() {
    namespace r = vorlith_core::record;
    using R = CloudRefreshTokenStoreParams;
    static const auto d = r::describe<R>("CloudRefreshTokenStoreParams", r::UnknownKeys::Reject,
                                         r::field("refreshToken", &R::refreshToken),
                                         r::field("refreshTokenExpiresAt", &R::refreshTokenExpiresAt),
                                         r::field("storeIntent", &R::storeIntent));
    return d;
  }
};

}  // namespace vorlith_host::router
