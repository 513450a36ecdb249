// The API's records as JSON objects, one member per field under the field's own name, in the
// record's field order.
#ifndef QV_TOOLS_QVNODE_RECORD_JSON_H_
#define QV_TOOLS_QVNODE_RECORD_JSON_H_

#include "core/store/models/api_records.h"
#include "tools/qvnode/node_json.h"

namespace qv::node {

void WriteRecord(const DeviceInfo& r, JsonWriter* w);
void WriteRecord(const TreeInfo& r, JsonWriter* w);
void WriteRecord(const ShareSyncInfo& r, JsonWriter* w);
void WriteRecord(const SyncInfo& r, JsonWriter* w);
void WriteRecord(const BackupInfo& r, JsonWriter* w);
void WriteRecord(const TreeStatus& r, JsonWriter* w);
void WriteRecord(const TreePairStatus& r, JsonWriter* w);
void WriteRecord(const DownloadStatus& r, JsonWriter* w);
void WriteRecord(const FileMeta& r, JsonWriter* w);
void WriteRecord(const QuerySyncInfoResult& r, JsonWriter* w);
void WriteRecord(const QueryBackupInfoResult& r, JsonWriter* w);
void WriteRecord(const DiscoverDeviceResult& r, JsonWriter* w);
void WriteRecord(const ListBackupTargetDeviceResult& r, JsonWriter* w);
void WriteRecord(const ListSyncResult& r, JsonWriter* w);

}  // namespace qv::node

#endif  // QV_TOOLS_QVNODE_RECORD_JSON_H_
