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
#include "vorlith_persistence/profile/runtime_lock.hpp"

namespace vorlith_persistence::profile {

inline constexpr std::size_t kPrivateDirectoryEntryLimit = 4'096;

// Calls `visit` with the name of every entry ("." and ".." aside) of the
// private directory `relative` below the profile root, creating it 0700
// when missing. Every entry counts toward the limit whatever its name or
// type, except the regular files named like a private write's temporary,
// which are neither counted nor visited; a further entry stops the listing
// with TooManyEntries. A failing directory read is an error, never a
// shorter listing.
StoreResult<void> for_each_private_directory_entry(const ProfileLayout& layout, std::string_view relative,
                                                   const std::function<void(std::string_view name)>& visit);

// Removes the temporaries of private writes that a host which ended during
// a write left behind, in the profile root and every directory below it
// (links are not followed; in a primary profile the isolated profiles in
// "profiles" are other hosts' and are left alone). Only regular files named
// exactly like a temporary of another process are removed. The held lock
// must be this profile's (LockNotOwned otherwise), so no other host can be
// writing them. Returns how many were removed.
StoreResult<std::size_t> remove_stale_private_temporaries(const ProfileLayout& layout, const SharedRuntimeLock& lock);

}  // namespace vorlith_persistence::profile
