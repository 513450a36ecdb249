// The local copy of a remote tree's file table: rows a peer changed, re-mapped into this device's
// version-vector slot layout and upserted in large batches.
#ifndef QV_CORE_STORE_PEERS_REMOTE_META_STORE_H_
#define QV_CORE_STORE_PEERS_REMOTE_META_STORE_H_

#include <string>
#include <vector>

#include "core/foundation/base/errors.h"
#include "kernel.pb.h"

namespace qv {

class Mutex;
class OperationList;
class Uri;
struct FileStat;

// A batch of rows is applied as soon as it holds more than this many steps.
inline constexpr int kRemoteMetaBatchSteps = 5000;

// Stores one page of a peer's rows (meta, in the peer's slot order) in this device's copy of the
// remote tree's File table. Slot 0 of the local layout is the remote tree, then the other Tree
// rows of the sync in row order, then the message's uuids this device did not know, each of
// which first gets a placeholder Tree row (status 3) of the sync.
//
// A row is written only when it is new here or carries a newer usn than the stored one, and each
// row's lookup and write happen under one per-tree lock, so two stores into one remote tree never
// leave an older row behind a newer usn. Rows with an unacceptable path or vector are skipped.
//
// ERR_INVALID_UUID for a malformed remote tree uuid or message uuid, ERR_INVALID_MSG for a
// message layout that repeats a uuid or is too long, ERR_CONTENT when the placeholders cannot all
// be inserted (nothing of the page stored) or when a batch of rows cannot be applied at all; a
// batch that applies only in part is logged and the page goes on (the result stays 0).
//
// Thread contract: any thread (sync workers, the API thread).
[[nodiscard]] err_t StoreRemoteMeta(int sync_id, const char* remote_tree_uuid,
                                    const MsgRemoteMeta& meta);

// The lock of one sync's slot layout. Whoever reads the sync's Tree rows to map a peer's slots
// and appends placeholder rows for the trees it does not know holds it from the read to the
// last insert: two writers meeting unknown trees at once would otherwise both give the next slot
// to different trees. Held only for that span, never while taking another lock but a database's.
Mutex* SyncLayoutLock(int sync_id);

// A sync's slot layout as this device sees it: first_uuid in slot 0, then every other Tree row
// of the sync, whatever its status or device, in row order. Read under SyncLayoutLock when slots
// are about to be appended.
std::vector<std::string> SyncTreeLayout(int sync_id, const std::string& first_uuid);

// Appends a placeholder Tree row (status 3) of the sync for each of uuids, in order, so each
// takes the next slot of the layout. False (logged) when not all of them could be inserted.
// Callers hold SyncLayoutLock from reading the layout to here.
[[nodiscard]] bool InsertPlaceholderTrees(int sync_id, const std::vector<std::string>& uuids);

// Appends the upsert of one row of the File table at uri: an update guarded by the row's id and
// the usn read now when a row with the path exists and is older, an insert (ignored on a path
// conflict) when none exists, nothing when the stored row is as new or newer. Callers that need
// the lookup and the write to stay together hold the tree's lock (StoreRemoteMeta does).
void AddFileStatIntoOpList(const Uri& uri, const FileStat& stat, OperationList* batch);

}  // namespace qv

#endif  // QV_CORE_STORE_PEERS_REMOTE_META_STORE_H_
