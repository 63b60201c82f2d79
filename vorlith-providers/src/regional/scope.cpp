/*
 * Derives the region of a request, the account subject named in a token and the map of public
 * signing keys, refusing input that fails a check instead of falling back to a default. Region
 * claims pass through check_region_claim, which validates the envelope and hands the country to
 * country_region. In both, an empty optional means the claim names no usable country, while an
 * error means it was refused. Key parsing reads one process-wide Deployment, which test builds can
 * replace; the API origins come from the cloud session's own deployment.
 */
#include "vorlith_build/seams.hpp"
#include "vorlith_providers/regional/scope.hpp"

#include <chrono>
#include <set>

#include "vorlith_providers/regional/test_seams.hpp"
#include "vorlith_cloud_session/deployment.hpp"
#include "vorlith_core/base64.hpp"
#include "vorlith_core/json.hpp"

namespace vorlith_providers::regional {
namespace {

constexpr std::string_view kUnavailableMessage =
    "The cloud request is temporarily unavailable. Its earlier result must be checked before retrying.";
constexpr std::string_view kTrustInvalid = "Regional public trust invalid";

constexpr std::string_view kDomainLabel = "vorlith-regional-proof-v1";
// The cloud's regional signing keys, one per region; only the public halves
// exist outside the cloud.
constexpr std::string_view kTrustAnchors =
    R"({"global:vr-global-2026":"GeFwwOBcw5VYNyaeUVyoXkCfirtLde12j4PLX8-OO4w",)"
    R"("cn:vr-cn-2026":"gueofD0jLxmdMHBjETvSVSotg24ooTKtbZmYmSCcDYM"})";

// Inclusive limit, tested before any decoding so that an oversized token costs no base64 or JSON
// work.
constexpr std::size_t kMaxTokenBytes = 65'536;
constexpr std::size_t kMaxSubjectBytes = 128;

// The officially assigned ISO 3166-1 alpha-2 codes.
constexpr std::string_view kCountryCodes =
    "AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR BS BT BV BW BY "
    "BZ CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM DO DZ EC EE EG EH ER ES ET FI FJ FK "
    "FM FO FR GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT HU ID IE IL IM IN IO IQ IR "
    "IS IT JE JM JO JP KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK "
    "ML MM MN MO MP MQ MR MS MT MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM "
    "PN PR PS PT PW PY QA RE RO RS RU RW SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV SX SY SZ TC TD TF "
    "TG TH TJ TK TL TM TN TO TR TT TV TW TZ UA UG UM US UY UZ VA VC VE VG VI VN VU WF WS YE YT ZA ZM ZW";

Deployment built_in_deployment() { return Deployment{std::string(kTrustAnchors), std::string(kDomainLabel)}; }

// Built on first use and then shared by reference. deployment() and the test seams reach the same
// object, so a replacement is seen by the next trust_anchors() call, which parses the JSON afresh
// each time.
Deployment& current_deployment() {
  static Deployment current = built_in_deployment();
  return current;
}

bool listed_country(std::string_view code) {
  if (code.size() != 2) return false;
  // Two letters and a space give each code a stride of 3, so every adjoining literal but the last
  // must end in a space. Stepping by 3 also stops a match across a boundary, such as "D " inside
  // "AD AE".
  for (std::size_t at = 0; at < kCountryCodes.size(); at += 3)
    if (kCountryCodes.substr(at, 2) == code) return true;
  return false;
}

// A claim is trusted only while fresh, within the five minutes a route hint
// may be cached, and not dated beyond a small clock skew into the future.
bool fresh(double observed_at, double max_age, double now) {
  // With observed_at 1000 and max_age 300, the claim holds from now = 995 until just before 1300.
  // The bounds on max_age keep a claim from granting itself a longer life.
  return now - observed_at < max_age && max_age > 0 && max_age <= 300 && observed_at <= now + 5;
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  vorlith_core::json::TextReader reader(text);
  nlohmann::json value;
  // One value must use up the whole text; anything left after it makes the parse fail.
  if (!reader.parse_value(value) || !reader.end()) return std::nullopt;
  return value;
}

// The pointer refers into the object and lives no longer than it. A key holding JSON null gives a
// non-null pointer, so callers test for null separately.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string_view region_name(Region region) { return region == Region::cn ? "cn" : "global"; }

ProviderError unavailable_error() { return ProviderError::api(409, std::string(kUnavailableMessage)); }

const Deployment& deployment() { return current_deployment(); }

const std::string& api_origin(Region region) {
  const auto& d = vorlith_cloud_session::deployment();
  return region == Region::cn ? d.cn_origin : d.global_origin;
}

// Every failure returns the same 409 error, so the caller cannot tell which check refused the
// token.
std::expected<std::string, ProviderError> token_subject(std::string_view token) {
  auto refused = std::unexpected(unavailable_error());
  if (token.size() > kMaxTokenBytes) return refused;
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return refused;
  std::string_view payload = token.substr(dot + 1);
  // For "h.p.s" this cuts "p.s" down to "p". With no second dot, find gives npos and the whole
  // remainder is kept.
  payload = payload.substr(0, payload.find('.'));
  auto decoded = vorlith_core::base64::decode_url(payload);
  if (!decoded) return refused;
  auto claims = parse_json(*decoded);
  if (!claims || !claims->is_object()) return refused;
  const nlohmann::json* sub = member(*claims, "sub");
  if (!sub || !sub->is_string()) return refused;
  const auto& subject = sub->get_ref<const std::string&>();
  if (subject.empty() || subject.size() > kMaxSubjectBytes) return refused;
  return subject;
}

std::expected<TrustAnchors, std::string> trust_anchors() {
  auto refused = std::unexpected(std::string(kTrustInvalid));
  // Walked token by token rather than through a generic value, which would
  // fold a repeated key into one entry.
  vorlith_core::json::TextReader reader(deployment().trust_anchors_json);
  if (reader.peek() != '{') return refused;
  TrustAnchors anchors;
  std::size_t entries = 0;
  auto walked = reader.nested([&]() -> vorlith_core::json::Status {
    bool first = true;
    for (;;) {
      auto key = reader.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      std::string name(**key);
      if (auto s = reader.object_colon(); !s) return s;
      if (reader.peek() != '"') return std::unexpected(reader.error("anchor is not a string"));
      reader.bump();
      auto value = reader.parse_string();
      if (!value) return std::unexpected(value.error());
      ++entries;
      anchors.insert_or_assign(std::move(name), std::string(*value));
    }
  });
  // Both counts are needed: a repeated key raises entries but not anchors.size(), so three entries
  // with one repeat give 3 and 2 and are refused.
  if (!walked || !reader.end() || entries != 2 || anchors.size() != 2) return refused;
  bool global = false;
  bool cn = false;
  for (const auto& [name, key] : anchors) {
    auto colon = name.find(':');
    // Refuses a name without a colon and one with nothing after it, such as "cn:".
    if (colon == std::string::npos || colon + 1 == name.size()) return refused;
    std::string_view region = std::string_view(name).substr(0, colon);
    if (region == "global") global = true;
    else if (region == "cn") cn = true;
    else return refused;
    // 32 bytes are 256 bits, which take 43 base64url characters of 6 bits without padding.
    if (key.size() != 43) return refused;
    auto raw = vorlith_core::base64::decode_url(key);
    if (!raw || raw->size() != 32) return refused;
  }
  // Two distinct "global:" names pass the count check, so the presence of each region is tested on
  // its own.
  if (!global || !cn) return refused;
  return anchors;
}

std::expected<std::optional<Region>, ProviderError> check_region_claim(const nlohmann::json& claim, double now) {
  auto refused = std::unexpected(unavailable_error());
  if (!claim.is_object()) return refused;
  const nlohmann::json* observed = member(claim, "observedAtUnixSeconds");
  const nlohmann::json* max_age = member(claim, "maxAgeSeconds");
  const nlohmann::json* app = member(claim, "app");
  const nlohmann::json* schema = member(claim, "schemaVersion");
  const nlohmann::json* service_region = member(claim, "serviceRegion");
  if (!observed || !observed->is_number() || !max_age || !max_age->is_number()) return refused;
  if (!app || *app != "vorlith") return refused;
  // The JSON library compares numbers across types, so 1.0 would equal 1; the integer test refuses
  // it.
  if (!schema || !schema->is_number_integer() || *schema != 1) return refused;
  if (!service_region || *service_region != "cn") return refused;
  double observed_at = observed->get<double>();
  double max_age_seconds = max_age->get<double>();
  if (!fresh(observed_at, max_age_seconds, now)) return refused;
  const nlohmann::json* country = member(claim, "country");
  // An absent or null country is a valid answer without a region, but only after the envelope and
  // its freshness have passed.
  if (!country || country->is_null()) return std::optional<Region>{};
  return country_region(country, member(claim, "source"), observed_at, max_age_seconds, now);
}

std::expected<std::optional<Region>, ProviderError> country_region(const nlohmann::json* country,
                                                                   const nlohmann::json* source, double observed_at,
                                                                   double max_age, double now) {
  if (!country || !country->is_string()) return std::optional<Region>{};
  auto refused = std::unexpected(unavailable_error());
  if (!source || *source != "edgeone-ipv4") return refused;
  // Repeated from check_region_claim because this function can also be called directly with its
  // own times.
  if (!fresh(observed_at, max_age, now)) return refused;
  const auto& code = country->get_ref<const std::string&>();
  if (!listed_country(code)) return refused;
  // Only the exact "CN" gives cn; "DE" gives global. Lowercase "cn" was already refused, as the
  // list is uppercase.
  return std::optional<Region>(code == "CN" ? Region::cn : Region::global);
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge unsigned
  // time.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

#ifdef VORLITH_TEST_SEAMS
namespace test_seams {

// Assigns in place, so references obtained earlier from deployment() show the replacement too.
void set_deployment(Deployment replacement) { current_deployment() = std::move(replacement); }
void reset_deployment() { current_deployment() = built_in_deployment(); }

}  // namespace test_seams
#endif

}  // namespace vorlith_providers::regional
