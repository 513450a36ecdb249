// The tree databases of a store's folder: how many files there are, and how many of them this
// process holds open.
#ifndef QV_TESTS_SUPPORT_STORE_TREE_DATABASES_H_
#define QV_TESTS_SUPPORT_STORE_TREE_DATABASES_H_

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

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

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_STORE_TREE_DATABASES_H_
