// The outer workers' handlers that read a tree's file table for a peer: a page of rows changed
// since an update sequence number (Find), the row of one path (FindFile), and which rows of a
// coming push the receiving tree wants (FilterPushSyncMeta).
//
// Thread contract: each object belongs to one outer worker and runs on its thread.
#ifndef QV_CORE_SERVICE_OUTER_FILE_HANDLERS_H_
#define QV_CORE_SERVICE_OUTER_FILE_HANDLERS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "core/foundation/messaging/message_handler.h"
#include "kernel.pb.h"

namespace qv {

// The most rows one Find page carries, and what a limit outside 0 .. kFindPageMax reads as.
inline constexpr int32_t kFindPageMax = 10000;

class FindHandler : public TypedMessageHandler<MsgFindRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

class FindFileHandler : public TypedMessageHandler<MsgFindFileRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

class FilterPushSyncMetaHandler : public TypedMessageHandler<MsgFilterPushSyncMetaRequest> {
 public:
  [[nodiscard]] err_t HandleMessage(const ZmqSocket& socket, const MsgHead& head,
                                    void* context) override;
};

// The rows of one Find page, read the way FindHandler reads them: rows of the tree's file table
// with usn above since in usn order, kept when the tree's selective-sync list wants their path,
// until limit rows are kept or the table ends. Rows are read in chunks and each chunk's cursor is
// released before its rows are filtered; tree_id -1 keeps every row. uuid_count bounds each row's
// counters. Exposed for the benchmark.
void ReadFindPage(const std::string& tree_uuid, int32_t tree_id, int64_t since, int32_t limit,
                  int uuid_count, MsgRemoteMeta* meta);

}  // namespace qv

#endif  // QV_CORE_SERVICE_OUTER_FILE_HANDLERS_H_
