// The cost of a start over a store that holds strangers' offers: the time StartupContentFramework
// takes, and the time to merge one more re-offer, for a store whose offered folders number the
// given count (in offers of at most 4,096 folders each, as one message may carry) beside a few
// syncs this device keeps a folder in. The start reads each tree row once, so its time grows with
// the rows, not with their square; the bound on what strangers' offers may store (4,096 folders in
// all) keeps the count a device meets far below the largest one measured here.
//
// Run by hand: offers_start_bench [offered folders] [rounds] (defaults 262144 and 3). Each figure
// is the median over the rounds.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_args.h"
#include "core/foundation/base/string_format.h"
#include "core/foundation/os/os_file.h"
#include "core/store/content/content_framework.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/sqlite/content_values.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFoldersPerOffer = 4096;
constexpr int kJoinedSyncs = 8;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string NumberedUuid(int n) {
  std::string uuid;
  StringFormat(&uuid, "%08x-0000-4000-8000-%012x", n, n);
  return uuid;
}

bool InsertSync(int id, int device_id) {
  ContentValues sync;
  sync.Put(TableSync::COLUMN_ID, static_cast<int32_t>(id));
  sync.Put(TableSync::COLUMN_UUID, NumberedUuid(id));
  sync.Put(TableSync::COLUMN_NAME, "offered");
  sync.Put(TableSync::COLUMN_LAST_SYNC, static_cast<int64_t>(0));
  sync.Put(TableSync::COLUMN_TYPE, TableSync::TYPE_SHARED);
  sync.Put(TableSync::COLUMN_STATUS, TableSync::STATUS_NORMAL);
  sync.Put(TableSync::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
  sync.Put(TableSync::COLUMN_RESTORE_SHARE_PERM, TableSync::RESTORE_SHARE_PERM_NULL);
  return GetContentResolver()->Insert(TableSync::URI, sync, OP_ON_CONFLICT_NONE) > 0;
}

// Tree rows in one transaction.
bool InsertTrees(int sync_id, int device_id, int first, int count) {
  std::vector<ContentValues> rows(count);
  std::vector<const ContentValues*> pointers;
  for (int i = 0; i < count; ++i) {
    ContentValues& tree = rows[i];
    tree.Put(TableTree::COLUMN_UUID, NumberedUuid(first + i));
    tree.Put(TableTree::COLUMN_ROOT, "");
    tree.Put(TableTree::COLUMN_DEVICE_ID, static_cast<int32_t>(device_id));
    tree.Put(TableTree::COLUMN_SYNC_ID, static_cast<int32_t>(sync_id));
    tree.Put(TableTree::COLUMN_STATUS, TableTree::STATUS_NORMAL);
    tree.Put(TableTree::COLUMN_LAST_FIND, TableTree::LAST_FIND_NONE);
    pointers.push_back(&tree);
  }
  return GetContentResolver()->BulkInsert(TableTree::URI, pointers.data(), count,
                                          OP_ON_CONFLICT_NONE) == count;
}

// A store with `offered` folders in offers of strangers (devices 100 and up, of no account here)
// and kJoinedSyncs syncs that hold a folder of this device and one of another device.
bool MakeStore(const std::string& folder, int offered) {
  if (StartupContentFramework(folder) != ERR_OK) return false;
  int next_uuid = 1 << 20;
  for (int s = 0; s < kJoinedSyncs; ++s) {
    const int sync_id = 1 + s;
    if (!InsertSync(sync_id, 5) ||
        !InsertTrees(sync_id, TableDevice::LOCAL_DEVICE_ID, next_uuid, 1) ||
        !InsertTrees(sync_id, 5, next_uuid + 1, 1)) {
      return false;
    }
    next_uuid += 2;
  }
  for (int done = 0, offer = 0; done < offered; ++offer) {
    const int count = std::min(kFoldersPerOffer, offered - done);
    const int sync_id = 1000 + offer;
    if (!InsertSync(sync_id, 100 + offer) || !InsertTrees(sync_id, 100 + offer, next_uuid, count)) {
      return false;
    }
    next_uuid += count;
    done += count;
  }
  ShutdownContentFramework();
  return true;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  int offered = 262144;
  int rounds = 3;
  const int exit_code = qv::bench::ReadCounts(
      argc, argv,
      "usage: offers_start_bench [offered folders] [rounds]\n"
      "Time of a start over a store holding the given number of folders in strangers' offers\n"
      "(default 262144, the most the earlier bound let 64 offers keep), median over the rounds\n"
      "(default 3).\n",
      {&offered, &rounds});
  if (exit_code >= 0) return exit_code;
  char dir_template[] = "/tmp/qv-offers-start-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string folder = std::string(dir_template) + "/Database";
  int rc = 0;
  std::vector<double> starts;
  for (int size : {0, offered / 16, offered / 4, offered}) {
    qv::OsDeleteDirectories(dir_template, false);
    if (!qv::MakeStore(folder, size)) {
      fprintf(stderr, "cannot make a store of %d offered folders in %s\n", size, folder.c_str());
      rc = 1;
      break;
    }
    starts.clear();
    for (int r = 0; r < rounds; ++r) {
      const auto start = qv::Clock::now();
      if (qv::StartupContentFramework(folder) != qv::ERR_OK) {
        rc = 1;
        break;
      }
      starts.push_back(qv::Seconds(start));
      qv::ShutdownContentFramework();
    }
    if (rc != 0) break;
    struct stat st;
    const std::string main_db = folder + "/Quorvel.db";
    const long long bytes = stat(main_db.c_str(), &st) == 0 ? st.st_size : -1;
    printf("%8d offered folders: start %.3f s, Quorvel.db %lld bytes\n", size, qv::Median(starts),
           bytes);
  }
  qv::OsDeleteDirectories(dir_template, true);
  return rc;
}
