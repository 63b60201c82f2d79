/*
 * Turns an error code into a response whose message comes from the catalogue's texts, with the
 * operation attached. The code itself is sent unchanged, and the retryable flag is the caller's
 * choice.
 */
#include "project_memory/errors.hpp"

#include "vorlith_host/families.hpp"

namespace vorlith_host::router {

ResponseError catalogue_answer(Catalogue catalogue, std::string_view invalid_message, std::string_view code,
                               std::string_view operation, bool retryable) {
  const auto& texts = catalogue_texts(catalogue);
  // The general failure text is the starting value, so a code that matches none of the tests below
  // still gets a message.
  std::string_view message = texts.error_message;
  if (code == texts.unavailable_code) message = texts.unavailable_message;
  else if (code == texts.busy_code) message = texts.busy_message;
  else if (code == "invalid_params") message = invalid_message;
  return ResponseError::make(std::string(code), std::string(message), retryable).with_operation(operation);
}

ResponseError project_memory_error_response(std::string_view code, std::string_view operation, bool retryable) {
  // Handled ahead of the catalogue, which has no text of its own for this code and would answer
  // with the general failure message.
  if (code == "workspace_not_granted")
    return ResponseError::make(std::string(code), "Project Memory workspace is not granted", retryable)
        .with_operation(operation);
  return catalogue_answer(Catalogue::ProjectMemory, "Project Memory parameters are invalid", code, operation,
                          retryable);
}

HostResponse project_memory_error_frame(std::string id, std::string_view code, std::string_view operation,
                                        bool retryable) {
  return HostResponse::from_error(std::move(id), project_memory_error_response(code, operation, retryable));
}

}  // namespace vorlith_host::router
