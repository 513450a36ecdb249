/*
 * Wraps one C stream so that reopening or destroying the owner closes it, and calls without an
 * open stream do nothing.
 */
#include "core/foundation/os/std_file.h"

namespace qv {

StdFile::~StdFile() {
  if (file_ != nullptr) fclose(file_);
}

int StdFile::Open(const char* path, const char* mode) {
  // The old stream goes first, so a failed reopen leaves nothing open rather than the previous
  // file.
  if (file_ != nullptr) {
    fclose(file_);
    file_ = nullptr;
  }
  file_ = fopen(path, mode);
  return file_ != nullptr ? 0 : -1;
}

int StdFile::Open(const std::string& path, const char* mode) { return Open(path.c_str(), mode); }

size_t StdFile::Read(void* buf, size_t size, size_t count) {
  return file_ != nullptr ? fread(buf, size, count, file_) : 0;
}

size_t StdFile::Write(const void* data, size_t size, size_t count) {
  return file_ != nullptr ? fwrite(data, size, count, file_) : 0;
}

bool StdFile::AtEof() const { return file_ != nullptr && feof(file_) != 0; }

}  // namespace qv
