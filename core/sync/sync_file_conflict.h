// The classes that keep both contents when two trees changed one path concurrently: one content
// keeps the path, the other is stored beside it under the first free name "%s.conflict.%d"
// (GenConflictFilePath) as a new or changed row that the other trees then receive. Also the
// metadata merge of two equal contents (0x25).
//
// Two-part objects (0x65, 0x27, 0x6d) do their row and disk work through a local part and a
// remote part, each a SyncFile; Handle appends the local part's operation first. The whole
// forwards the destination row, the source row, the root and the Uri to both parts (not the temp
// file path: the parts take theirs from Handle's tmp_root).
//
// Conflict copies never overwrite: a conflict name taken by the time the batch runs skips that
// part ("File(%s) expected to be noent but not."). A part that would leave only one content
// behind when its partner cannot do its half waits with it instead:
// - 0x65, local part moves away: the download is moved over the path only when the local file
//   was moved to its conflict name in the same batch, and the local file is moved only while the
//   download is there to take its place;
// - 0x65 and 0x6d, local part stays: the path's vector is merged (making the local content the
//   newer one, which a later sync pushes over the peer's) only while the download can still be
//   stored under its conflict name.
#ifndef QV_CORE_SYNC_SYNC_FILE_CONFLICT_H_
#define QV_CORE_SYNC_SYNC_FILE_CONFLICT_H_

#include <string>

#include "core/sync/sync_file.h"
#include "core/sync/sync_file_classes.h"

namespace qv {

// 0x25: both sides changed a file to equal contents. Guarded update of the path row with the
// later mtime, the bitwise OR of the two rows' modes and the merged vector; on disk the later
// mtime and the joined mode (masked to 0777).
class SyncFileFnFnConflictMeta : public SyncFile {
 public:
  using SyncFile::SyncFile;
  void Handle(OperationList* list, const char* tmp_root) override;

 protected:
  bool DiskStep(RootedDir* root) override;
};

// The local file moves to a conflict name; its row (the destination row's columns) is written
// there: an existing row at that name is updated with its local counter + 1 (saturating),
// otherwise a new row with local counter 1 is inserted.
class SyncFileFnFnConflictDataMvLocalOnLocal : public SyncFile {
 public:
  using SyncFile::SyncFile;
  void Handle(OperationList* list, const char* tmp_root) override;

  // Tree-relative conflict name, chosen by Handle.
  const std::string& conflict_path() const { return conflict_path_; }
  // True once the local file has been moved in the current batch.
  bool moved() const { return moved_; }
  // The part that will move content into the freed path; the local file moves only while that
  // content exists. Null: no such check (0x27).
  void set_replacement(const SyncFile* replacement) { replacement_ = replacement; }

 protected:
  bool DiskStep(RootedDir* root) override;

 private:
  std::string conflict_path_;
  bool moved_ = false;
  const SyncFile* replacement_ = nullptr;
};

// The download replaces the path (update with the source's columns and the merged vector), only
// after the local part moved the local file away.
class SyncFileFnFnConflictDataMvLocalOnRemote : public SyncFileUpdate {
 public:
  using SyncFileUpdate::SyncFileUpdate;
  void set_local_part(const SyncFileFnFnConflictDataMvLocalOnLocal* part) { local_part_ = part; }

 protected:
  bool DiskStep(RootedDir* root) override;

 private:
  const SyncFileFnFnConflictDataMvLocalOnLocal* local_part_ = nullptr;
};

// The download is stored under the conflict name of the path; its row (the source row's
// columns) is written there like the local part above writes the local one.
class SyncFileFnFnConflictDataMvRemoteOnRemote : public SyncFile {
 public:
  using SyncFile::SyncFile;
  void Handle(OperationList* list, const char* tmp_root) override;

  const std::string& conflict_path() const { return conflict_path_; }
  // True when the conflict name is still free and the download is there; logs why not.
  bool CanStore(RootedDir* root) const;

 protected:
  bool DiskStep(RootedDir* root) override;

 private:
  std::string conflict_path_;
};

// Clock merge of the path row (the local content stays), only while the remote part can still
// store the download.
class SyncFileFnFnConflictDataMvRemoteOnLocal : public SyncFileUpdateVclock {
 public:
  using SyncFileUpdateVclock::SyncFileUpdateVclock;
  void set_remote_part(const SyncFileFnFnConflictDataMvRemoteOnRemote* part) {
    remote_part_ = part;
  }

 protected:
  bool DiskStep(RootedDir* root) override;

 private:
  const SyncFileFnFnConflictDataMvRemoteOnRemote* remote_part_ = nullptr;
};

// 0x27, local part: the local file moves to a conflict name as above.
class SyncFileFnDnConflictOnLocal : public SyncFileFnFnConflictDataMvLocalOnLocal {
 public:
  using SyncFileFnFnConflictDataMvLocalOnLocal::SyncFileFnFnConflictDataMvLocalOnLocal;
};

// 0x27, remote part: the directory is created at the path (update, as 0x13).
class SyncFileFnDnConflictOnRemote : public SyncFileFrDnUpdate {
 public:
  using SyncFileFrDnUpdate::SyncFileFrDnUpdate;
};

// 0x6d, local part: the same guarded clock merge as 0x65's; the local directory stays.
using SyncFileDnFnConflictOnLocal = SyncFileFnFnConflictDataMvRemoteOnLocal;

// 0x6d, remote part: the download is stored under the conflict name of the directory's path.
class SyncFileDnFnConflictOnRemote : public SyncFileFnFnConflictDataMvRemoteOnRemote {
 public:
  using SyncFileFnFnConflictDataMvRemoteOnRemote::SyncFileFnFnConflictDataMvRemoteOnRemote;
};

// The shape of the two-part objects: both parts embedded, destroyed with the whole.
template <typename LocalPart, typename RemotePart>
class SyncFileTwoPart : public SyncFile {
 public:
  explicit SyncFileTwoPart(int mask) : SyncFile(mask), local_(mask), remote_(mask) {}

  // The local part's operation, then the remote part's, with the same arguments.
  void Handle(OperationList* list, const char* tmp_root) override {
    local_.Handle(list, tmp_root);
    remote_.Handle(list, tmp_root);
  }
  void set_local_file_stat(const FileStat* stat) override {
    SyncFile::set_local_file_stat(stat);
    local_.set_local_file_stat(stat);
    remote_.set_local_file_stat(stat);
  }
  void set_remote_file_stat(const FileStat* stat) override {
    SyncFile::set_remote_file_stat(stat);
    local_.set_remote_file_stat(stat);
    remote_.set_remote_file_stat(stat);
  }
  void set_local_tree_root(const std::string& root) override {
    SyncFile::set_local_tree_root(root);
    local_.set_local_tree_root(root);
    remote_.set_local_tree_root(root);
  }
  void set_uri(const Uri* uri) override {
    SyncFile::set_uri(uri);
    local_.set_uri(uri);
    remote_.set_uri(uri);
  }

  LocalPart& local_part() { return local_; }
  RemotePart& remote_part() { return remote_; }

 protected:
  LocalPart local_;
  RemotePart remote_;
};

// 0x65 when the local tree has the lesser uuid: the local content moves to the conflict name,
// the download takes the path.
class SyncFileFnFnConflictDataMvLocal
    : public SyncFileTwoPart<SyncFileFnFnConflictDataMvLocalOnLocal,
                             SyncFileFnFnConflictDataMvLocalOnRemote> {
 public:
  explicit SyncFileFnFnConflictDataMvLocal(int mask);
};

// 0x65 otherwise: the local content keeps the path (with the merged vector), the download is
// stored under the conflict name.
class SyncFileFnFnConflictDataMvRemote
    : public SyncFileTwoPart<SyncFileFnFnConflictDataMvRemoteOnLocal,
                             SyncFileFnFnConflictDataMvRemoteOnRemote> {
 public:
  explicit SyncFileFnFnConflictDataMvRemote(int mask);
};

// 0x27: a local file against a remote directory: the file moves to the conflict name, the
// directory takes the path.
class SyncFileFnDnConflict
    : public SyncFileTwoPart<SyncFileFnDnConflictOnLocal, SyncFileFnDnConflictOnRemote> {
 public:
  using SyncFileTwoPart::SyncFileTwoPart;
};

// 0x6d: a local directory against a remote file: the directory stays, the download is stored
// under the conflict name of its path.
class SyncFileDnFnConflict
    : public SyncFileTwoPart<SyncFileDnFnConflictOnLocal, SyncFileDnFnConflictOnRemote> {
 public:
  explicit SyncFileDnFnConflict(int mask);
};

}  // namespace qv

#endif  // QV_CORE_SYNC_SYNC_FILE_CONFLICT_H_
