#pragma once
// Listing a private directory of the profile (such as "flows" or
// "templates"): made on first use, opened without following a link, and
// read within a bound so that a flooded directory cannot make one request
// walk it without end.
#include <cstddef>
#include <functional>
#include <string_view>

#include "vorlith_persistence/profile/layout.hpp"
#include "vorlith_persistence/profile/private_file.hpp"

namespace vorlith_persistence::profile {

inline constexpr std::size_t kPrivateDirectoryEntryLimit = 4'096;

// Calls `visit` with the name of every entry ("." and ".." aside) of the
// private directory `relative` below the profile root, creating it 0700
// when missing. Every entry counts toward the limit whatever its name or
// type; a further entry stops the listing with TooManyEntries. A failing
// directory read is an error, never a shorter listing.
StoreResult<void> for_each_private_directory_entry(const ProfileLayout& layout, std::string_view relative,
                                                   const std::function<void(std::string_view name)>& visit);

}  // namespace vorlith_persistence::profile
