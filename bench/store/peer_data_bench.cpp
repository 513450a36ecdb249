// Peer data on the content store: StoreRemoteMeta of one 10,000-row page end to end (a fresh
// page, the same paths with newer rows, and the page sent again), and one rebuild of the cached
// sync list for 100 syncs. Run by hand: peer_data_bench [rounds] (default 5); each figure is the
// median over the rounds.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "core/foundation/account/config.h"
#include "core/foundation/base/string_format.h"
#include "core/foundation/base/uuid.h"
#include "core/foundation/os/os_file.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_provider.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/tree_conditions.h"
#include "core/store/peers/query_cache.h"
#include "core/store/peers/remote_meta_store.h"
#include "core/store/sqlite/content_values.h"

namespace qv {
namespace {

// The page size is also the distance between the usn ranges of the two pages a round stores: 1 to
// 10000, then 10001 to 20000.
constexpr int kPageRows = 10000;
constexpr int kSyncs = 100;
// SetUpDevices inserts a device row under this fixed id, and the syncs and remote trees below
// refer to it.
constexpr int kRemoteDevice = 5;

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so the caller's samples keep their order. An even count gives the upper of the two
// middle values (index 2 of 4), and the list must not be empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string NewUuid() {
  std::string uuid;
  OsGenUuid(&uuid);
  return uuid;
}

bool InsertRow(const Uri& uri, ContentValues* values) {
  return GetContentResolver()->InsertEx(uri, *values, OP_ON_CONFLICT_NONE).ok;
}

// Returns the id the store gave the new row, which the trees then carry as their sync id, or -1
// when the insert fails.
int InsertSync(const std::string& uuid) {
  ContentValues v;
  v.Put(TableSync::COLUMN_UUID, uuid);
  v.Put(TableSync::COLUMN_NAME, "sync-" + uuid.substr(0, 8));
  v.Put(TableSync::COLUMN_LAST_SYNC, TableSync::LAST_SYNC_NONE);
  v.Put(TableSync::COLUMN_TYPE, TableSync::TYPE_NORMAL);
  v.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
  v.Put(TableSync::COLUMN_DEVICE_ID, static_cast<int32_t>(kRemoteDevice));
  v.Put(TableSync::COLUMN_PERM, TableSync::PERM_RDWR);
  InsertResult r = GetContentResolver()->InsertEx(TableSync::URI, v, OP_ON_CONFLICT_NONE);
  return r.ok ? static_cast<int>(r.row_id) : -1;
}

bool InsertTree(const std::string& uuid, int sync_id, int device_id, const std::string& root) {
  ContentValues v;
  v.Put(TableTree::COLUMN_UUID, uuid);
  v.Put(TableTree::COLUMN_ROOT, root);
  v.Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
  v.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
  v.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
  v.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
  return InsertRow(TableTree::URI, &v);
}

// Paths depend on i alone, so two pages filled with different usn_base values name the same files
// and differ just in usn. Row 123 is /dir023/file0000123.dat with length 2091 and usn usn_base +
// 123.
void FillPage(MsgRemoteMeta* meta, int64_t usn_base) {
  for (int i = 0; i < kPageRows; ++i) {
    MsgStat* stat = meta->add_stats();
    std::string path;
    StringFormat(&path, "/dir%03d/file%07d.dat", i % 100, i);
    stat->set_path(path);
    stat->set_type(FT_REG);
    stat->set_status(FS_NORMAL);
    stat->set_mtime(1700000000000LL + i);
    stat->set_length(i * 17);
    stat->set_usn(usn_base + i);
    stat->set_sha1("da39a3ee5e6b4b0d3255bfef95601890afd80709");
    stat->set_win_attr(0);
    stat->set_unix_attr(0644);
    stat->set_android_attr(0);
    // Three clock values per row, as many as the uuids the caller adds to the message. The first
    // cycles through 1 to 7, so neighbouring rows differ.
    stat->add_vclock(i % 7 + 1);
    stat->add_vclock(2);
    stat->add_vclock(3);
  }
}

// Called twice: from main before the first benchmark, and again after BenchQueryCacheRebuild has
// cleared the store, since the peer's row has to be there for the syncs made next.
bool SetUpDevices() {
  Config::set_device_uuid(NewUuid());
  Config::set_device_name("bench");
  ContentValues v;
  v.Put(TableDevice::COLUMN_ID, static_cast<int32_t>(kRemoteDevice));
  v.Put(TableDevice::COLUMN_UUID, NewUuid());
  v.Put(TableDevice::COLUMN_NAME, "peer");
  v.Put(TableDevice::COLUMN_ROUTE_PORT, static_cast<int32_t>(9527));
  v.Put(TableDevice::COLUMN_DATA_PORT, static_cast<int32_t>(9525));
  v.Put(TableDevice::COLUMN_STATUS, TableDevice::STATUS_ONLINE);
  v.Put(TableDevice::COLUMN_TYPE, static_cast<int32_t>(2));
  v.Put(TableDevice::COLUMN_IS_MINE, true);
  return InsertRow(TableDevice::URI, &v);
}

// Each round makes a sync and trees with new uuids, so its first page meets no rows from an
// earlier round. Both messages are built before the clock starts, which keeps filling them out of
// the figures.
bool BenchStoreRemoteMeta(int rounds) {
  std::vector<double> fresh, newer, again;
  for (int round = 0; round < rounds; ++round) {
    const int sync_id = InsertSync(NewUuid());
    const std::string remote = NewUuid();
    const std::string local = NewUuid();
    const std::string other = NewUuid();
    // The order matters: the sync id is checked before trees are stored under it, and the provider
    // condition for the remote tree runs once that tree's row exists.
    if (sync_id < 0 || !InsertTree(local, sync_id, 0, "/local") ||
        !InsertTree(remote, sync_id, kRemoteDevice, "/remote") ||
        !InsertTree(other, sync_id, kRemoteDevice + 1, "/other") ||
        !AddProviderCondition(remote).Evaluate(nullptr)) {
      fprintf(stderr, "cannot set up the remote tree\n");
      return false;
    }
    MsgRemoteMeta first;
    MsgRemoteMeta second;
    for (MsgRemoteMeta* meta : {&first, &second}) {
      meta->add_uuids(remote);
      meta->add_uuids(other);
      meta->add_uuids(local);
    }
    // The second page starts at usn 10001, just past the last usn of the first, so each of its
    // rows is newer than the stored row of the same path.
    FillPage(&first, 1);
    FillPage(&second, 1 + kPageRows);

    auto start = Clock::now();
    if (StoreRemoteMeta(sync_id, remote.c_str(), first) != ERR_OK) return false;
    fresh.push_back(Ms(start));
    start = Clock::now();
    if (StoreRemoteMeta(sync_id, remote.c_str(), second) != ERR_OK) return false;
    newer.push_back(Ms(start));
    // The same message a second time, so the rows it carries are already stored with equal usns.
    start = Clock::now();
    if (StoreRemoteMeta(sync_id, remote.c_str(), second) != ERR_OK) return false;
    again.push_back(Ms(start));
  }
  // The rate comes from milliseconds: 10,000 rows in 250 ms print as 40000 rows/s.
  auto report = [](const char* what, double ms) {
    printf("StoreRemoteMeta %-22s %6d rows  %9.1f ms  %10.0f rows/s\n", what, kPageRows, ms,
           kPageRows / (ms / 1000.0));
  };
  report("new rows", Median(fresh));
  report("newer rows (updates)", Median(newer));
  report("same page again", Median(again));
  return true;
}

// Runs after the other benchmark because it clears the main database, and with it the syncs those
// rounds added.
bool BenchQueryCacheRebuild(int rounds) {
  // Only the syncs made here are listed.
  if (GetContentResolver()->Clear(ContentProvider::URI) != ERR_OK || !SetUpDevices()) {
    fprintf(stderr, "cannot empty the main database\n");
    return false;
  }
  for (int i = 0; i < kSyncs; ++i) {
    const int sync_id = InsertSync(NewUuid());
    if (sync_id < 0 || !InsertTree(NewUuid(), sync_id, 0, "/local/" + std::to_string(i)) ||
        !InsertTree(NewUuid(), sync_id, kRemoteDevice, "/remote/" + std::to_string(i))) {
      fprintf(stderr, "cannot set up the syncs\n");
      return false;
    }
  }
  QueryCacheUpdateIntern();  // warm
  std::vector<double> times;
  // A rebuild is one short call, so it is sampled four times per round: 5 rounds give 20 samples.
  // The lower limit of 1 leaves Median at least four values.
  for (int round = 0; round < std::max(rounds, 1) * 4; ++round) {
    auto start = Clock::now();
    QueryCacheUpdateIntern();
    times.push_back(Ms(start));
  }
  // The printed count comes from the query result and not from kSyncs, so the output shows how
  // many syncs the list really held.
  QuerySyncInfoResult result;
  (void)QuerySyncInfo(&result);
  printf("Query cache rebuild               %6zu syncs %9.1f ms\n", result.sync_infos.size(),
         Median(times));
  return true;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  int rounds = 5;
  const int exit_code = qv::bench::ReadCounts(
      argc, argv,
      "usage: peer_data_bench [rounds]\n"
      "StoreRemoteMeta of one 10,000-row page (new rows, newer rows, the same page again) and a\n"
      "rebuild of the cached sync list for 100 syncs; each figure is the median over the rounds\n"
      "(default 5).\n",
      {&rounds});
  // A negative code means the arguments were read and the run goes on; zero or more is the exit
  // code to return at once.
  if (exit_code >= 0) return exit_code;
  char dir_template[] = "/tmp/qv-peer-data-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  // The home directory is set before database_dir() is read for the folder to start the store in.
  qv::Config::SetHomeDir(dir_template);
  const std::string folder = qv::Config::database_dir();
  if (qv::StartupContentFramework(folder) != qv::ERR_OK) {
    fprintf(stderr, "cannot start the content store in %s\n", folder.c_str());
    return 1;
  }
  // The chain stops at the first step that fails, yet the shutdown and the clean-up below still
  // run.
  int rc =
      qv::SetUpDevices() && qv::BenchStoreRemoteMeta(rounds) && qv::BenchQueryCacheRebuild(rounds)
          ? 0
          : 1;
  // The store is shut down before its directory is deleted, so no database file is removed under a
  // running store.
  qv::ShutdownContentFramework();
  qv::OsDeleteDirectories(dir_template, true);
  return rc;
}
