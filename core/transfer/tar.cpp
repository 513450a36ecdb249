/*
 * Encodes and decodes tar headers, moving whole blocks through the handle's callbacks. A reader
 * calls th_read for each entry and then asks the th_get and th_is functions about the header now
 * held in the handle; a writer fills that header with the th_set functions and sends it with
 * th_write. Names too long for the header travel in extra records ahead of it and are kept in
 * long_name and long_link. The data of an entry is left to the caller, who must move it before the
 * next header. The remaining functions create folders and convert octal fields.
 */
#include "core/transfer/tar.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <cstddef>
#include <vector>

namespace qv {

// The header is read and written as one raw block, so each field must sit at its exact byte
// offset; a changed member stops the build here.
static_assert(offsetof(TarHeader, mode) == 100);
static_assert(offsetof(TarHeader, size) == 124);
static_assert(offsetof(TarHeader, chksum) == 159);
static_assert(offsetof(TarHeader, typeflag) == 167);
static_assert(offsetof(TarHeader, linkname) == 168);
static_assert(offsetof(TarHeader, magic) == 268);
static_assert(offsetof(TarHeader, version) == 274);
static_assert(offsetof(TarHeader, prefix) == 356);

namespace {

constexpr size_t kMaxDirPath = 1024;

// A field filled to its last byte has no terminating NUL, so the length is bounded by the field's
// size.
std::string FieldText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

bool EndsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

int64_t RawMode(const TAR* t) { return oct_to_int(t->header.mode, sizeof(t->header.mode)); }

// Reads one header block, skipping a single zero block; see th_read for the results.
int ReadHeaderBlock(TAR* t) {
  // A block counts as zero when its name is empty. Two in a row end the archive, and so does a
  // read of 0 bytes, which lets an archive without end blocks finish normally; with TAR_IGNORE_EOT
  // only the read of 0 bytes ends it. A partial block is an error.
  int zero_blocks = 0;
  for (;;) {
    ssize_t n = t->callbacks->read(t, &t->header, kTarBlockSize);
    if (n == 0) return 1;
    if (n != kTarBlockSize) {
      errno = EINVAL;
      return -1;
    }
    if (t->header.name[0] != '\0') break;
    if (t->options & TAR_IGNORE_EOT) continue;
    if (++zero_blocks >= 2) return 1;
  }
  if ((t->options & TAR_CHECK_MAGIC) && strncmp(t->header.magic, "ustar", 5) != 0) {
    errno = EINVAL;
    return -1;
  }
  if ((t->options & TAR_CHECK_VERSION) && strncmp(t->header.version, "00", 2) != 0) {
    errno = EINVAL;
    return -1;
  }
  if (!(t->options & TAR_IGNORE_CRC) &&
      oct_to_int(t->header.chksum, sizeof(t->header.chksum)) != th_crc_calc(t)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// Reads the data of a long-name or long-link record.
int ReadLongRecord(TAR* t, std::optional<std::string>* out) {
  int64_t size = th_get_size(t);
  // The size comes from the archive, so it is bounded before memory is reserved for it.
  if (size < 0 || size > kTarMaxLongName) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Data fills whole blocks: with 512-byte blocks, a 600-byte name gives (600 + 511) / 512 = 2
  // blocks, and the resize below cuts the 424 bytes of padding.
  int64_t blocks = (size + kTarBlockSize - 1) / kTarBlockSize;
  std::string data(static_cast<size_t>(blocks * kTarBlockSize), '\0');
  for (int64_t i = 0; i < blocks; ++i) {
    if (t->callbacks->read(t, &data[i * kTarBlockSize], kTarBlockSize) != kTarBlockSize) {
      errno = EINVAL;
      return -1;
    }
  }
  data.resize(static_cast<size_t>(size));
  *out = std::move(data);
  return 0;
}

// Borrows the entry's own header for the record, changing only type and size, then puts both back
// on success and failure alike so that th_write can send the real header next. The text follows in
// whole blocks, the last one padded with zeros.
int WriteLongRecord(TAR* t, char type, const std::string& text) {
  char saved_type = t->header.typeflag;
  char saved_size[sizeof(t->header.size)];
  memcpy(saved_size, t->header.size, sizeof(saved_size));
  t->header.typeflag = type;
  int rc = 0;
  if (!int_to_oct_nonull(static_cast<int64_t>(text.size()), t->header.size,
                         sizeof(t->header.size))) {
    errno = EINVAL;
    rc = -1;
  }
  if (rc == 0) {
    th_finish(t);
    if (t->callbacks->write(t, &t->header, kTarBlockSize) != kTarBlockSize) rc = -1;
  }
  size_t done = 0;
  while (rc == 0 && done < text.size()) {
    size_t left = text.size() - done;
    ssize_t n;
    if (left > static_cast<size_t>(kTarBlockSize)) {
      n = t->callbacks->write(t, text.data() + done, kTarBlockSize);
    } else {
      char block[kTarBlockSize] = {};
      memcpy(block, text.data() + done, left);
      n = t->callbacks->write(t, block, kTarBlockSize);
    }
    if (n != kTarBlockSize) rc = -1;
    done += kTarBlockSize;
  }
  if (rc != 0) errno = EINVAL;
  t->header.typeflag = saved_type;
  memcpy(t->header.size, saved_size, sizeof(saved_size));
  return rc;
}

}  // namespace

int tar_open_raw(TAR** t, const TarCallbacks* callbacks, int options, int open_flags,
                 void* stream) {
  if ((open_flags & O_ACCMODE) == O_RDWR) {
    errno = EINVAL;
    return -1;
  }
  TAR* handle = new TAR;
  handle->callbacks = callbacks;
  handle->options = options;
  handle->open_flags = open_flags;
  // The caller's pointer is set only after the open callback succeeds. The handle keeps the
  // callbacks pointer, so the table must outlive it.
  if (callbacks->open(handle, stream) != 0) {
    delete handle;
    return -1;
  }
  *t = handle;
  return 0;
}

// The handle is freed even when the close callback fails, so it must not be used after either
// result.
int tar_close_raw(TAR* t) {
  int rc = t->callbacks->close != nullptr ? t->callbacks->close(t) : 0;
  delete t;
  return rc;
}

// Returns 0 for an entry, 1 at the end of the archive and -1 on error. Long records may come in
// either order before the real header; if one kind is repeated, the last wins. Clearing both first
// keeps a long name from passing to the next entry.
int th_read(TAR* t) {
  t->long_name.reset();
  t->long_link.reset();
  memset(&t->header, 0, sizeof(t->header));
  int rc = ReadHeaderBlock(t);
  while (rc == 0 &&
         (t->header.typeflag == kTarTypeLongLink || t->header.typeflag == kTarTypeLongName)) {
    auto* target = t->header.typeflag == kTarTypeLongLink ? &t->long_link : &t->long_name;
    if (ReadLongRecord(t, target) != 0) return -1;
    rc = ReadHeaderBlock(t);
  }
  return rc;
}

int th_write(TAR* t) {
  if (t->long_link && (t->options & TAR_GNU) &&
      WriteLongRecord(t, kTarTypeLongLink, *t->long_link) != 0) {
    return -1;
  }
  if (t->long_name && (t->options & TAR_GNU) &&
      WriteLongRecord(t, kTarTypeLongName, *t->long_name) != 0) {
    return -1;
  }
  th_finish(t);
  if (t->callbacks->write(t, &t->header, kTarBlockSize) != kTarBlockSize) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// Only the permission and special bits reach the field; the file type is carried by typeflag, from
// which th_get_mode restores it.
void th_set_mode(TAR* t, mode_t mode) {
  if (S_ISSOCK(mode)) mode = (mode & ~S_IFMT) | S_IFIFO;
  char buf[16];
  snprintf(buf, sizeof(buf), "%0*lo", static_cast<int>(sizeof(t->header.mode) - 1),
           static_cast<unsigned long>(mode & 07777));
  memcpy(t->header.mode, buf, sizeof(t->header.mode));
}

void th_set_path(TAR* t, const std::string& path) {
  t->long_name.reset();
  // Whether the entry is a folder is judged from the header as it stands, so type and mode must be
  // set before the path for the closing "/" to be added.
  bool directory = t->header.typeflag == kTarTypeDirectory || S_ISDIR(RawMode(t)) ||
                   (t->header.typeflag == kTarTypeRegular &&
                    EndsWithSlash(FieldText(t->header.name, sizeof(t->header.name))));
  std::string suffix = (!EndsWithSlash(path) && directory) ? "/" : "";
  constexpr size_t kName = sizeof(t->header.name);
  if (path.size() > kName && (t->options & TAR_GNU)) {
    t->long_name = path;
    memcpy(t->header.name, path.data(), kName);
    return;
  }
  if (path.size() <= kName) {
    std::string text = (path + suffix).substr(0, kName);
    memset(t->header.name, 0, kName);
    memcpy(t->header.name, text.data(), text.size());
    return;
  }
  // Without long-name records: split at the first "/" that leaves at most 100 bytes after it.
  size_t split = std::string::npos;
  // For a 120-byte path with "/" at 10 and 40, the first leaves 109 bytes, too many, and the
  // second leaves 79, so the split is at 40.
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/' && path.size() - i - 1 <= kName) {
      split = i;
      break;
    }
  }
  if (split == std::string::npos || split + 1 > sizeof(t->header.prefix)) {
    printf("!!! '/' not found in \"%s\"\n", path.c_str());
    return;
  }
  std::string name = (path.substr(split + 1) + suffix).substr(0, kName);
  memset(t->header.name, 0, kName);
  memcpy(t->header.name, name.data(), name.size());
  memset(t->header.prefix, 0, sizeof(t->header.prefix));
  memcpy(t->header.prefix, path.data(), split + 1);
}

bool th_set_size(TAR* t, int64_t size) {
  return int_to_oct_nonull(size, t->header.size, sizeof(t->header.size));
}

std::string th_get_pathname(const TAR* t) {
  // The long name comes first because the header then holds only the beginning of the path.
  if (t->long_name) return *t->long_name;
  std::string name = FieldText(t->header.name, sizeof(t->header.name));
  if (t->header.prefix[0] != '\0') {
    return FieldText(t->header.prefix, sizeof(t->header.prefix)) + "/" + name;
  }
  return name;
}

mode_t th_get_mode(const TAR* t) {
  mode_t mode = static_cast<mode_t>(RawMode(t));
  // Type bits already in the mode field win over typeflag. Without them, type '5' with mode 0755
  // gives 040755; an unlisted type counts as a regular file.
  if ((mode & S_IFMT) != 0) return mode;
  switch (t->header.typeflag) {
    case '5':
      return mode | S_IFDIR;
    case '2':
      return mode | S_IFLNK;
    case '3':
      return mode | S_IFCHR;
    case '4':
      return mode | S_IFBLK;
    case '6':
      return mode | S_IFIFO;
    case '\0':
      if (EndsWithSlash(th_get_pathname(t))) return mode | S_IFDIR;
      return mode | S_IFREG;
    default:
      return mode | S_IFREG;
  }
}

int64_t th_get_size(const TAR* t) { return oct_to_int(t->header.size, sizeof(t->header.size)); }

bool th_is_directory(const TAR* t) {
  char type = t->header.typeflag;
  return type == kTarTypeDirectory || S_ISDIR(RawMode(t)) ||
         (type == kTarTypeRegular && EndsWithSlash(th_get_pathname(t)));
}

bool th_is_regular(const TAR* t) {
  if (th_is_directory(t)) return false;
  char type = t->header.typeflag;
  // Type '1' is a hard link, which is not taken for a regular file even when its mode says so.
  return type == '\0' || type == '0' || type == '7' || (S_ISREG(RawMode(t)) && type != '1');
}

// Returns 0 when the folder was made, 1 when it already existed and -1 on failure. The umask
// applies to a new folder only; an existing one gets the exact mode through chmod.
int tar_extract_dir(TAR* t, const std::string& path) {
  if (!th_is_directory(t)) {
    errno = EINVAL;
    return -1;
  }
  char parent[kMaxDirPath + 1];
  if (tar_dirname(path.c_str(), parent, sizeof(parent)) == nullptr) return -1;
  if (mkdirhier(parent) < 0) return -1;
  // A mode from a peer never carries setuid, setgid or sticky bits.
  mode_t mode = th_get_mode(t) & 0777;
  if (mkdir(path.c_str(), mode) == 0) return 0;
  if (errno != EEXIST) return -1;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  if (chmod(path.c_str(), mode) != 0) return -1;
  return 1;
}

// Creates each missing folder from the front, skipping empty components: "/a//b/" makes "/a", then
// "/a/b". Returns 0 if at least one was made and 1 if none was needed; folders made before a
// failure stay.
int mkdirhier(const std::string& path) {
  if (path.size() > kMaxDirPath) {
    errno = ENAMETOOLONG;
    return -1;
  }
  bool created = false;
  std::string prefix;
  size_t pos = 0;
  if (!path.empty() && path[0] == '/') {
    prefix = "/";
    pos = 1;
  }
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    if (next > pos) {
      if (!prefix.empty() && prefix.back() != '/') prefix += '/';
      prefix.append(path, pos, next - pos);
      if (mkdir(prefix.c_str(), 0777) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        return -1;
      }
    }
    pos = next + 1;
  }
  return created ? 0 : 1;
}

// The buffer must be two bytes larger than the path, so the 1025 bytes in tar_extract_dir serve
// paths up to 1023. "/a/b/" gives "/a", "a//b" gives "a", "/a" gives "/", and "file" or an empty
// path gives ".".
char* tar_dirname(const char* path, char* buf, size_t size) {
  size_t len = strlen(path);
  if (len > kMaxDirPath || size < len + 2) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  while (len > 1 && path[len - 1] == '/') --len;
  size_t slash = len;
  while (slash > 0 && path[slash - 1] != '/') --slash;
  if (slash == 0) {
    snprintf(buf, size, ".");
    return buf;
  }
  size_t end = slash - 1;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) {
    snprintf(buf, size, "/");
    return buf;
  }
  memcpy(buf, path, end);
  buf[end] = '\0';
  return buf;
}

// Must be the last step before the block is written: the checksum covers magic and version, and
// any later change to the header would make it wrong.
void th_finish(TAR* t) {
  if (t->options & TAR_GNU) {
    memcpy(t->header.magic, "ustar ", 6);
    t->header.version[0] = ' ';
    t->header.version[1] = '\0';
  } else {
    memcpy(t->header.magic, "ustar", 6);
    memcpy(t->header.version, "00", 2);
  }
  char buf[16];
  snprintf(buf, sizeof(buf), "%06lo", static_cast<unsigned long>(th_crc_calc(t)));
  memcpy(t->header.chksum, buf, 6);
  t->header.chksum[6] = '\0';
  t->header.chksum[7] = ' ';
}

// The checksum field counts as eight spaces whatever it holds, so writer and reader get the same
// sum; a header of zeros gives 8 * 32 = 256. Bytes are added unsigned.
int th_crc_calc(const TAR* t) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&t->header);
  int sum = 0;
  for (size_t i = 0; i < sizeof(TarHeader); ++i) {
    bool in_chksum = i >= offsetof(TarHeader, chksum) &&
                     i < offsetof(TarHeader, chksum) + sizeof(t->header.chksum);
    sum += in_chksum ? ' ' : bytes[i];
  }
  return sum;
}

// Stops at the first character that is not an octal digit and reports no error: " 644 " gives 420,
// and a blank field gives 0.
int64_t oct_to_int(const char* field, size_t size) {
  size_t i = 0;
  while (i < size && (field[i] == ' ' || field[i] == '\t')) ++i;
  int64_t value = 0;
  // A 64-bit value holds 21 octal digits; header fields are far shorter.
  for (int digits = 0; i < size && field[i] >= '0' && field[i] <= '7' && digits < 21;
       ++i, ++digits) {
    value = value * 8 + (field[i] - '0');
  }
  return value;
}

bool int_to_oct_nonull(int64_t value, char* field, size_t size) {
  if (size < 2 || value < 0) return false;
  int digits = static_cast<int>(size - 1);
  // A 4-byte field has 3 digits, so 511 is stored as "777" and 512 is refused with the field
  // untouched. From 21 digits on every non-negative value fits, and the shift is skipped because
  // it would overflow.
  if (digits < 21 && value >= (int64_t{1} << (3 * digits))) return false;
  char buf[32];
  snprintf(buf, sizeof(buf), "%0*llo", digits, static_cast<unsigned long long>(value));
  memcpy(field, buf, size - 1);
  field[size - 1] = '\0';
  return true;
}

}  // namespace qv
