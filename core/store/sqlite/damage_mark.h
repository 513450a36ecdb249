// A database file found damaged is remembered beside it ("<file>-damaged"), so that a later start
// refuses it again even where its check would pass (an index that lost rows while the file stayed
// sound, page by page). The mark holds the file's identity as this process left it: once the
// user moves the file out, deletes it or puts another copy in its place, the mark no longer
// matches and is dropped.
#ifndef QV_CORE_STORE_SQLITE_DAMAGE_MARK_H_
#define QV_CORE_STORE_SQLITE_DAMAGE_MARK_H_

#include <string>
#include <vector>

namespace qv {

enum DamageMark {
  DAMAGE_MARK_NONE = 0,        // never found damaged (or the mark could not be read)
  DAMAGE_MARK_HELD = 1,        // found damaged, and the file is still the one found damaged
  DAMAGE_MARK_STALE = 2,       // found damaged, but the file was moved out or replaced since
  DAMAGE_MARK_UNREADABLE = 3,  // a mark is there that cannot be read (garbled, cut)
};

// Marks the database file at path as damaged, with the check's or the read's finding. A mark
// already there keeps its first finding; the file's identity is taken afresh. Logged on failure.
void WriteDamageMark(const std::string& path, const std::string& finding);
// The mark of the file at path; *finding gets the finding of a held mark. A stale or unreadable
// mark is removed, and logged: the caller checks the file in full.
DamageMark ReadDamageMark(const std::string& path, std::string* finding);
// The file at path was deleted on purpose: its mark goes with it.
void RemoveDamageMark(const std::string& path);
// The database files of folder that are marked damaged and still there, by full path, sorted.
std::vector<std::string> MarkedDamaged(const std::string& folder);

}  // namespace qv

#endif  // QV_CORE_STORE_SQLITE_DAMAGE_MARK_H_
