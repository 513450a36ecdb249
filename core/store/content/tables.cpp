// The URI constants of the main database's tables and the URI helpers of the tree databases.
#include "core/foundation/base/string_format.h"
#include "core/store/content/table_config.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_dht_peer.h"
#include "core/store/content/table_file.h"
#include "core/store/content/table_share_sync.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_sync_list.h"
#include "core/store/content/table_sync_mode.h"
#include "core/store/content/table_tree.h"

namespace qv {
namespace {

constexpr const char* kSchema = "Content";
constexpr const char* kMainAuthority = "ContentProvider";
// Same text as TreeProvider::AUTHORITY; the two are separate literals and have to change together.
constexpr const char* kTreeAuthority = "TreeProvider";

}  // namespace

// These objects are built in the order written here. Their arguments are constexpr strings, ready
// before any constructor runs, but the order relative to statics of other source files is not
// fixed.
const Uri TableDevice::URI(kSchema, kMainAuthority, TableDevice::PATH);
const Uri TableDeviceIP::URI(kSchema, kMainAuthority, TableDeviceIP::PATH);
const Uri TableSync::URI(kSchema, kMainAuthority, TableSync::PATH);
const Uri TableTree::URI(kSchema, kMainAuthority, TableTree::PATH);
const Uri TableConfig::URI(kSchema, kMainAuthority, TableConfig::PATH);
const Uri TableDHTPeer::URI(kSchema, kMainAuthority, TableDHTPeer::PATH);
const Uri TableSyncList::URI(kSchema, kMainAuthority, TableSyncList::PATH);
const Uri TableSyncMode::URI(kSchema, kMainAuthority, TableSyncMode::PATH);
const Uri TableShareSync::URI(kSchema, kMainAuthority, TableShareSync::PATH);

// For the uuid ab the result is TreeProvider/ab. The uuid is not checked here;
// TreeProvider::OnCreate does that before it opens a database.
std::string TableFile::GenAuthority(const std::string& tree_uuid) {
  std::string authority;
  StringFormat(&authority, "%s/%s", kTreeAuthority, tree_uuid.c_str());
  return authority;
}

// The authority keeps its inner slash and is passed as one part, since TreeProvider::UriMatch
// compares it whole.
Uri TableFile::GenUri(const std::string& tree_uuid) {
  return Uri(kSchema, GenAuthority(tree_uuid), TableFile::PATH);
}

}  // namespace qv
