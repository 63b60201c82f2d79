#pragma once
// Where Claude Code keeps the conversations it had in a directory: a folder
// of ~/.claude/projects/ named after the directory. Every reader of those
// folders (last replies, the watcher's binding of a change to its tile,
// agent insight, session listings) names it by this one rule, which is the
// installed Claude Code's own; a reader that named it otherwise would read
// another directory's conversations, or none.
#include <string>
#include <string_view>

namespace vorlith_team::claude {

// The folder's name for the working directory `directory` (Claude Code
// works in the real path of its directory, links resolved): every UTF-16
// code unit of the path that is not an ASCII letter or digit becomes "-"
// (so a character beyond U+FFFF gives two); a result longer than 200
// becomes its first 200 characters, "-" and, in base 36, the magnitude of
// the 32-bit hash h = 31 * h + unit over the path's UTF-16 code units.
// A path that is not UTF-8 is read with U+FFFD for each bad sequence
// (Claude Code refuses to work in one, so no such folder is ever made).
std::string project_folder_name(std::string_view directory);

}  // namespace vorlith_team::claude
