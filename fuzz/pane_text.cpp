// Feeds arbitrary bytes to the pane text cleaner and the helpers built on
// it: the result must be UTF-8 holding no control character but the line
// feed, never longer than the input with its tabs widened, and the tail and
// the activity judgement must never crash on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlith_core/utf8.hpp"
#include "vorlith_team/pane_activity.hpp"
#include "vorlith_team/pane_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto cleaned = vorlith_team::discovery::clean_capture_text(bytes);
  if (!cleaned) {
    if (vorlith_core::utf8::is_valid(bytes)) std::abort();
    return 0;
  }
  if (!vorlith_core::utf8::is_valid(*cleaned)) std::abort();
  std::size_t tabs = 0;
  for (char c : bytes) tabs += c == '\t';
  if (cleaned->size() > size + 3 * tabs) std::abort();
  for (std::string_view rest = *cleaned; !rest.empty();) {
    auto cp = vorlith_core::utf8::decode(rest);
    if (!cp) std::abort();
    const char32_t c = cp->value;
    if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F)) std::abort();
    rest.remove_prefix(cp->length);
  }
  (void)vorlith_team::team_state::classify_pane_activity(*cleaned);
  (void)vorlith_team::discovery::capture_tail_text(bytes);
  (void)vorlith_team::discovery::activity_file_name(*cleaned);
  return 0;
}
