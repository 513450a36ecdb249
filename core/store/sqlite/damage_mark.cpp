#include "core/store/sqlite/damage_mark.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "core/foundation/base/log.h"

namespace qv {
namespace {

constexpr const char* kSuffix = "-damaged";
constexpr const char* kHeader = "quorvel damaged database 1";

std::string MarkPath(const std::string& path) { return path + kSuffix; }

// What tells this file from another put at its path: the inode, and the size and time of its
// last change, which a copy put in its place (even over it, keeping the inode) changes.
bool Identity(const std::string& path, std::string* identity) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  std::ostringstream out;
  out << st.st_dev << ' ' << st.st_ino << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << ' '
      << st.st_mtim.tv_nsec;
  *identity = out.str();
  return true;
}

// The mark's identity line and finding; false when there is no readable mark.
bool ReadMark(const std::string& path, std::string* identity, std::string* finding) {
  // Opened without waiting: a FIFO put at the mark's path would hold the start until something
  // writes into it. Only a regular file is a mark.
  int fd;
  do {
    fd = open(MarkPath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  std::string text;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char chunk[4096];
    ssize_t got;
    // A mark is three short lines: anything far longer is no mark of ours.
    while (text.size() < 65536 &&
           ((got = read(fd, chunk, sizeof(chunk))) > 0 || (got < 0 && errno == EINTR))) {
      if (got > 0) text.append(chunk, static_cast<size_t>(got));
    }
  }
  close(fd);
  std::istringstream in(text);
  std::string header;
  if (!in || !std::getline(in, header) || header != kHeader) return false;
  if (!std::getline(in, *identity)) return false;
  std::getline(in, *finding);
  return true;
}

}  // namespace

void WriteDamageMark(const std::string& path, const std::string& finding) {
  std::string identity, old_identity, kept = finding;
  if (!Identity(path, &identity)) return;  // gone: nothing left to refuse
  (void)ReadMark(path, &old_identity, &kept);
  if (kept.empty()) kept = finding;
  std::replace(kept.begin(), kept.end(), '\n', ' ');
  const std::string text = std::string(kHeader) + "\n" + identity + "\n" + kept + "\n";
  // Written whole under another name and renamed, so a crash never leaves half a mark.
  const std::string mark = MarkPath(path);
  const std::string temporary = mark + ".new";
  // Without waiting: a FIFO at that path fails the write instead of holding it; nor through a
  // link, which would have the write truncate whatever file it names.
  int fd = open(temporary.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fsync(fd) == 0;
  if (fd >= 0) close(fd);
  ok = ok && rename(temporary.c_str(), mark.c_str()) == 0;
  if (!ok) {
    QV_LOG_E("Keep the mark of damaged database %s fail : %s", path.c_str(), strerror(errno));
    unlink(temporary.c_str());
  }
}

DamageMark ReadDamageMark(const std::string& path, std::string* finding) {
  std::string marked, now;
  if (!ReadMark(path, &marked, finding)) {
    if (access(MarkPath(path).c_str(), F_OK) != 0) return DAMAGE_MARK_NONE;
    QV_LOG_W(
        "The mark of damaged database %s cannot be read: it is dropped and the file checked in "
        "full",
        path.c_str());
    RemoveDamageMark(path);
    return DAMAGE_MARK_UNREADABLE;
  }
  if (Identity(path, &now) && now == marked) return DAMAGE_MARK_HELD;
  QV_LOG_W(
      "Database %s was found damaged before (%s), and another file is in its place: its mark is "
      "dropped and the file checked in full",
      path.c_str(), finding->c_str());
  RemoveDamageMark(path);
  return DAMAGE_MARK_STALE;
}

void RemoveDamageMark(const std::string& path) {
  if (unlink(MarkPath(path).c_str()) != 0 && errno != ENOENT) {
    QV_LOG_E("Remove the mark of database %s fail : %s", path.c_str(), strerror(errno));
  }
}

std::vector<std::string> MarkedDamaged(const std::string& folder) {
  std::vector<std::string> damaged;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return damaged;
  const size_t suffix = strlen(kSuffix);
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kSuffix) != 0) {
      continue;
    }
    std::string path = folder + "/" + name.substr(0, name.size() - suffix);
    std::string identity, now, finding;
    if (ReadMark(path, &identity, &finding) && Identity(path, &now) && now == identity) {
      damaged.push_back(path);
    }
  }
  closedir(dir);
  std::sort(damaged.begin(), damaged.end());
  return damaged;
}

}  // namespace qv
