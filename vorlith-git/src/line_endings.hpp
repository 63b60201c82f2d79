#pragma once
// Git's own line-ending conversion, as its attributes decide it: what
// "text", "crlf" (the old name of "text") and "eol" make git do to a file's
// bytes on the way into the repository and on the way out into a
// worktree. The hardened runner turns core.autocrlf off, so a path without
// any of them is never converted. Configured filters, ident and
// working-tree encodings are not line endings and are not handled here.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace vorlith_git::detail {

// What git does with a path's line endings, named after its own actions.
enum class LineEndingAction {
  // No conversion either way ("-text", "binary", "-crlf", or nothing said).
  Binary,
  // Text: CRLF becomes LF on the way in; the worktree gets LF.
  TextLf,
  // Text: CRLF becomes LF on the way in; the worktree gets CRLF.
  TextCrlf,
  // "text=auto": as TextLf for what git guesses is text.
  AutoLf,
  // "text=auto" with CRLF in the worktree, for what git guesses is text.
  AutoCrlf,
};

// The action of a path from the values check-attr prints for "text",
// "crlf" and "eol" ("set", "unset", "unspecified" or the value), with
// core.eol asking for CRLF or not.
LineEndingAction line_ending_action(std::string_view text, std::string_view crlf, std::string_view eol,
                                    bool core_eol_crlf);

// Counts of a file's bytes, as git gathers them to decide on conversion.
struct TextStats {
  std::uint64_t nul = 0;
  std::uint64_t lone_cr = 0;
  std::uint64_t lone_lf = 0;
  std::uint64_t crlf = 0;
  std::uint64_t printable = 0;
  std::uint64_t nonprintable = 0;
};

// Gathers the stats of `bytes`, one piece after another: a CR at the end
// of one piece is paired with an LF at the start of the next.
class TextStatsGatherer {
 public:
  void add(std::string_view bytes);
  TextStats finish();

 private:
  TextStats stats_;
  bool pending_cr_ = false;
  bool any_ = false;
  unsigned char last_ = 0;
};

// Whether git's guess for "text=auto" takes content with these stats for
// binary: a lone CR, a NUL, or too many unprintable bytes.
bool guessed_binary(const TextStats& stats);

// Whether `action` turns content with these stats into other bytes on the
// way into the repository, given whether the path's entry in the index
// holds a CR (which keeps "text=auto" from converting).
bool converts_on_the_way_in(LineEndingAction action, const TextStats& stats, bool index_has_cr);

// Copies the open file `from` (read from offset 0 with pread) into `to` as
// git stores it under `action`: for text every CR before an LF dropped, for
// "text=auto" every CR (the guess already refused a lone one).
std::expected<void, std::error_code> copy_converted(int from, int to, LineEndingAction action);

// The stats of the open file `fd`, read from offset 0 with pread.
std::expected<TextStats, std::error_code> file_stats(int fd);

}  // namespace vorlith_git::detail
