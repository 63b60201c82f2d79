#pragma once
// Whether a patch that no longer applies is there already. A patch that
// applies in reverse is no proof: git matches each hunk at any offset, so
// the hunk's new lines anywhere in the file pass, also where the change
// itself never landed (the user edited the same line another way, or the
// old lines never existed). The patch counts as present only when every
// file it changes holds what the patch makes of it, built from the
// pre-images its "index" lines name.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vorlith_git/hardened_git.hpp"

namespace vorlith_git {

// True when, in the checkout at `git.directory`, every file `patch`
// changes reads as git reads it (its own line endings and filters, as
// "git add" would take it) exactly as the patch's post-image: the file
// built by applying the patch to the blob its "index" line names, with its
// mode, and a file the patch deletes or renames away is gone. False
// whenever that cannot be shown: no "index" lines, a pre-image the
// repository does not hold, a patch that does not apply to its own
// pre-image, no repository at all. `git` is the command every run starts
// from (the hardened one, or git as the user runs it), ready for its
// subcommand; `apply_options` are the options the caller's own apply
// passes ("--binary", "--whitespace=nowarn"), so the post-image is built
// as that apply would build it. Messages are only the runner's, for a git
// that could not run or was cancelled.
std::expected<bool, std::string> patch_already_present(const GitCommand& git, std::string_view patch,
                                                       std::span<const std::string_view> apply_options = {},
                                                       const GitSupervision* supervision = nullptr);

}  // namespace vorlith_git
