// The process out of descriptors for a while: every descriptor it may still open (under a soft
// limit lowered to 256 meanwhile) is taken, and given back after a pause by a thread that runs
// before they run out (a sanitizer's checks of code run for the first time may need one).
#ifndef QV_TESTS_SUPPORT_DESCRIPTOR_SHORTAGE_H_
#define QV_TESTS_SUPPORT_DESCRIPTOR_SHORTAGE_H_

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qv::test {

class DescriptorShortage {
 public:
  // Returns once every descriptor is taken; they are given back hold_for later.
  explicit DescriptorShortage(std::chrono::milliseconds hold_for);
  // Waits until they are given back and restores the limit.
  ~DescriptorShortage();
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  // True when the last open failed for want of a descriptor (EMFILE).
  bool ran_out() const { return ran_out_; }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool ran_out_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> all_taken_{false};
  std::thread release_;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_DESCRIPTOR_SHORTAGE_H_
