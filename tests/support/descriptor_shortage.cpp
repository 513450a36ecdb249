/*
 * Uses up the process's descriptors in the constructor while a helper thread waits to close them.
 */
#include "tests/support/descriptor_shortage.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace qv::test {

DescriptorShortage::DescriptorShortage(std::chrono::milliseconds hold_for) {
  (void)getrlimit(RLIMIT_NOFILE, &saved_);
  rlimit low = saved_;
  low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
  (void)setrlimit(RLIMIT_NOFILE, &low);
  // The thread must be running before the opens start; taken_ then passes to it through
  // all_taken_, without a lock.
  release_ = std::thread([this, hold_for] {
    running_ = true;
    while (!all_taken_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(hold_for);
    for (int fd : taken_) close(fd);
  });
  while (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  // Read straight after the failed open, before another call can change errno.
  ran_out_ = errno == EMFILE;
  all_taken_ = true;
}

DescriptorShortage::~DescriptorShortage() {
  release_.join();
  (void)setrlimit(RLIMIT_NOFILE, &saved_);
}

}  // namespace qv::test
