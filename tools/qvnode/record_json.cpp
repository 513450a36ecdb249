/*
 * Turns API records into JSON by sending a fixed sequence of calls to a caller-supplied
 * JsonWriter. Overload resolution on the record type picks the function, and records that hold
 * other records call the matching overload for the nested part, so a sync is written down through
 * its trees to their devices. The functions keep no state of their own: the position in the output
 * lives in the writer, so calls must run in output order and every begin needs its matching end.
 * The writer pointer is dereferenced unchecked and must not be null.
 */
#include "tools/qvnode/record_json.h"

#include <vector>

namespace qv::node {

namespace {

template <typename T>
void WriteList(const char* key, const std::vector<T>& list, JsonWriter* w) {
  // An empty list still writes its key, followed by an array with no elements, so readers find the
  // member whatever the count.
  w->Key(key).BeginArray();
  // The header declares the overloads ahead of this template, so the one for T is found regardless
  // of the order of the definitions below.
  for (const T& item : list) WriteRecord(item, w);
  w->EndArray();
}

}  // namespace

void WriteRecord(const DeviceInfo& r, JsonWriter* w) {
  // Keys are string literals, separate from the field names, so renaming a field in the struct
  // leaves the JSON key unchanged until the literal is edited too.
  w->BeginObject()
      .Member("device_id", r.device_id)
      .Member("device_name", r.device_name)
      .Member("device_type", r.device_type)
      .Member("is_mine", r.is_mine)
      .Member("is_backup", r.is_backup)
      .Member("is_online", r.is_online)
      .Member("is_shared", r.is_shared)
      .Member("host", r.host)
      .Member("backup_root", r.backup_root)
      .Member("version", r.version)
      .EndObject();
}

void WriteRecord(const TreeInfo& r, JsonWriter* w) {
  w->BeginObject()
      .Member("tree_id", r.tree_id)
      .Member("tree_uuid", r.tree_uuid)
      .Member("tree_root", r.tree_root)
      .Key("device");
  // The chain stops after Key because WriteRecord returns void. The object it writes becomes the
  // value of "device", so nothing may be written between the two.
  WriteRecord(r.device, w);
  w->Member("is_local", r.is_local).Member("is_sync_enabled", r.is_sync_enabled).EndObject();
}

void WriteRecord(const ShareSyncInfo& r, JsonWriter* w) {
  w->BeginObject().Key("device");
  WriteRecord(r.device, w);
  w->Member("sync_perm", r.sync_perm).EndObject();
}

void WriteRecord(const SyncInfo& r, JsonWriter* w) {
  w->BeginObject()
      .Member("sync_id", r.sync_id)
      .Member("sync_uuid", r.sync_uuid)
      .Member("sync_name", r.sync_name)
      .Member("sync_perm", r.sync_perm)
      .Member("last_sync", r.last_sync)
      .Member("is_share", r.is_share)
      .Key("creator");
  // Completes the pending "creator" key with a whole device object; the lists can only start after
  // it.
  WriteRecord(r.creator, w);
  WriteList("trees", r.trees, w);
  WriteList("share_syncs", r.share_syncs, w);
  w->EndObject();
}

void WriteRecord(const BackupInfo& r, JsonWriter* w) {
  w->BeginObject()
      .Member("backup_id", r.backup_id)
      .Member("backup_name", r.backup_name)
      .Member("last_sync", r.last_sync)
      .Key("src_tree");
  // The source is a single tree object, while the destinations are an array of the same shape,
  // each carrying its own nested device.
  WriteRecord(r.src_tree, w);
  WriteList("dst_trees", r.dst_trees, w);
  w->EndObject();
}

void WriteRecord(const TreeStatus& r, JsonWriter* w) {
  w->BeginObject()
      .Member("tree_id", r.tree_id)
      .Member("num_file_to_index", r.num_file_to_index)
      .Member("num_file_to_download", r.num_file_to_download)
      .Member("num_byte_to_download", r.num_byte_to_download)
      .Member("speed_download", r.speed_download)
      .Member("num_file_to_upload", r.num_file_to_upload)
      .Member("num_byte_to_upload", r.num_byte_to_upload)
      .Member("speed_upload", r.speed_upload)
      .Member("is_transfering", r.is_transfering)
      .EndObject();
}

void WriteRecord(const TreePairStatus& r, JsonWriter* w) {
  // The static_ counters and their plain counterparts are separate members, copied as they stand
  // with nothing computed from one another.
  w->BeginObject()
      .Member("local_tree_id", r.local_tree_id)
      .Member("remote_tree_id", r.remote_tree_id)
      .Member("static_num_file_to_download", r.static_num_file_to_download)
      .Member("static_num_file_to_upload", r.static_num_file_to_upload)
      .Member("static_num_byte_to_download", r.static_num_byte_to_download)
      .Member("static_num_byte_to_upload", r.static_num_byte_to_upload)
      .Member("static_num_file_consistent", r.static_num_file_consistent)
      .Member("static_num_byte_consistent", r.static_num_byte_consistent)
      .Member("num_file_to_download", r.num_file_to_download)
      .Member("num_file_to_upload", r.num_file_to_upload)
      .Member("num_byte_to_download", r.num_byte_to_download)
      .Member("num_byte_to_upload", r.num_byte_to_upload)
      .Member("speed_download", r.speed_download)
      .Member("speed_upload", r.speed_upload)
      .Member("download_file", r.download_file)
      .Member("upload_file", r.upload_file)
      .Member("is_transfering", r.is_transfering)
      .Member("error_code", r.error_code)
      .EndObject();
}

void WriteRecord(const DownloadStatus& r, JsonWriter* w) {
  w->BeginObject()
      .Member("status", r.status)
      .Member("total_num_byte", r.total_num_byte)
      .Member("num_byte_to_download", r.num_byte_to_download)
      .Member("speed_download", r.speed_download)
      .Member("error_code", r.error_code)
      .EndObject();
}

void WriteRecord(const FileMeta& r, JsonWriter* w) {
  w->BeginObject().Member("name", r.name).Member("type", r.type).EndObject();
}

void WriteRecord(const QuerySyncInfoResult& r, JsonWriter* w) {
  // The list is wrapped in an object, so an empty result comes out as {"sync_infos":[]} and not as
  // a bare array.
  w->BeginObject();
  WriteList("sync_infos", r.sync_infos, w);
  w->EndObject();
}

void WriteRecord(const QueryBackupInfoResult& r, JsonWriter* w) {
  w->BeginObject();
  WriteList("backup_infos", r.backup_infos, w);
  w->EndObject();
}

void WriteRecord(const DiscoverDeviceResult& r, JsonWriter* w) {
  // Written ahead of the list and independent of it: with is_done false and no devices, both
  // members still appear.
  w->BeginObject().Member("is_done", r.is_done);
  WriteList("devices", r.devices, w);
  w->EndObject();
}

void WriteRecord(const ListBackupTargetDeviceResult& r, JsonWriter* w) {
  w->BeginObject();
  // Uses the same "devices" key and element shape as the discovery result, but without is_done.
  WriteList("devices", r.devices, w);
  w->EndObject();
}

void WriteRecord(const ListSyncResult& r, JsonWriter* w) {
  w->BeginObject();
  WriteList("files", r.files, w);
  w->EndObject();
}

}  // namespace qv::node
