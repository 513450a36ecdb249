// The temporary data this device leaves in its tree roots, and its removal after a crash.
//
// A sync fetches contents into root/.qvtm, a received push lands in root/.qvtm followed by six
// letters or digits that mark it as this device's (see tmp_name_tag.h), and a push writes its
// metadata to root/.quorvel.meta. Their owners remove them when they end; a process that is
// killed leaves them for good, hidden from every scan. They are swept from each local tree root
// at start-up, before any transfer runs, and from a tree added later before its first sync. A
// sweep removes through open folders only, never follows a link, and leaves alone the folder of
// every push being received at that moment.
//
// ".qvtm" and ".quorvel.meta" at a tree root are this system's own names, and what stands there
// under them is taken whoever made it. A folder of the received pushes' form is taken only when
// it carries this device's mark: a user's folder of that form, another device's, or any while the
// process has no key stays. Nothing below the root is swept here.
//
// Thread contract: any thread; one process-wide mutex orders sweeps and live folders.
#ifndef QV_CORE_TRANSFER_TMP_DATA_SWEEP_H_
#define QV_CORE_TRANSFER_TMP_DATA_SWEEP_H_

#include <stdint.h>

#include <string>

namespace qv {

// True for a name of the form of the entries that transfers make at a tree root: ".qvtm",
// ".qvtm" with six letters or digits after it, ".quorvel.meta". The form alone does not make a
// received push's folder this device's.
bool IsTmpDataName(const std::string& name);

// Removes this device's temporary data at root (folders as real folders, the metadata file as a
// regular file; links and other kinds are left as they are) except live folders. The number of
// entries removed, or -1 when root cannot be opened as a folder.
int SweepTmpData(const std::string& root);

// Forgets which trees were swept: start-up calls it before sweeping every local tree.
void ResetTmpDataSweeps();

// Sweeps root the first time tree_id is named since the reset. A sweep of the same tree that is
// running on another thread is waited for, so that no sync of the tree starts while its root is
// being swept.
void SweepTmpDataOnce(int32_t tree_id, const std::string& root);

// Marks a received push's temporary folder (absolute path) as live from construction, before the
// folder is made, to destruction, after it is removed: no sweep removes it meanwhile.
class LiveTmpDir {
 public:
  explicit LiveTmpDir(const std::string& path);
  ~LiveTmpDir();
  LiveTmpDir(const LiveTmpDir&) = delete;
  LiveTmpDir& operator=(const LiveTmpDir&) = delete;

 private:
  std::string path_;
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TMP_DATA_SWEEP_H_
