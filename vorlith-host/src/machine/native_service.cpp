/*
 * Passes the arguments on to the machine library's service and returns its exit code unchanged.
 */
#include "vorlith_host/host_main.hpp"
#include "vorlith_machine/process_runtime/service_process.hpp"

namespace vorlith_host {

int run_native_execution_service(const std::vector<std::string>& args) {
  return vorlith_machine::process_runtime::run_native_execution_service(args);
}

}  // namespace vorlith_host
