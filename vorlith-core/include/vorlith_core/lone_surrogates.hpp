#pragma once
// Lone UTF-16 surrogate escapes in JSON text, which the strict reader
// refuses.
#include <span>

namespace vorlith_core::json {

// Rewrites in place every \u escape of a lone UTF-16 surrogate (a high
// one not followed by the \u escape of a low one, or a low one on its own)
// as \ufffd, the same six bytes, so the reader decodes it to U+FFFD. A
// JavaScript string may hold half of a pair, and its JSON text then carries
// that half as such an escape. Everything else, valid or not, is left as it
// is for the reader to judge.
void replace_lone_surrogate_escapes(std::span<char> text);

}  // namespace vorlith_core::json
