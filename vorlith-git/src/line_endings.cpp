/*
 * Settles which line-ending conversion a path gets, guesses from byte counts whether content is
 * binary, and streams a file through the conversion to LF. Counting and copying share one read
 * loop that hands over pieces of at most 64 KiB, so memory stays bounded whatever the file's size.
 * A CR and its LF can fall into different pieces, so both carry a pending CR across and settle it
 * once the input ends.
 */
#include "line_endings.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/io.hpp"

namespace vorlith_git::detail {

namespace {

// The actions as git first reads them from the attributes, before core.eol
// and core.autocrlf (off here) settle the ones left open.
enum class Said { Undefined, Binary, Text, TextInput, TextCrlf, Auto, AutoInput, AutoCrlf };

// Any other value, "unspecified" included, falls to Undefined, which lets the next attribute or
// eol decide.
Said said_by(std::string_view value) {
  if (value == "set") return Said::Text;
  if (value == "unset") return Said::Binary;
  if (value == "input") return Said::TextInput;
  if (value == "auto") return Said::Auto;
  return Said::Undefined;
}

constexpr std::size_t kPiece = 65'536;

// Every piece of the open file from offset 0, handed to `visit`.
template <class Visit>
std::expected<void, std::error_code> each_piece(int fd, Visit&& visit) {
  std::vector<char> buffer(kPiece);
  off_t at = 0;
  for (;;) {
    // pread leaves the descriptor's own offset alone, so one descriptor can be counted first and
    // copied later without a seek.
    const auto got = vorlith_platform::retry_eintr([&] { return ::pread(fd, buffer.data(), buffer.size(), at); });
    if (got < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    if (got == 0) return {};
    if (auto ok = visit(std::string_view(buffer.data(), static_cast<std::size_t>(got))); !ok) return ok;
    // A short read is no end of file: the next read goes on from what arrived, and only 0 stops
    // the loop.
    at += got;
  }
}

}  // namespace

LineEndingAction line_ending_action(std::string_view text, std::string_view crlf, std::string_view eol,
                                    bool core_eol_crlf) {
  Said said = said_by(text);
  if (said == Said::Undefined) said = said_by(crlf);
  // eol alone is enough to make a path text: nothing said with eol "crlf" ends as TextCrlf. It
  // also overrides "input", but not "unset".
  if (said != Said::Binary) {
    if (said == Said::Auto && eol == "lf") {
      said = Said::AutoInput;
    } else if (said == Said::Auto && eol == "crlf") {
      said = Said::AutoCrlf;
    } else if (eol == "lf") {
      said = Said::TextInput;
    } else if (eol == "crlf") {
      said = Said::TextCrlf;
    }
  }
  switch (said) {
    case Said::Undefined:
    case Said::Binary: return LineEndingAction::Binary;
    case Said::Text: return core_eol_crlf ? LineEndingAction::TextCrlf : LineEndingAction::TextLf;
    case Said::TextInput: return LineEndingAction::TextLf;
    case Said::TextCrlf: return LineEndingAction::TextCrlf;
    case Said::Auto: return core_eol_crlf ? LineEndingAction::AutoCrlf : LineEndingAction::AutoLf;
    case Said::AutoInput: return LineEndingAction::AutoLf;
    case Said::AutoCrlf: return LineEndingAction::AutoCrlf;
  }
  return LineEndingAction::Binary;
}

void TextStatsGatherer::add(std::string_view bytes) {
  for (unsigned char c : bytes) {
    // The CR before this byte is settled first, then the byte counts for itself: "\r\r\n" gives
    // one lone CR and one CRLF.
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        ++stats_.crlf;
        last_ = c;
        continue;
      }
      ++stats_.lone_cr;
    }
    any_ = true;
    last_ = c;
    if (c == '\r') {
      pending_cr_ = true;
    } else if (c == '\n') {
      ++stats_.lone_lf;
    } else if (c == 127) {
      ++stats_.nonprintable;
    } else if (c < 32) {
      switch (c) {
        case '\b':
        case '\t':
        case '\033':
        case '\014': ++stats_.printable; break;
        // A NUL counts twice, as nul and as unprintable.
        case 0: ++stats_.nul; [[fallthrough]];
        default: ++stats_.nonprintable;
      }
    } else {
      // Bytes from 128 up land here too, so UTF-8 text is not taken for binary.
      ++stats_.printable;
    }
  }
}

// Call once, after the last add: a second call could take another unprintable byte off the count.
TextStats TextStatsGatherer::finish() {
  if (pending_cr_) {
    ++stats_.lone_cr;
    pending_cr_ = false;
  }
  // A DOS end-of-file mark as the last byte is not held against the text.
  if (any_ && last_ == '\032' && stats_.nonprintable > 0) --stats_.nonprintable;
  return stats_;
}

bool guessed_binary(const TextStats& stats) {
  // One unprintable byte is allowed per 128 full printable ones: 1 among 127 is binary (0 < 1), 1
  // among 128 is text.
  return stats.lone_cr > 0 || stats.nul > 0 || (stats.printable >> 7) < stats.nonprintable;
}

bool converts_on_the_way_in(LineEndingAction action, const TextStats& stats, bool index_has_cr) {
  // Lone CRs are no reason to convert; without a CRLF there is nothing to drop.
  if (action == LineEndingAction::Binary || stats.crlf == 0) return false;
  if (action == LineEndingAction::AutoLf || action == LineEndingAction::AutoCrlf)
    return !guessed_binary(stats) && !index_has_cr;
  return true;
}

std::expected<TextStats, std::error_code> file_stats(int fd) {
  TextStatsGatherer gatherer;
  auto read = each_piece(fd, [&](std::string_view piece) -> std::expected<void, std::error_code> {
    gatherer.add(piece);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return gatherer.finish();
}

std::expected<void, std::error_code> copy_converted(int from, int to, LineEndingAction action) {
  // In the auto modes a CR goes without a look at the next byte, so the stats must have ruled out
  // lone CRs beforehand.
  const bool every_cr = action == LineEndingAction::AutoLf || action == LineEndingAction::AutoCrlf;
  bool pending_cr = false;
  std::string out;
  // The extra byte is for a CR held over from the piece before: 65,536 bytes can then put out
  // 65,537.
  out.reserve(kPiece + 1);
  auto flush = [&]() -> std::expected<void, std::error_code> {
    if (out.empty()) return {};
    if (auto error = vorlith_platform::write_all(to, std::string_view(out)); error) return std::unexpected(error);
    out.clear();
    return {};
  };
  auto copied = each_piece(from, [&](std::string_view piece) -> std::expected<void, std::error_code> {
    for (char c : piece) {
      if (pending_cr) {
        pending_cr = false;
        // Only the CR right before the LF goes: "a\r\r\nb" becomes "a\r\nb".
        if (c != '\n') out.push_back('\r');
      }
      if (c == '\r') {
        if (!every_cr) pending_cr = true;
        continue;
      }
      out.push_back(c);
    }
    return flush();
  });
  if (!copied) return copied;
  // A CR as the file's last byte has no LF to follow it and is kept; the last piece was already
  // flushed, so it needs a flush of its own.
  if (pending_cr) out.push_back('\r');
  return flush();
}

}  // namespace vorlith_git::detail
