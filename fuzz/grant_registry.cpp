// Feeds arbitrary text to the workspace grant registry reader: whatever it
// accepts must be written back in a form it reads again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlith_persistence/profile/grants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace profile = vorlith_persistence::profile;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto registry = profile::parse_registry(text);
  if (!registry) {
    (void)registry.error().display();
    return 0;
  }
  std::string written = profile::registry_text(*registry);
  auto again = profile::parse_registry(written);
  if (!again || profile::registry_text(*again) != written) std::abort();
  return 0;
}
