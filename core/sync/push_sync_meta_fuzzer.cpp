// Feeds arbitrary bytes to the received-push reader as the content of a push metadata file: the
// size cap, the parse, the mapping of the pusher's slot layout onto a fixed local one and the
// conversion of every row. Whatever is accepted must be what the apply relies on: every row has
// an acceptable tree-relative path and exactly the mapped layout's slots, and the map stays inside
// them.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/push_sync_meta.h"
#include "core/syncbase/path_rules.h"
#include "core/syncbase/vector_clock.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

const std::vector<std::string>& KnownLayout() {
  static const std::vector<std::string> layout = {
      "00000000-0000-4000-8000-000000000001",
      "00000000-0000-4000-8000-000000000002",
      "00000000-0000-4000-8000-000000000003",
  };
  return layout;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qv::MsgPushSyncMeta meta;
  if (qv::ParsePushSyncMeta(bytes, "fuzz", &meta) != qv::ERR_OK) return 0;

  qv::PushSlotMap map;
  if (qv::MapPushSlots(meta.remote_meta(), KnownLayout(), &map) != qv::ERR_OK) return 0;
  Check(map.slots == static_cast<int>(KnownLayout().size() + map.added.size()));
  Check(map.slots <= qv::kMaxVclockSlots);
  Check(map.index_map.size() == static_cast<size_t>(meta.remote_meta().uuids_size()));
  Check(qv::VectorClock::IsValidIndexMap(map.index_map, map.slots));

  std::vector<std::unique_ptr<qv::FileStat>> rows;
  int refused = qv::ConvertPushedRows(meta.remote_meta(), map, &rows);
  Check(refused + static_cast<int>(rows.size()) == meta.remote_meta().stats_size());
  for (const auto& row : rows) {
    Check(qv::IsAcceptablePeerPath(row->path));
    Check(row->vclock.size() == map.slots);
    Check(row->local_vclock == row->vclock.at(0));
  }
  return 0;
}
