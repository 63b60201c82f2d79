#include "vorlith_cloud_sandbox/envelope.hpp"

#include "vorlith_core/utf8.hpp"

namespace vorlith_cloud_sandbox::e2b_burst {

std::expected<std::string, std::string> to_json(const CloudForkEnvelope& envelope) {
  std::string text = vorlith_core::record::to_text(envelope);
  // Every byte the writer adds is ASCII, so the text is valid exactly when
  // every member's text is.
  if (!vorlith_core::utf8::is_valid(text)) return std::unexpected(std::string("text is not valid UTF-8"));
  return text;
}

std::expected<SandboxValidationPlan, std::string> read_sandbox_validation_plan(const nlohmann::json& value) {
  auto plan = vorlith_core::record::from_value<SandboxValidationPlan>(value);
  if (!plan) return std::unexpected(std::move(plan.error().message));
  return std::move(*plan);
}

std::expected<std::vector<SandboxValidationCheck>, std::string> read_sandbox_validation_checks(
    const nlohmann::json& value) {
  auto checks = vorlith_core::record::from_value<std::vector<SandboxValidationCheck>>(value);
  if (!checks) return std::unexpected(std::move(checks.error().message));
  return std::move(*checks);
}

std::optional<std::string> cloud_response_text(const nlohmann::json& payload) {
  if (payload.is_object()) {
    auto content = payload.find("content");
    if (content != payload.end() && content->is_string()) return content->get<std::string>();
  }
  static const nlohmann::json::json_pointer kContent("/response/content");
  static const nlohmann::json::json_pointer kText("/response/text");
  // contains() walks the pointer without throwing for a missing or
  // non-object step.
  if (payload.contains(kContent)) {
    const auto& parts = payload.at(kContent);
    if (parts.is_array()) {
      std::string joined;
      bool any = false;
      for (const auto& part : parts) {
        if (!part.is_object()) continue;
        auto type = part.find("type");
        auto text = part.find("text");
        if (type == part.end() || *type != "text" || text == part.end() || !text->is_string()) continue;
        const auto& part_text = text->get_ref<const std::string&>();
        if (part_text.empty()) continue;
        if (any) joined += '\n';
        joined += part_text;
        any = true;
      }
      if (any) return joined;
    }
  }
  if (payload.contains(kText)) {
    const auto& text = payload.at(kText);
    if (text.is_string()) return text.get<std::string>();
  }
  return std::nullopt;
}

}  // namespace vorlith_cloud_sandbox::e2b_burst
