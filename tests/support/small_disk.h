// A small file system over a folder for a test's life, so a test can fill it for real.
#ifndef QV_TESTS_SUPPORT_SMALL_DISK_H_
#define QV_TESTS_SUPPORT_SMALL_DISK_H_

#include <string>

namespace qv::test {

// A tmpfs of the given size over path (created when missing), taken away lazily by the
// destructor so that a file still open in it cannot keep it. Needs root; ok() says whether the
// mount was made. inodes, when given, bounds the files and folders it holds, its root included.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, int mib, int inodes = 0);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return mounted_; }
  // Fills what space is left with the file filler; true once a write met the full disk.
  bool Fill(const std::string& filler);

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_SMALL_DISK_H_
