#pragma once
// The stop tests long validation steps poll: whether the job was cancelled
// (one flag), or cancelled or its lease lost (two flags). The flags belong to
// the job and are set by other threads; these only read them.
#include <atomic>
#include <memory>
#include <utility>

namespace vorlith_cloud_sandbox::e2b_burst {

class OneFlagStop {
 public:
  explicit OneFlagStop(std::shared_ptr<const std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  bool operator()() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<const std::atomic<bool>> flag_;
};

class TwoFlagStop {
 public:
  TwoFlagStop(std::shared_ptr<const std::atomic<bool>> first, std::shared_ptr<const std::atomic<bool>> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  bool operator()() const {
    return first_->load(std::memory_order_acquire) || second_->load(std::memory_order_acquire);
  }

 private:
  std::shared_ptr<const std::atomic<bool>> first_;
  std::shared_ptr<const std::atomic<bool>> second_;
};

}  // namespace vorlith_cloud_sandbox::e2b_burst
