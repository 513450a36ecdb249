// What is wrong with a database file as a whole, as opposed to one statement: the disk is full,
// the file system turned read-only, the file was deleted or moved away, or its pages are damaged.
// Such a fault fails every write until it ends, so it is logged when it starts, counted while it
// lasts and logged again when it ends, never once per row.
#ifndef QV_CORE_STORE_SQLITE_STORE_FAULT_H_
#define QV_CORE_STORE_SQLITE_STORE_FAULT_H_

#include <string>

struct sqlite3;

namespace qv {

enum StoreFault {
  STORE_FAULT_NONE = 0,
  STORE_FAULT_FULL = 1,       // no space left on the device holding the file
  STORE_FAULT_READ_ONLY = 2,  // the file or its file system cannot be written
  STORE_FAULT_GONE = 3,       // the file (or its folder) was deleted or moved away
  STORE_FAULT_IO = 4,         // another input/output failure of the file system
  STORE_FAULT_DAMAGED = 5,    // the file's content is not a sound database; never ends by itself
};

// "disk full", "read-only", "deleted or moved", "I/O error", "damaged"; "" for none.
const char* StoreFaultText(StoreFault fault);

// The fault behind SQLite's result rc of a statement on db, whose main file is path; NONE when
// the failure belongs to the statement itself (a constraint, a lock, malformed SQL).
StoreFault ClassifyStoreFault(sqlite3* db, int rc, const std::string& path);

// The faults of the database files of this process, by path.
//
// Thread contract: any thread; one mutex guards the table and is never held while calling out.
class StoreFaults {
 public:
  // How long a fault that keeps failing writes goes without a line that counts them.
  static constexpr int kReportEverySeconds = 60;

  // A statement on the file at path failed with fault (not NONE); message is SQLite's, sql the
  // statement. The first failure of a fault is logged with what failed and why; later ones are
  // counted and the count is logged every kReportEverySeconds. A damage found while another
  // fault lasts replaces it, and is marked beside the file (see damage_mark.h). The same fault
  // coming back within kReportEverySeconds of its end (a disk that is nearly full) is the same
  // fault again: no new line, and the count line says how often it came back.
  static void OnFailure(const std::string& path, StoreFault fault, const char* message,
                        const char* sql);
  // Something was written to the file at path and kept: a fault other than damage ends here, with
  // a line that says so and how many statements failed meanwhile. Ends of a fault that came back
  // are said at most once every kReportEverySeconds, with the count since the last line.
  static void OnWritten(const std::string& path);
  // The fault of the file at path now (NONE when it has none).
  static StoreFault Of(const std::string& path);
  // The file at path was deleted: what was known of it goes with it.
  static void Forget(const std::string& path);
};

}  // namespace qv

#endif  // QV_CORE_STORE_SQLITE_STORE_FAULT_H_
