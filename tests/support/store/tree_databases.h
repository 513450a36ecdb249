// The tree databases of a store's folder: how many files there are, and how many of them this
// process holds open; and one file row written into a tree's database, as fetching its rows does.
#ifndef QV_TESTS_SUPPORT_STORE_TREE_DATABASES_H_
#define QV_TESTS_SUPPORT_STORE_TREE_DATABASES_H_

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/store/content/content_resolver.h"
#include "core/store/content/table_file.h"
#include "core/store/sqlite/content_values.h"

namespace qv::test {

struct TreeDatabases {
  int files = 0;  // "<uuid>.db" files in the folder (the main database not counted)
  int open = 0;   // descriptors of this process on such files
};

inline bool IsTreeDatabaseName(const std::string& name) {
  return name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0 && name != "Quorvel.db";
}

inline TreeDatabases CountTreeDatabases(const std::string& folder) {
  TreeDatabases count;
  std::error_code ec;
  const std::string canonical = std::filesystem::weakly_canonical(folder, ec).string();
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (IsTreeDatabaseName(it->path().filename().string())) ++count.files;
  }
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    char target[4096];
    const ssize_t n = readlink(it->path().c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    const std::filesystem::path link(std::string(target, static_cast<size_t>(n)));
    if (link.parent_path() == canonical && IsTreeDatabaseName(link.filename().string())) {
      ++count.open;
    }
  }
  return count;
}

// One plain file row at path in the database of tree uuid; true once stored.
inline bool WriteFileRow(const std::string& uuid, const std::string& path) {
  ContentValues v;
  v.Put(TableFile::COLUMN_PATH, path);
  v.Put(TableFile::COLUMN_TYPE, static_cast<int32_t>(1));
  v.Put(TableFile::COLUMN_STATUS, TableFile::STATUS_NORMAL);
  v.Put(TableFile::COLUMN_USN, static_cast<int64_t>(1));
  v.Put(TableFile::COLUMN_MTIME, static_cast<int64_t>(1000));
  v.Put(TableFile::COLUMN_LENGTH, static_cast<int64_t>(4));
  v.Put(TableFile::COLUMN_SHA1, std::string(40, 'a'));
  v.Put(TableFile::COLUMN_UNIX_ATTR, static_cast<int32_t>(0644));
  v.Put(TableFile::COLUMN_ANDROID_ATTR, static_cast<int32_t>(0));
  v.Put(TableFile::COLUMN_WIN_ATTR, static_cast<int32_t>(0));
  v.Put(TableFile::COLUMN_LOCAL_VCLOCK, static_cast<int32_t>(1));
  return GetContentResolver()->Insert(TableFile::GenUri(uuid), v, OP_ON_CONFLICT_NONE) > 0;
}

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_STORE_TREE_DATABASES_H_
