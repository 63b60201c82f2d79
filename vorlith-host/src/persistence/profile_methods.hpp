#pragma once
// Methods answered on the protocol thread that keep documents or settings
// in the profile: saved flows and templates, the front end's log lines, and
// the analytics setting and device identifier.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_host/frame.hpp"
#include "vorlith_host/registry.hpp"
#include "vorlith_persistence/profile/layout.hpp"

namespace vorlith_host::router {


// The registry rows of the template and flow methods and of the
// diagnostics methods, in digest order.
std::span<const MethodRow> flow_template_rows();
std::span<const MethodRow> diagnostics_rows();

// True when the compact JSON text of `value` is at most 1,048,576 bytes.
bool json_within_document_limit(const nlohmann::json& value);


// Whether a front-end log line carries something that looks like a
// credential: a key name followed by ":" or "=", a bearer token, or a known
// token prefix followed by token characters.
bool message_looks_secret(std::string_view message);




}  // namespace vorlith_host::router
