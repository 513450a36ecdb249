/*
 * Connects the tar codec to C++ streams. Opening a handle stores the stream pointer and the read
 * and write callbacks cast it back, so the stream must outlive its use by the handle and match the
 * table's direction. The server variants first ask the IAbortable in the table's context, then
 * share the plain read and write.
 */
#include "core/transfer/tar_stream_callbacks.h"

#include <string.h>

#include <istream>
#include <ostream>

#include "core/transfer/abortable.h"

namespace qv {

int TarOpen(TAR* t, void* stream) {
  t->stream = stream;
  return 0;
}

int TarClose(TAR* t) {
  t->long_name.reset();
  t->long_link.reset();
  return 0;
}

ssize_t TarRead(TAR* t, void* buf, size_t count) {
  auto* in = static_cast<std::istream*>(t->stream);
  in->read(static_cast<char*>(buf), static_cast<std::streamsize>(count));
  // A partial read is a failure: 300 bytes left for a 512-byte block give -1.
  if (!*in || static_cast<size_t>(in->gcount()) != count) return -1;
  return static_cast<ssize_t>(count);
}

ssize_t TarWrite(TAR* t, const void* buf, size_t count) {
  auto* out = static_cast<std::ostream*>(t->stream);
  out->write(static_cast<const char*>(buf), static_cast<std::streamsize>(count));
  if (!*out) return -1;
  return static_cast<ssize_t>(count);
}

ssize_t TarServerRead(TAR* t, void* buf, size_t count) {
  auto* abortable = static_cast<IAbortable*>(t->callbacks->context);
  // A null context turns the abort check off.
  if (abortable != nullptr && abortable->IsAborted()) return -1;
  return TarRead(t, buf, count);
}

ssize_t TarServerWrite(TAR* t, const void* buf, size_t count) {
  auto* abortable = static_cast<IAbortable*>(t->callbacks->context);
  if (abortable != nullptr && abortable->IsAborted()) return -1;
  return TarWrite(t, buf, count);
}

int TarWriteEntryHeader(TAR* t, const std::string& path, mode_t mode, bool directory,
                        int64_t size) {
  // Refused before the header is touched, so the handle keeps its former contents.
  if (!directory && (size < 0 || size > kTarMaxFileSize)) return -1;
  // The handle serves one entry after another; without the reset an earlier type flag or long name
  // could carry over.
  memset(&t->header, 0, sizeof(t->header));
  t->long_name.reset();
  th_set_mode(t, mode);
  if (directory) t->header.typeflag = kTarTypeDirectory;
  if (!th_set_size(t, directory ? 0 : size)) return -1;
  th_set_path(t, path);
  return th_write(t);
}

TarCallbacks TarClientReadCallbacks() {
  return TarCallbacks{TarOpen, TarClose, TarRead, nullptr, nullptr, nullptr};
}

TarCallbacks TarClientWriteCallbacks() {
  return TarCallbacks{TarOpen, TarClose, nullptr, TarWrite, nullptr, nullptr};
}

TarCallbacks TarServerReadCallbacks(IAbortable* abortable) {
  // The table only borrows abortable, which must outlive every read made through it.
  return TarCallbacks{TarOpen, TarClose, TarServerRead, nullptr, nullptr, abortable};
}

TarCallbacks TarServerWriteCallbacks(IAbortable* abortable) {
  return TarCallbacks{TarOpen, TarClose, nullptr, TarServerWrite, nullptr, abortable};
}

}  // namespace qv
