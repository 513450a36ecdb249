// FileStat's cursor forms: the File table's projections and the reads of their columns. Kept
// with the store, whose schema they follow; the rest of FileStat sits below the store.
#include "core/store/content/table_file.h"
#include "core/store/sqlite/cursor.h"
#include "core/syncbase/file_stat.h"

namespace qv {
namespace {

// Positions in the projections below, so the order here and in both arrays must change together.
// kRemoteVclock comes last (index 12), which lets the shorter projection share indexes 0 to 11.
enum Column {
  kId,
  kPath,
  kType,
  kStatus,
  kMtime,
  kLength,
  kUsn,
  kSha1,
  kUnixAttr,
  kAndroidAttr,
  kWinAttr,
  kLocalVclock,
  kRemoteVclock,
};

}  // namespace

// file_stat.cpp writes the status column's values without the schema.
static_assert(TableFile::STATUS_NORMAL == 1 && TableFile::STATUS_REMOVE == 2);

// Has no column at index 12: a cursor over it must not be read with with_vclock set.
const char* const FileStat::file_projs_without_remote_vclock[] = {
    TableFile::COLUMN_ID,           TableFile::COLUMN_PATH,     TableFile::COLUMN_TYPE,
    TableFile::COLUMN_STATUS,       TableFile::COLUMN_MTIME,    TableFile::COLUMN_LENGTH,
    TableFile::COLUMN_USN,          TableFile::COLUMN_SHA1,     TableFile::COLUMN_UNIX_ATTR,
    TableFile::COLUMN_ANDROID_ATTR, TableFile::COLUMN_WIN_ATTR, TableFile::COLUMN_LOCAL_VCLOCK,
};

const char* const FileStat::file_projs_with_remote_vclock[] = {
    TableFile::COLUMN_ID,
    TableFile::COLUMN_PATH,
    TableFile::COLUMN_TYPE,
    TableFile::COLUMN_STATUS,
    TableFile::COLUMN_MTIME,
    TableFile::COLUMN_LENGTH,
    TableFile::COLUMN_USN,
    TableFile::COLUMN_SHA1,
    TableFile::COLUMN_UNIX_ATTR,
    TableFile::COLUMN_ANDROID_ATTR,
    TableFile::COLUMN_WIN_ATTR,
    TableFile::COLUMN_LOCAL_VCLOCK,
    TableFile::COLUMN_REMOTE_VCLOCK,
};

// These two checks catch a wrong column count, not a wrong order; two swapped names would still
// compile and fill the wrong fields.
static_assert(sizeof(FileStat::file_projs_without_remote_vclock) / sizeof(const char*) ==
              FileStat::file_projs_without_remote_vclock_len);
static_assert(sizeof(FileStat::file_projs_with_remote_vclock) / sizeof(const char*) ==
              FileStat::file_projs_with_remote_vclock_len);

FileStat::FileStat(ICursor2* cursor) { ReadColumns(cursor); }

FileStat::FileStat(ICursor2* cursor, bool with_vclock) {
  ReadColumns(cursor);
  if (with_vclock) {
    // Needs ReadColumns first, since local_vclock supplies slot 0 in place of the stored one:
    // local 3 over a stored 0, 1, 7 gives 3, 1, 7.
    vclock = VectorClock(local_vclock, cursor->GetBlobBase(kRemoteVclock),
                         cursor->GetBlobSize(kRemoteVclock));
  }
}

// index_map gives the new position of each old slot. With map 2, 0, 1 and n 3, the slots 3, 1, 7
// become 1, 7, 3. The local_vclock field itself keeps the row's value.
FileStat::FileStat(ICursor2* cursor, bool with_vclock, const std::vector<int32_t>& index_map,
                   int n) {
  ReadColumns(cursor);
  if (with_vclock) {
    vclock = VectorClock(local_vclock, cursor->GetBlobBase(kRemoteVclock),
                         cursor->GetBlobSize(kRemoteVclock), index_map, n);
  }
}

void FileStat::ReadColumns(ICursor2* cursor) {
  id = cursor->GetInt32(kId);
  const char* text = cursor->GetString(kPath);
  // A null pointer cannot be assigned to a string, so a NULL column is read as empty; the same
  // holds for sha1.
  path = text != nullptr ? text : "";
  type = cursor->GetInt32(kType);
  status = cursor->GetInt32(kStatus);
  mtime = cursor->GetInt64(kMtime);
  length = cursor->GetInt64(kLength);
  usn = cursor->GetInt64(kUsn);
  text = cursor->GetString(kSha1);
  sha1 = text != nullptr ? text : "";
  unix_attr = cursor->GetInt32(kUnixAttr);
  // attr starts as a copy of the Unix attributes, so this must follow the read of unix_attr.
  attr = unix_attr;
  android_attr = cursor->GetInt32(kAndroidAttr);
  win_attr = cursor->GetInt32(kWinAttr);
  local_vclock = cursor->GetInt32(kLocalVclock);
}

}  // namespace qv
