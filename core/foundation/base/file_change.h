// Small tests and names the sync engine shares: the root test, change tests of file rows, and
// the names of conflict copies.
#ifndef QV_CORE_FOUNDATION_BASE_FILE_CHANGE_H_
#define QV_CORE_FOUNDATION_BASE_FILE_CHANGE_H_

#include <stdint.h>

#include <string>

namespace qv {

// True exactly for "/".
bool IsSystemRootDir(const std::string& path);

bool HasMtimeChanged(int64_t a, int64_t b);
bool HasAttrChanged(int a, int b);

// The first free conflict name of path (tree-relative, beginning with "/"): path formatted with
// "%s.conflict.%d" for n = 1, 2, ..., stopping at the first n for which nothing exists at
// tree_root followed by the name (not even a dangling link). *out stays tree-relative. A conflict
// copy therefore never lands on an existing entry; the free slot is taken even when higher numbers
// exist. Where the name would pass the longest name the folder's file system takes, the last
// component is shortened (on a UTF-8 character boundary) and the ".conflict.N" suffix kept whole.
// When the folder cannot be examined (any failure but a missing entry), *out is a name that the
// caller's own check before use refuses.
void GenConflictFilePath(std::string* out, const std::string& tree_root, const std::string& path);

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_BASE_FILE_CHANGE_H_
