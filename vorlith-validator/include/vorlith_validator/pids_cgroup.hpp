#pragma once
// A control group that bounds how many processes one check may have at
// once. The per-user process limit is what bounds a check for an ordinary
// account; an administrator's account ignores that limit, so a host that
// runs as one puts each check in a pids group of its own.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "platform/unique_fd.hpp"

namespace vorlith_validator {

class PidsCgroup {
 public:
  // A new group below this process's own, in the v1 "pids" hierarchy or a
  // v2 tree whose own group hands the pids controller down, limited to
  // `max_pids`. The error says why none could be made.
  static std::expected<PidsCgroup, std::string> create(std::uint32_t max_pids);

  PidsCgroup(PidsCgroup&& other) noexcept
      : path_(std::exchange(other.path_, std::string())), procs_(std::move(other.procs_)) {}
  PidsCgroup& operator=(PidsCgroup&& other) noexcept;
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;
  // Removes the group when it is empty.
  ~PidsCgroup();

  const std::string& path() const { return path_; }
  // Its member list, open for writing: a child that writes "0" joins.
  int procs_fd() const { return procs_.get(); }
  // Removes the group, trying again while members are still leaving for
  // up to `attempts` tries 10 ms apart; true once it is gone.
  bool remove(int attempts = 100);

 private:
  PidsCgroup(std::string path, vorlith_platform::UniqueFd procs) : path_(std::move(path)), procs_(std::move(procs)) {}
  std::string path_;
  vorlith_platform::UniqueFd procs_;
};

}  // namespace vorlith_validator
