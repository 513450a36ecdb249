// The tar-style stream codec of file transfers.
//
// The stream resembles ustar with GNU long-name records but is not interchangeable with it:
// every field after the size sits 11 bytes later, file data is not padded to whole blocks, and a
// stream has no end-of-archive blocks. This codec is its only reader and writer.
//
// Thread contract: one handle belongs to one connection thread; nothing here keeps shared state.
#ifndef QV_CORE_TRANSFER_TAR_H_
#define QV_CORE_TRANSFER_TAR_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace qv {

inline constexpr int kTarBlockSize = 512;

// Option bits of a handle. Every user in this system passes TAR_GNU alone.
enum {
  TAR_GNU = 1,             // long-name records on write, magic "ustar" plus a space
  TAR_IGNORE_EOT = 8,      // do not end at two zero blocks
  TAR_CHECK_MAGIC = 16,    // refuse a header whose magic is not "ustar"
  TAR_CHECK_VERSION = 32,  // refuse a header whose version is not "00"
  TAR_IGNORE_CRC = 64,     // do not compare the checksum
};

// Type flags written or recognised.
inline constexpr char kTarTypeRegular = '\0';
inline constexpr char kTarTypeDirectory = '5';
inline constexpr char kTarTypeLongName = 'L';
inline constexpr char kTarTypeLongLink = 'K';

// A long-name or long-link record longer than this is refused: an honest path never exceeds
// 4096 bytes, and the record's size field comes from the peer.
inline constexpr int64_t kTarMaxLongName = 4096;

// One 512-byte header block, field by field.
struct TarHeader {
  char name[100];
  char mode[8];
  char reserved1[16];
  char size[12];
  char reserved2[23];
  char chksum[8];
  char typeflag;
  char linkname[100];
  char magic[6];
  char version[2];
  char reserved3[80];
  char prefix[155];
  char reserved4[1];
};
static_assert(sizeof(TarHeader) == kTarBlockSize, "a header is one block");

struct TAR;

// The callbacks that bind a handle to a stream; copied by the user for each handle. Absent
// entries stay null in a table that never uses them.
struct TarCallbacks {
  int (*open)(TAR* t, void* stream);
  int (*close)(TAR* t);
  ssize_t (*read)(TAR* t, void* buf, size_t count);
  ssize_t (*write)(TAR* t, const void* buf, size_t count);
  void* unused;
  // The connection's IAbortable for server-side callbacks, null otherwise. Borrowed.
  void* context;
};

// The codec handle. Built by tar_open_raw, freed by tar_close_raw.
struct TAR {
  const TarCallbacks* callbacks = nullptr;  // borrowed; outlives the handle
  std::string path_name;                    // unused, empty
  void* stream = nullptr;                   // the opaque stream the open callback stores
  int open_flags = 0;
  int options = 0;
  TarHeader header{};
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
};

// Builds a handle and calls the open callback with it; -1 (handle freed) when that fails or when
// the open flags ask for read-write access (errno EINVAL).
int tar_open_raw(TAR** t, const TarCallbacks* callbacks, int options, int open_flags, void* stream);
// The close callback's result; frees the handle.
int tar_close_raw(TAR* t);

// 0: the next entry's header is in the handle (long-name and long-link records consumed);
// 1: two consecutive zero blocks, or the stream ended before a header;
// -1: a short or failed read, a checksum mismatch, an over-long long-name record.
int th_read(TAR* t);
// Writes the long-link record, the long-name record and the header; 0 or -1 (errno EINVAL).
int th_write(TAR* t);

void th_set_mode(TAR* t, mode_t mode);
void th_set_path(TAR* t, const std::string& path);
// Writes the size field; false (field untouched) when the size cannot be described.
bool th_set_size(TAR* t, int64_t size);
// The entry path: the long name when one was read, else prefix and name, else the name.
std::string th_get_pathname(const TAR* t);
// The mode field, with a file type added when the field has none.
mode_t th_get_mode(const TAR* t);
int64_t th_get_size(const TAR* t);
// Classification of a received entry. A trailing "/" marks a directory only when the whole
// entry path (the long name when one was read) ends in it.
bool th_is_directory(const TAR* t);
bool th_is_regular(const TAR* t);

// Creates the directory of a directory entry at path (its parents first) with the header's
// mode; 0 created, 1 existed (its permissions set), -1 failure or not a directory entry.
int tar_extract_dir(TAR* t, const std::string& path);
// Creates every "/"-separated prefix of path with permissions 0777: 0 when it created
// something, 1 when everything existed, -1 on failure (ENAMETOOLONG past 1024 bytes).
int mkdirhier(const std::string& path);
// The classic dirname into a caller-owned buffer of at least 1025 bytes; null (ENAMETOOLONG)
// for a path longer than 1024 bytes.
char* tar_dirname(const char* path, char* buf, size_t size);

// Building blocks.
void th_finish(TAR* t);
int th_crc_calc(const TAR* t);
// The leading octal number of a field of the given size, leading blanks skipped; 0 without
// digits.
int64_t oct_to_int(const char* field, size_t size);
// size-1 zero-padded octal digits and a zero byte; false (field untouched) when the value
// needs more digits or is negative.
bool int_to_oct_nonull(int64_t value, char* field, size_t size);

}  // namespace qv

#endif  // QV_CORE_TRANSFER_TAR_H_
