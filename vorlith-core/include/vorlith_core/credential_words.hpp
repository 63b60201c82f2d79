#pragma once
// The shapes of credentials, in lower case, shared by the front end's log
// filter (which refuses a line that holds one) and the log sanitiser (which
// masks them in every line the process writes), so the two never disagree;
// and the environment variables that carry model and cloud API keys, which
// no child the user or the model drives (terminals, the agent's shell)
// inherits.
#include <array>
#include <cstddef>
#include <string_view>

namespace vorlith_core::credential_words {

// Key words whose value, after ":" or "=", is a credential.
inline constexpr std::array<std::string_view, 13> kKeyNames = {
    "authorization", "cookie",       "password",     "secret",       "apikey",        "api_key",      "api-key",
    "accesstoken",   "access_token", "access-token", "refreshtoken", "refresh_token", "refresh-token"};

// The word before a token in an authorisation value.
inline constexpr std::string_view kBearer = "bearer ";

// Prefixes with which well-known issuers begin their secret tokens.
inline constexpr std::array<std::string_view, 8> kTokenPrefixes = {"sk-",   "ghp_",  "github_pat_", "xoxa-",
                                                                   "xoxb-", "xoxp-", "xoxr-",       "xoxs-"};

// A prefix or "bearer " is followed by at least this many token bytes before
// it counts as a credential; shorter words are ordinary text.
inline constexpr std::size_t kMinTokenLength = 8;

// Model API keys in the environment.
inline constexpr std::array<std::string_view, 5> kCredentialVariables = {
    "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_API_KEY", "CLAUDE_CODE_API_KEY", "OPENAI_API_KEY"};

// The cloud API key in the environment.
inline constexpr std::string_view kCloudCredentialVariable = "VORLITH_CLOUD_API_KEY";

// What the host takes out of its own environment at start and keeps in
// memory: the model keys and the cloud key.
inline constexpr std::array<std::string_view, 6> kWithheldVariables = {
    kCredentialVariables[0], kCredentialVariables[1], kCredentialVariables[2],
    kCredentialVariables[3], kCredentialVariables[4], kCloudCredentialVariable};

}  // namespace vorlith_core::credential_words
