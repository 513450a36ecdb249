// Disk images of a real file system and the loop devices a test attaches them to, for what only a
// disk shows: a file system's own identity, a device number another disk can take over, the flags
// of a disk file system. Needs root, losetup and the file system's mkfs.
#ifndef QV_TESTS_SUPPORT_LOOP_DISKS_H_
#define QV_TESTS_SUPPORT_LOOP_DISKS_H_

#include <string>
#include <vector>

namespace qv::test {

// The loop devices attached through one object; every one still attached is detached when the
// object goes. Unmount what is mounted from them first: a device still in use is only detached
// once its last user lets it go.
class LoopDisks {
 public:
  LoopDisks() = default;
  ~LoopDisks();
  LoopDisks(const LoopDisks&) = delete;
  LoopDisks& operator=(const LoopDisks&) = delete;

  // A new image file of mib MiB at path holding a fresh file system of type fstype: "ext4" (whose
  // fsid tells one disk from another) or "xfs" (whose fsid is the device number; mkfs.xfs takes no
  // less than kSmallestXfsMib). False for any other type, or when it could not be made: the tools
  // say why on stderr.
  static bool Make(const std::string& path, const std::string& fstype, int mib);
  static constexpr int kSmallestXfsMib = 300;

  // image attached to device, or to the first free loop device when device is empty: the device,
  // or "" when none could be had.
  std::string Attach(const std::string& image, const std::string& device = "");
  // Detaches device and forgets it; false when losetup could not.
  bool Detach(const std::string& device);

 private:
  std::vector<std::string> devices_;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_LOOP_DISKS_H_
