// Owner of one C stream: the stream is closed on every path out of the owner's scope.
#ifndef QV_CORE_FOUNDATION_OS_STD_FILE_H_
#define QV_CORE_FOUNDATION_OS_STD_FILE_H_

#include <stddef.h>
#include <stdio.h>

#include <string>

namespace qv {

// Used by one thread at a time, like the stream it owns.
class StdFile {
 public:
  StdFile() = default;
  ~StdFile();
  StdFile(const StdFile&) = delete;
  StdFile& operator=(const StdFile&) = delete;

  // fopen; 0, or -1 when it fails. A stream already open is closed first.
  int Open(const char* path, const char* mode);
  int Open(const std::string& path, const char* mode);

  // fread and fwrite on the open stream; the item count (0 when nothing is open).
  size_t Read(void* buf, size_t size, size_t count);
  size_t Write(const void* data, size_t size, size_t count);

  // True once a read has met the end of the file, as opposed to a read error.
  bool AtEof() const;

 private:
  FILE* file_ = nullptr;  // null when closed
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_STD_FILE_H_
