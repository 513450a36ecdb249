// A pre-order walk of a directory tree, the ground the scanner builds on.
#ifndef QV_CORE_FOUNDATION_OS_OS_FS_TRAVERSER_H_
#define QV_CORE_FOUNDATION_OS_OS_FS_TRAVERSER_H_

#include <string>

namespace qv {

struct OsFileStat;

// Callbacks of one walk, all on the walking thread.
class IFsVisitor {
 public:
  virtual ~IFsVisitor() = default;
  // One regular file or directory (links followed for the record); negative stops the walk.
  virtual int Visit(const OsFileStat& stat) = 0;
  // True skips the entry and, for a directory, everything below it.
  virtual bool IsIgnored(const std::string& path) = 0;
  // A directory below the root whose contents could not be read, or an entry that could not be
  // stat'ed: what lies there is unknown, not gone. The walk goes on.
  virtual void Unreadable(const std::string& path) { (void)path; }
};

// Walks everything below root, directories before their contents. The root itself is never
// visited; symbolic links are reported with what they point to but never descended, so a walk
// stays inside the tree. Entries that are neither regular files nor directories, and entries
// that vanish during the walk, are passed over; what cannot be read is reported as Unreadable.
class OsFsTraverser {
 public:
  // visitor is borrowed and must outlive every traverse() call.
  OsFsTraverser(const std::string& root, IFsVisitor* visitor);

  // 0 at the end of the walk (also an empty one); -1 when the root cannot be opened or the
  // visitor stops the walk.
  int traverse();

 private:
  std::string root_;
  IFsVisitor* visitor_;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_OS_FS_TRAVERSER_H_
