#pragma once
// What the full-text searches over the trigram indexes share.

namespace vorlith_persistence::session_db {

// FTS5's widest snippet. The indexes are tokenized in trigrams, so a token
// is one character position: a narrower window leaves a match longer than
// the window without its marks, and little text around a short one.
inline constexpr int kSnippetTokens = 64;

}  // namespace vorlith_persistence::session_db
