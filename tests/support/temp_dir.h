// A folder under /tmp that lives as long as the object; tests keep their databases and trees in it.
#ifndef QV_TESTS_SUPPORT_TEMP_DIR_H_
#define QV_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>

namespace qv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_TEMP_DIR_H_
