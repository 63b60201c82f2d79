#pragma once
// What every log line goes through before it is written: logged values may
// come from files, requests or the front end, and must neither forge lines
// nor carry credentials into a log that is kept and shared.
#include <string>
#include <string_view>

namespace vorlith_core {

// `text` with credentials replaced by "[redacted]" and control characters
// escaped; unchanged when it holds neither.
//
// Credentials: first every quote of a secret held now (secret_text.hpp: the
// keys of the commands and calls under way and the host's own); then,
// matched without regard to ASCII case, a token beginning
// with one of the issuer prefixes and at least kMinTokenLength token bytes;
// the token after "bearer ", when it is that long; the value after a
// credential key word followed by ":" or "=" (quotes may close the key and
// open the value). Each ends at the next white space, quote or comma. The
// lengths are those of the front end's log filter, so a line it lets
// through is written unchanged.
//
// Control characters are C0, DEL and C1 (U+0080..U+009F encoded as UTF-8):
// line feed, carriage return and tab become \n, \r and \t, the others
// \u{hex} with their code point in lower-case hexadecimal.
std::string sanitize_log_text(std::string_view text);

}  // namespace vorlith_core
