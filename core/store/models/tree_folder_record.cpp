#include "core/store/models/tree_folder_record.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/sysmacros.h>

#include <utility>
#include <vector>

#include "core/foundation/base/log.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_config.h"
#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

// No other Config name begins so.
std::string RecordName(const std::string& tree_uuid) { return "tree_folder:" + tree_uuid; }

std::string MountsName(const std::string& tree_uuid) { return "tree_mounts:" + tree_uuid; }

Selection ByName(const std::string& name) {
  Selection selection("%s = ?", TableConfig::COLUMN_NAME);
  selection.Put(name);
  return selection;
}

// The two 32-bit words of an fsid, as FileSystemIdOf packs them, the other way round.
uint64_t Swapped(uint64_t id) { return (id << 32) | (id >> 32); }

// Reads "number:" at *at into *value; the last field of a record may end the text instead.
bool ReadNumber(const std::string& text, size_t* at, uint64_t* value, bool last = false) {
  const size_t end = text.find(':', *at);
  if (end == std::string::npos && !last) return false;
  const std::string field =
      text.substr(*at, end == std::string::npos ? std::string::npos : end - *at);
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  *value = strtoull(field.c_str(), nullptr, 10);
  if (errno != 0) return false;
  *at = end == std::string::npos ? text.size() : end + 1;
  return true;
}

// A UUID field up to its ':' (or the text's end when last): hex digits and dashes only.
bool ReadUuid(const std::string& text, size_t* at, std::string* uuid, bool last = false) {
  const size_t end = text.find(':', *at);
  if (end == std::string::npos && !last) return false;
  std::string field = text.substr(*at, end == std::string::npos ? std::string::npos : end - *at);
  if (field.size() > 64 ||
      field.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) {
    return false;
  }
  *uuid = std::move(field);
  *at = end == std::string::npos ? text.size() : end + 1;
  return true;
}

// What a record may keep of a UUID: one that is not of the expected form is not kept at all.
std::string Kept(const std::string& uuid) {
  return uuid.size() <= 64 && uuid.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos
             ? uuid
             : std::string();
}

}  // namespace

bool DiskId::FsidTells() const {
  if (fsid == 0) return false;
  // The device number as the kernel encodes it for an fsid (huge_encode_dev), as st_dev gives it,
  // and in the old 16-bit form, in either word order.
  const uint64_t major_number = major(static_cast<dev_t>(dev));
  const uint64_t minor_number = minor(static_cast<dev_t>(dev));
  const uint64_t encodings[] = {
      (minor_number & 0xff) | (major_number << 8) | ((minor_number & ~uint64_t{0xff}) << 12), dev,
      ((major_number & 0xff) << 8) | (minor_number & 0xff)};
  for (uint64_t encoded : encodings) {
    if (fsid == encoded || fsid == Swapped(encoded)) return false;
  }
  return true;
}

bool DiskId::SameDisk(const DiskId& other) const {
  bool told = false;
  // A disk whose fsid tells it gives that fsid wherever it is mounted: a telling one on either
  // side that the other does not give is another disk.
  if (FsidTells() || other.FsidTells()) {
    if (fsid != other.fsid) return false;
    told = true;
  }
  if (!uuid.empty() && !other.uuid.empty()) {
    if (uuid != other.uuid) return false;
    told = true;
  }
  if (type != 0 && other.type != 0 && type != other.type) return false;
  if (ino != 0 && other.ino != 0 && ino != other.ino) return false;
  if (birth != 0 && other.birth != 0) {
    if (birth != other.birth) return false;
    told = true;
  }
  if (told) return true;
  // Nothing that tells disks apart: the device number, and the size where both sides know it. The
  // number of inodes is not asked: some file systems (xfs) count it from the free space.
  if (dev != other.dev) return false;
  return type == 0 || other.type == 0 || blocks == other.blocks;
}

bool LoadTreeFolderId(const std::string& tree_uuid, TreeFolderId* id) {
  std::string text;
  if (!GetContentResolver()->sQueryString(TableConfig::URI, TableConfig::COLUMN_VALUE, &text,
                                          ByName(RecordName(tree_uuid)))) {
    return false;
  }
  // "dev:fsid:ino[:birth[:type:blocks:uuid]]": records of earlier versions end sooner.
  TreeFolderId read;
  size_t at = 0;
  bool readable = ReadNumber(text, &at, &read.dev) && ReadNumber(text, &at, &read.fsid) &&
                  ReadNumber(text, &at, &read.ino, true);
  if (readable && at < text.size()) readable = ReadNumber(text, &at, &read.birth, true);
  if (readable && at < text.size()) {
    readable = ReadNumber(text, &at, &read.type) && ReadNumber(text, &at, &read.blocks) &&
               ReadUuid(text, &at, &read.uuid, true) && at == text.size();
  }
  if (!readable) {
    QV_LOG_W("Record of the folder of tree %s is not readable (%s): taken as none",
             tree_uuid.c_str(), text.c_str());
    return false;
  }
  *id = read;
  return true;
}

bool SaveTreeFolderId(const std::string& tree_uuid, const TreeFolderId& id) {
  char text[160];
  snprintf(text, sizeof(text),
           "%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":", id.dev,
           id.fsid, id.ino, id.birth, id.type, id.blocks);
  ContentValues values;
  values.Put(TableConfig::COLUMN_NAME, RecordName(tree_uuid));
  values.Put(TableConfig::COLUMN_VALUE, std::string(text) + Kept(id.uuid));
  if (!GetContentResolver()->InsertEx(TableConfig::URI, values, OP_ON_CONFLICT_REPLACE).ok) {
    QV_LOG_E("Record of the folder of tree %s not written", tree_uuid.c_str());
    return false;
  }
  return true;
}

void ForgetTreeFolderId(const std::string& tree_uuid) {
  (void)GetContentResolver()->sDelete(TableConfig::URI, ByName(RecordName(tree_uuid)));
  (void)GetContentResolver()->sDelete(TableConfig::URI, ByName(MountsName(tree_uuid)));
}

// One mount a line: "+dev:fsid:type:blocks:ino:birth:uuid:length:path"; records of earlier
// versions hold "dev:fsid:length:path". The length keeps any byte of a path, a newline too.
bool LoadTreeMounts(const std::string& tree_uuid, std::vector<TreeMount>* mounts) {
  std::string text;
  if (!GetContentResolver()->sQueryString(TableConfig::URI, TableConfig::COLUMN_VALUE, &text,
                                          ByName(MountsName(tree_uuid)))) {
    return false;
  }
  std::vector<TreeMount> read;
  size_t at = 0;
  while (at < text.size()) {
    TreeMount mount;
    uint64_t length = 0;
    bool readable;
    if (text[at] == '+') {
      ++at;
      readable = ReadNumber(text, &at, &mount.dev) && ReadNumber(text, &at, &mount.fsid) &&
                 ReadNumber(text, &at, &mount.type) && ReadNumber(text, &at, &mount.blocks) &&
                 ReadNumber(text, &at, &mount.ino) && ReadNumber(text, &at, &mount.birth) &&
                 ReadUuid(text, &at, &mount.uuid) && ReadNumber(text, &at, &length);
    } else {
      readable = ReadNumber(text, &at, &mount.dev) && ReadNumber(text, &at, &mount.fsid) &&
                 ReadNumber(text, &at, &length);
    }
    if (!readable || length > text.size() - at) {
      QV_LOG_W("Record of the mounts in tree %s is not readable: taken as none", tree_uuid.c_str());
      return false;
    }
    mount.path = text.substr(at, length);
    at += length;
    if (at < text.size() && text[at] == '\n') ++at;
    read.push_back(std::move(mount));
  }
  *mounts = std::move(read);
  return true;
}

bool SaveTreeMounts(const std::string& tree_uuid, const std::vector<TreeMount>& mounts) {
  std::string text;
  for (const TreeMount& mount : mounts) {
    char head[160];
    snprintf(head, sizeof(head),
             "+%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":%" PRIu64 ":", mount.dev,
             mount.fsid, mount.type, mount.blocks, mount.ino, mount.birth);
    text += head;
    text += Kept(mount.uuid) + ":" + std::to_string(mount.path.size()) + ":";
    text += mount.path;
    text += '\n';
  }
  ContentValues values;
  values.Put(TableConfig::COLUMN_NAME, MountsName(tree_uuid));
  values.Put(TableConfig::COLUMN_VALUE, text);
  if (!GetContentResolver()->InsertEx(TableConfig::URI, values, OP_ON_CONFLICT_REPLACE).ok) {
    QV_LOG_E("Record of the mounts in tree %s not written", tree_uuid.c_str());
    return false;
  }
  return true;
}

}  // namespace qv
