// The front end's log lines written into the host's log, and the two
// analytics settings read from the profile: whether analytics is switched
// off, and the installation's device identifier.
#include <string>
#include <string_view>

#include "vorlith_core/credential_words.hpp"
#include "vorlith_core/log.hpp"
#include "vorlith_core/record.hpp"
#include "persistence/profile_methods.hpp"
#include "host/router_state.hpp"
#include "vorlith_host/registry.hpp"
#include "vorlith_persistence/profile/private_file.hpp"
#include "vorlith_persistence/profile/runtime_lock.hpp"
#include "vorlith_persistence/profile_store.hpp"
#include "vorlith_persistence/session_db/device_id.hpp"
#include "vorlith_persistence/unicode_text.hpp"

namespace vorlith_host::router {
namespace {

namespace profile = vorlith_persistence::profile;
namespace profile_store = vorlith_persistence::profile_store;
namespace session_db = vorlith_persistence::session_db;

constexpr std::string_view kLogTarget = "vorlith_host::router";
// Counted in bytes, not characters: 4'096 bytes pass and 4'097 are refused, so non-ASCII text
// reaches the limit with fewer characters.
constexpr std::size_t kMessageLimit = 4'096;

struct FrontendLogParams {
  std::string level;
  std::string message;
  static const auto& record_description() {
    namespace r = vorlith_core::record;
    static const auto d = r::describe<FrontendLogParams>("FrontendLogParams", r::UnknownKeys::Reject,
                                                         r::field("level", &FrontendLogParams::level),
                                                         r::field("message", &FrontendLogParams::message));
    return d;
  }
};

using vorlith_core::credential_words::kBearer;
using vorlith_core::credential_words::kKeyNames;
using vorlith_core::credential_words::kTokenPrefixes;

// The shortest run that counts as a token, used for both the bearer and the prefix search below.
constexpr std::size_t kTokenRun = vorlith_core::credential_words::kMinTokenLength;

// Quotes count as separators so that a quoted key, as in JSON, is still joined to the colon after
// its closing quote.
bool is_key_separator(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '"' || c == '\'';
}

// Quotes are left out here, so a quoted bearer token is measured with its quotes.
bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool has_control_byte(std::string_view text) {
  for (char c : text) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // be taken for control bytes.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

bool valid_log_params(const FrontendLogParams& params) {
  if (params.level != "error" && params.level != "warn" && params.level != "info") return false;
  const std::string& m = params.message;
  if (m.empty() || m.size() > kMessageLimit) return false;
  // An equal size after trimming means there was no white space at either end, so padded or blank
  // messages are refused.
  if (vorlith_persistence::unicode_text::trim_white_space(m).size() != m.size()) return false;
  // Refusing newlines keeps one message from spreading over several log lines.
  return !has_control_byte(m);
}

// The cause goes to the host's log alone; the front end gets the catalogue's error for the
// operation.
HostResponse analytics_failed(const std::string& id, std::string_view operation, const std::string& cause) {
  vorlith_core::log::error(kLogTarget, "[analytics] {} failed: {}", operation, cause);
  return HostResponse::from_error(id, catalogue_error(Catalogue::Analytics, operation));
}

}  // namespace

// Searches a lowered copy three times: for a key name followed by ':' or '=', for a bearer word
// followed by a long enough run, and for a token prefix followed by token characters. Only ASCII
// letters are lowered, and the word tables must be in lower case to match.
bool message_looks_secret(std::string_view message) {
  std::string copy(message);
  for (char& c : copy)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::size_t n = copy.size();

  for (std::string_view key : kKeyNames) {
    std::size_t from = 0;
    for (std::size_t at; (at = copy.find(key, from)) != std::string::npos;) {
      // Takes the first character after the name that is no separator. With the name "secret" and
      // the text `secret" = x`, next starts at 6, skips the quote and the space, and finds '=' at
      // 8, so the message is refused.
      std::size_t next = at + key.size();
      while (next < n && is_key_separator(copy[next])) ++next;
      // Nothing but separators follows the name, so there is no value to protect.
      if (next == n) break;
      if (copy[next] == ':' || copy[next] == '=') return true;
      // Resume at that character rather than past it: it may begin the
      // next occurrence ("secretsecret: ...").
      from = next;
    }
  }

  // Every occurrence is examined, so that a harmless first one cannot wave
  // a later token through.
  for (std::size_t at = copy.find(kBearer); at != std::string::npos; at = copy.find(kBearer, at + 1)) {
    std::size_t start = at + kBearer.size();
    while (start < n && is_blank(copy[start])) ++start;
    std::size_t end = start;
    while (end < n && !is_blank(copy[end])) ++end;
    // Any characters other than blanks count towards the length, punctuation included, which makes
    // this test broader than the prefix search.
    if (end - start >= kTokenRun) return true;
  }

  for (std::string_view prefix : kTokenPrefixes) {
    for (std::size_t at = copy.find(prefix); at != std::string::npos; at = copy.find(prefix, at + 1)) {
      std::size_t start = at + prefix.size();
      // start is at most n, so the unsigned subtraction cannot wrap, and the check keeps the loop
      // below inside the copy.
      if (n - start < kTokenRun) break;  // later occurrences have even less after them
      bool token = true;
      // Looking at the first kTokenRun characters is enough: a longer token matches as well, while
      // a dot or blank among them rules this occurrence out.
      for (std::size_t i = start; i < start + kTokenRun; ++i)
        if (!is_token_char(copy[i])) {
          token = false;
          break;
        }
      if (token) return true;
    }
  }
  return false;
}

namespace {

// The verified layout of the open profile, or the analytics_unavailable
// response to send.
std::expected<const profile::ProfileLayout*, HostResponse> require_analytics_authority(MethodContext& ctx,
                                                                                      std::string_view operation) {
  auto unavailable = [&] { return ctx.fail(catalogue_unavailable(Catalogue::Analytics, operation)); };
  const auto& session = ctx.profile();
  if (!session || !session->profile_authority || !session->runtime_lock) return std::unexpected(unavailable());
  const auto& layout = *session->profile_authority;
  // Having a lock is not enough; it must be verified as the owner of this layout on each call,
  // before any file of the profile is read or written.
  if (!profile::verify_profile_lock_owner(layout, session->runtime_lock)) return std::unexpected(unavailable());
  // The pointer borrows from the session, so callers use it within the request and must not keep
  // it.
  return &layout;
}

HostResponse handle_frontend_log(MethodContext& ctx, FrontendLogParams params) {
  constexpr std::string_view kOperation = "frontend_log";
  // A refused line is dropped whole: masking would still leak its shape.
  if (!valid_log_params(params) || message_looks_secret(params.message))
    return HostResponse::from_error(
        ctx.id(),
        ResponseError::make("invalid_params", "Frontend log parameters are invalid", false).with_operation(kOperation));
  // Checked after the params, so a bad line is reported as invalid even with no profile open.
  if (!ctx.profile() || !ctx.profile()->profile_authority)
    return ctx.fail(catalogue_unavailable(Catalogue::Diagnostics, kOperation));
  if (params.level == "error")
    vorlith_core::log::error(kLogTarget, "[frontend] {}", params.message);
  else if (params.level == "warn")
    vorlith_core::log::warn(kLogTarget, "[frontend] {}", params.message);
  else
    vorlith_core::log::info(kLogTarget, "[frontend] {}", params.message);
  return HostResponse::make_success(ctx.id(), nullptr);
}

HostResponse handle_analytics_get_enabled(MethodContext& ctx, EmptyParams) {
  constexpr std::string_view kOperation = "get_enabled";
  auto layout = require_analytics_authority(ctx, kOperation);
  if (!layout) return std::move(layout.error());
  auto canvas = profile_store::load_profile_json(**layout, "canvas-state.json");
  if (!canvas) return analytics_failed(ctx.id(), kOperation, canvas.error().describe());
  // Only an explicit false switches analytics off; anything unexpected in
  // the front end's document leaves the default.
  bool disabled = false;
  // A missing document leaves *canvas empty, which counts as enabled. So does {"analyticsEnabled":
  // "false"}, since a string is not a boolean; is_boolean also has to come before get<bool>, which
  // throws on other types.
  if (*canvas && (*canvas)->is_object()) {
    auto it = (*canvas)->find("analyticsEnabled");
    disabled = it != (*canvas)->end() && it->is_boolean() && !it->get<bool>();
  }
  return HostResponse::make_success(ctx.id(), !disabled);
}

HostResponse handle_analytics_get_device_id(MethodContext& ctx, EmptyParams) {
  constexpr std::string_view kOperation = "get_device_id";
  auto layout = require_analytics_authority(ctx, kOperation);
  if (!layout) return std::move(layout.error());
  auto stored = session_db::read_device_id(**layout);
  if (!stored) return analytics_failed(ctx.id(), kOperation, stored.error().describe());
  // A stored identifier is returned as it is; a new one is made only when the read succeeded and
  // found none, so a read error never replaces an existing identifier.
  if (*stored) return HostResponse::make_success(ctx.id(), std::move(**stored));
  std::string created = session_db::make_device_id();
  // The new identifier is written before it is returned. If the write fails the caller gets an
  // error, not an identifier that the next call would not find again.
  if (auto written = profile::write_private_file(**layout, session_db::kDeviceIdFile, created); !written)
    return analytics_failed(ctx.id(), kOperation, written.error().display());
  return HostResponse::make_success(ctx.id(), std::move(created));
}


}  // namespace

std::span<const MethodRow> diagnostics_rows() {
  // Static, because the returned span refers to these rows after the call.
  static const MethodRow rows[] = {
      sync_row("analytics_get_enabled", Catalogue::Analytics, "get_enabled",
               bind<&handle_analytics_get_enabled>(), kProfile),
      sync_row("analytics_get_device_id", Catalogue::Analytics, "get_device_id",
               bind<&handle_analytics_get_device_id>(), kProfile),
      sync_row("frontend_log", Catalogue::Diagnostics, "frontend_log", bind<&handle_frontend_log>(), kProfile),
  };
  return rows;
}

}  // namespace vorlith_host::router
