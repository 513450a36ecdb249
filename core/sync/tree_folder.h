// Whether what stands at a local tree's root is the folder the tree was made on. Nothing there, a
// file there, another file system at its path (a mount point whose disk is not mounted, or
// another disk) or another folder at its path, whatever it holds, is not: nothing in it is taken
// as deleted and no work of the tree writes into it, until the folder is back. Only another
// folder that plainly holds the tree's files (the user moved them there, or restored a copy) is
// taken as the tree's folder: it joins by content (refresh_task.h), and is recorded.
//
// The check costs a stat, a statx, a statfs and a statvfs of the root per scan, sync or push (and
// a look for the file system's UUID where its fsid does not tell it: DiskId); only a scan that
// finds another folder, or none recorded, looks at a sample of the tree's rows in it.
#ifndef QV_CORE_SYNC_TREE_FOLDER_H_
#define QV_CORE_SYNC_TREE_FOLDER_H_

#include <stdint.h>

#include <string>

#include "core/foundation/base/errors.h"
#include "core/store/models/tree_folder_record.h"

struct statfs;

namespace qv {

// The statfs id of the file system at path, as TreeFolderId and TreeMount keep it; 0 when it
// cannot be asked or names none (DiskId says what else then tells the file system).
uint64_t FileSystemIdOf(const std::string& path);
uint64_t FileSystemIdOf(const struct statfs& fs);

// What stands at root ("/" for the system root): ERR_OK with *id for a folder, ERR_DIR_NOENT
// when nothing is there, ERR_NOT_DIR, or ERR_OS_IO with errno set.
[[nodiscard]] err_t ReadTreeFolderId(const std::string& root, TreeFolderId* id);

enum class FolderMatch {
  kSame,             // the folder recorded for the tree
  kUnrecorded,       // none recorded yet
  kOtherFolder,      // another folder on the same file system
  kOtherFileSystem,  // another file system: a disk not mounted, or another one mounted
};

FolderMatch MatchTreeFolder(const std::string& tree_uuid, const TreeFolderId& now);

// Whether the folder at root plainly holds the tree's files: of up to 64 of the tree's live files,
// spread over its table, more than half stand in it as recorded (a file of the recorded size).
// Folders count for nothing: a restore tool makes them first. A tree without live files has
// nothing such a folder could lack: true; a table that cannot be read: false. *looked and *found
// say how many files were looked at and found. With below (a folder of the tree, "/sub"), only
// the rows below that folder are looked at.
bool FolderHoldsTreeFiles(const std::string& tree_uuid, const std::string& root, int* looked,
                          int* found, const std::string& below = std::string());

// Tells the tree statistics whether the tree's folder is there (ERR_OK) or not (ERR_DIR_NOENT,
// ERR_FOLDER_NOT_MOUNTED; why says how), and logs only when that changes: once when the folder
// goes, once when it is back. Back, every pair of the tree is asked to sync, since the syncs and
// pushes met meanwhile were refused.
void ReportTreeFolder(int32_t tree_id, const std::string& tree_uuid, const std::string& root,
                      err_t state, const char* why);

// Why a folder there as recorded cannot be read or written as a whole; each a text of the log.
extern const char kRootUnreadable[];          // this device may not read the root
extern const char kRootUnwritable[];          // nor write it (its mode, its owner)
extern const char kFolderInsideUnreadable[];  // a folder in it this device may not read
extern const char kFolderInsideUnwritable[];  // nor write
extern const char kFileInsideUnreadable[];    // a file in it this device may not read
extern const char kReadOnlyFileSystem[];      // it lies on a file system mounted read-only

// True when the folder at root lies on a file system mounted read-only (one statvfs).
bool OnReadOnlyFileSystem(const std::string& root);
// True when the folder at path lies on a file system, or a mount of one, that is read-only, as a
// write into it meets it (one faccessat; a link is judged itself). A folder inside the tree may be
// a mount of its own: what the root's file system says does not hold for it.
bool OnReadOnlyMount(const std::string& path);

// True when this process is refused the access (R_OK, W_OK) to path by its rights: its
// effective user and capabilities, as every open and write of the core meets them. A read-only
// file system is not a refusal here (OnReadOnlyFileSystem says it), nor is an entry gone. A link
// is judged itself unless follow_link, never what it points to: a walk does not go through it.
bool AccessRefused(const std::string& path, int mode, bool follow_link);

// Tells the tree statistics whether the folder can be read and written (ERR_OK) or not
// (ERR_PERMISSION_DENY, why one of the texts above), and logs only when that changes. When it
// ends, every pair of the tree is asked to sync: what waited to come down does so at once. A root
// on a read-only file system is looked at again by every sync and push (CheckTreeFolder); a folder
// inside it is left to the next scan.
void ReportTreeAccess(int32_t tree_id, const std::string& tree_uuid, const std::string& root,
                      err_t fault, const char* why);

// Asks every pair of the tree to sync.
void AskPairsToSync(int32_t tree_id);
// Asks the pairs of the tree that have files waiting to sync (ITreeManager::SetFilesWaiting)
// once what they wait for may have gone (landing.h): done at the end of every refresh of the
// tree, since what kept them from landing (a mode, a mount, a full disk, a FIFO at a path) may be
// gone without a change a scan records.
void AskWaitingPairsToSync(int32_t tree_id);
// Records the files of the pair that wait (ITreeManager::SetFilesWaiting). What stopped them may
// be the folder (one this device may not write, a read-only mount in it): a wait that begins asks
// for a scan of the local tree now, which judges the folder as it would at its own time. Not so
// when only this device's own changes, not yet scanned, held decisions back (scan_now false):
// that scan comes at its own time, once the syncs asked for have handed over the versions those
// changes are to be made on; run first, it would set the changes against them.
void NoteFilesWaiting(int32_t local_id, int32_t remote_id, int32_t files, int64_t bytes,
                      bool scan_now);
// After a sync or a received push (by names it) wrote into the tree: while the tree is said not
// to be writable whole (27), one of its writes may have been what the fault waited for, so the
// folder is scanned at once and the status ends with its cause, not at the next refresh.
void ScanIfWrittenWhileUnwritable(int32_t tree_id, int32_t written, const char* by);

// For work that writes into the folder without walking it first (a sync, a received push, a
// rescan of reported paths): ERR_OK when the folder at root is the one recorded (a folder back
// is said at once), or none is recorded and the last scan did not find the folder wanting.
// Otherwise ERR_DIR_NOENT, ERR_NOT_DIR (a file there) or ERR_FOLDER_NOT_MOUNTED; another folder on
// the same file system is left to a scan to judge (one is asked for), since it may hold the tree's
// files moved there by the user. A recorded folder found on a read-only file system is said in the
// tree's status at once; one writable again is left to a scan to judge (one is asked for).
[[nodiscard]] err_t CheckTreeFolder(int32_t tree_id, const std::string& tree_uuid,
                                    const std::string& root);

}  // namespace qv

#endif  // QV_CORE_SYNC_TREE_FOLDER_H_
