#pragma once
// Methods answered on the protocol thread that keep documents or settings
// in the profile: saved flows and templates, the front end's log lines, and
// the analytics setting and device identifier.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlith_host/frame.hpp"
#include "vorlith_persistence/profile/layout.hpp"

namespace vorlith_host::router {

class HostRouter;

// True when the compact JSON text of `value` is at most 1,048,576 bytes.
bool json_within_document_limit(const nlohmann::json& value);

HostResponse handle_persistence_flow_save(HostRouter& router, const RequestFrame& request);
HostResponse handle_persistence_flow_load(HostRouter& router, const RequestFrame& request);
HostResponse handle_persistence_flow_list_page(HostRouter& router, const RequestFrame& request);
HostResponse handle_persistence_flow_delete(HostRouter& router, const RequestFrame& request);
HostResponse handle_persistence_template_list_page(HostRouter& router, const RequestFrame& request);
HostResponse handle_persistence_template_read(HostRouter& router, const RequestFrame& request);
HostResponse handle_persistence_template_save(HostRouter& router, const RequestFrame& request);
HostResponse handle_persistence_template_delete(HostRouter& router, const RequestFrame& request);

// Whether a front-end log line carries something that looks like a
// credential: a key name followed by ":" or "=", a bearer token, or a known
// token prefix followed by token characters.
bool message_looks_secret(std::string_view message);

HostResponse analytics_error_response(std::string id, std::string code, std::string message,
                                      std::string_view operation);
// The verified layout of the open profile, or the analytics_unavailable
// response to send.
std::expected<const vorlith_persistence::profile::ProfileLayout*, HostResponse> require_analytics_authority(
    const HostRouter& router, const std::string& id, std::string_view operation);

HostResponse handle_frontend_log(HostRouter& router, const RequestFrame& request);
HostResponse handle_analytics_get_enabled(HostRouter& router, const RequestFrame& request);
HostResponse handle_analytics_get_device_id(HostRouter& router, const RequestFrame& request);

}  // namespace vorlith_host::router
