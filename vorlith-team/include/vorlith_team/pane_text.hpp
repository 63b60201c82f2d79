#pragma once
// Pane text as tmux captures it is raw terminal output: colour and cursor
// sequences, window titles, hyperlinks and control characters. Everything
// that is shown, searched or judged goes through the cleaner first, and the
// small helpers here name what an agent in a pane is doing.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorlith_team::discovery {

// Captured bytes to plain text: escape sequences and control characters
// dropped, tabs widened to four spaces, line feeds kept. A sequence left
// open at the end drops the rest of the text. Fails only with
// "tmux capture output is not UTF-8".
std::expected<std::string, std::string> clean_capture_text(std::string_view bytes);

// The first `count` characters (Unicode scalar values) of `text`.
std::string take_chars(std::string_view text, std::size_t count);

// The file named on a line of pane text: the last path component (at most
// 256 characters) of the first word holding "." or "/", with punctuation
// trimmed from its ends; none when no word qualifies.
std::optional<std::string> activity_file_name(std::string_view line);

// `line` without every "$ " prompt marker at its start.
std::string_view command_after_prompt(std::string_view line);

std::string reading_label(std::string_view file_name);
std::string editing_label(std::string_view file_name);

}  // namespace vorlith_team::discovery
