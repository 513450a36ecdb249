#include "core/sync/tree_mounts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <set>
#include <utility>

#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/base/thread_annotations.h"
#include "core/store/content/table_tree.h"
#include "core/store/models/tree.h"
#include "core/store/models/tree_manager.h"
#include "core/store/sqlite/content_operation.h"
#include "core/store/sqlite/operation_list.h"
#include "core/sync/disk_identity.h"
#include "core/sync/tree_folder.h"

namespace qv {
namespace {

// The folders of each tree said to wait, so that each is logged once as its wait begins and ends,
// and the count the statistics hold is always that of the set.
Mutex g_waits_mutex;
std::map<int32_t, std::set<std::string>> g_waits GUARDED_BY(g_waits_mutex);

// Set by tests only; looked at without the lock while none is set.
Mutex g_hook_mutex;
std::atomic<bool> g_hook_set{false};
std::function<void(const std::string&)> g_landing_look_hook GUARDED_BY(g_hook_mutex);

void CallLandingLookHook(const std::string& rel) {
  if (!g_hook_set.load()) return;
  std::function<void(const std::string&)> hook;
  {
    MutexAuto lock(&g_hook_mutex);
    hook = g_landing_look_hook;
  }
  if (hook) hook(rel);
}

std::string Base(const std::string& root) { return root == "/" ? std::string() : root; }

std::string Shown(const std::string& root, const std::string& rel) { return Base(root) + rel; }

// Whether the mount at abs is still the one judged with unique_id (UniqueMountIdOf, taken before
// its disk was judged): false where there was no such id, and the disk must be judged again.
bool SameMountAsJudged(const std::string& abs, uint64_t unique_id) {
  return unique_id != 0 && UniqueMountIdOf(abs) == unique_id;
}

// Makes now the folders of the tree that wait; the folders whose wait began and ended.
void Publish(int32_t tree_id, std::set<std::string> now, std::vector<std::string>* began,
             std::vector<std::string>* ended) REQUIRES(g_waits_mutex) {
  auto it = g_waits.find(tree_id);
  const std::set<std::string> none;
  const std::set<std::string>& before = it != g_waits.end() ? it->second : none;
  for (const std::string& folder : now) {
    if (before.count(folder) == 0) began->push_back(folder);
  }
  for (const std::string& folder : before) {
    if (now.count(folder) == 0) ended->push_back(folder);
  }
  (void)GetTreeManager()->SetFoldersWaitingForDisk(
      tree_id, std::vector<std::string>(now.begin(), now.end()));
  if (now.empty()) {
    if (it != g_waits.end()) g_waits.erase(it);
  } else {
    g_waits[tree_id] = std::move(now);
  }
}

void SayWaits(int32_t tree_id, const std::string& tree_uuid, const std::string& root,
              const std::vector<std::string>& began, const std::vector<std::string>& ended) {
  for (const std::string& folder : began) {
    QV_LOG_E(
        "Folder %s of tree %s waits for its disk (not the file system mounted there at the last "
        "scan): nothing in it is taken as deleted or written into it until it is back; the rest "
        "of the tree syncs",
        Shown(root, folder).c_str(), tree_uuid.c_str());
  }
  for (const std::string& folder : ended) {
    QV_LOG_W("Folder %s of tree %s has its disk back: it syncs again", Shown(root, folder).c_str(),
             tree_uuid.c_str());
  }
  // What the other devices changed there meanwhile, and what was turned away, comes now.
  if (!ended.empty()) AskPairsToSync(tree_id);
}

}  // namespace

bool AtOrBelow(const std::string& rel, const std::string& folder) {
  return rel.compare(0, folder.size(), folder) == 0 &&
         (rel.size() == folder.size() || rel[folder.size()] == '/');
}

bool MountAway(const std::string& base, const TreeMount& mount) {
  const std::string path = base + mount.path;
  struct stat st;
  DiskId now;
  // A folder gone is not written into either: a write would make it on the parent's disk. The
  // disk at the path is the recorded one only by what tells disks apart, never by its device
  // number alone.
  return stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ReadDiskId(path, &now) ||
         !mount.SameDisk(now);
}

DiskWaits::DiskWaits(int32_t tree_id, const std::string& tree_uuid, const std::string& root)
    : base_(Base(root)) {
  std::vector<TreeMount> mounts;
  if (!LoadTreeMounts(tree_uuid, &mounts) || mounts.empty()) return;
  std::vector<std::pair<std::string, bool>> looks;
  for (TreeMount& mount : mounts) {
    // The id first, as MountGuard::Judge takes it.
    const uint64_t id = UniqueMountIdOf(base_ + mount.path);
    const bool away = MountAway(base_, mount);
    looks.emplace_back(mount.path, away);
    if (away) {
      waiting_.push_back(mount.path);
    } else {
      present_.push_back({std::move(mount), id});
    }
  }
  NoteMountLooks(tree_id, tree_uuid, root, looks);
}

bool DiskWaits::AnyWentSinceJudged() const {
  for (const Present& mount : present_) {
    if (SameMountAsJudged(base_ + mount.record.path, mount.mount_id)) continue;
    if (mount.mount_id != 0 || MountAway(base_, mount.record)) return true;
  }
  return false;
}

const std::string* DiskWaits::FolderOf(const std::string& rel) const {
  for (const std::string& folder : waiting_) {
    if (AtOrBelow(rel, folder)) return &folder;
  }
  return nullptr;
}

LandingCause DiskAwayCause(int32_t tree_id, const std::string& root, const std::string& folder) {
  LandingCause cause;
  cause.block = LandingBlock::kDiskAway;
  cause.where = Shown(root, folder);
  cause.tree_id = tree_id;
  return cause;
}

bool DiskAwayStands(int32_t tree_id, const std::string& abs_folder) {
  std::unique_ptr<Tree> tree = Tree::GetByIdWhereStatusNormal(tree_id);
  if (tree == nullptr) return false;
  const std::string base = Base(tree->root());
  if (abs_folder.compare(0, base.size(), base) != 0) return false;
  const std::string rel = abs_folder.substr(base.size());
  std::vector<TreeMount> mounts;
  if (!LoadTreeMounts(tree->uuid(), &mounts)) return false;
  for (const TreeMount& mount : mounts) {
    if (mount.path != rel) continue;
    const bool away = MountAway(base, mount);
    NoteMountLooks(tree_id, tree->uuid(), tree->root(), {{rel, away}});
    return away;
  }
  // No longer recorded as a mount: nothing is left to wait for.
  return false;
}

// ---- MountGuard ----

struct MountGuard::Mount {
  TreeMount record;
  std::string abs;
  bool judged = false;  // in this batch
  bool away = false;
  uint64_t mount_id = 0;  // as seen when judged, where the kernel gives ids never given again
};

// The verdict one decision's steps share: taken when the first of them runs.
class MountGuard::DecisionGate {
 public:
  DecisionGate(MountGuard* guard, std::string rel, std::string also)
      : guard_(guard), rel_(std::move(rel)), also_(std::move(also)) {}

  bool Pass() {
    if (state_ == kUnknown) {
      guard_->in_gate_ = true;
      const std::string* folder = guard_->AwayNow(rel_, also_);
      guard_->in_gate_ = false;
      state_ = folder == nullptr ? kPass : kHeld;
      if (folder != nullptr) guard_->held_.folders.push_back(*folder);
    }
    if (state_ == kHeld) ++guard_->held_.steps;
    return state_ == kPass;
  }
  bool held() const { return state_ == kHeld; }

 private:
  enum State { kUnknown, kPass, kHeld };
  MountGuard* guard_;
  std::string rel_;
  std::string also_;
  State state_ = kUnknown;
};

// Owned by one step: the decision's verdict first, then the step's own guard (the disk step).
class MountGuard::StepGate : public OperationCondition {
 public:
  StepGate(DecisionGate* decision, OperationCondition* own) : decision_(decision), own_(own) {}
  bool Evaluate(ContentOperation* operation) override {
    if (!decision_->Pass()) return false;
    return own_ == nullptr || own_->Evaluate(operation);
  }
  bool held() const { return decision_->held(); }
  OperationCondition* own() const { return own_; }

 private:
  DecisionGate* decision_;
  OperationCondition* own_;
};

bool MountGuard::HeldBack(const OperationCondition* guard) {
  const auto* gate = dynamic_cast<const StepGate*>(guard);
  return gate != nullptr && gate->held();
}

OperationCondition* MountGuard::OwnStep(OperationCondition* guard) {
  auto* gate = dynamic_cast<StepGate*>(guard);
  return gate != nullptr ? gate->own() : guard;
}

MountGuard::MountGuard(int32_t tree_id, const std::string& tree_uuid, const std::string& root)
    : tree_id_(tree_id), tree_uuid_(tree_uuid), root_(root), base_(Base(root)) {
  std::vector<TreeMount> mounts;
  if (!LoadTreeMounts(tree_uuid, &mounts)) return;
  // In path order, so that a mount comes before the mounts inside it.
  for (const TreeMount& record : mounts) {
    auto mount = std::make_unique<Mount>();
    mount->record = record;
    mount->abs = base_ + record.path;
    mounts_.push_back(std::move(mount));
  }
}

MountGuard::~MountGuard() { Say(); }

void MountGuard::SetLandingLookHookForTesting(std::function<void(const std::string&)> hook) {
  MutexAuto lock(&g_hook_mutex);
  g_hook_set.store(static_cast<bool>(hook));
  g_landing_look_hook = std::move(hook);
}

template <typename Fn>
const std::string* MountGuard::FirstAway(const std::string& rel, Fn&& away) {
  for (const std::unique_ptr<Mount>& mount : mounts_) {
    if (AtOrBelow(rel, mount->record.path) && away(mount.get())) return &mount->record.path;
  }
  return nullptr;
}

void MountGuard::Judge(Mount* mount) {
  // The id first: a disk that goes or comes back during the judgement leaves another id than the
  // one kept, and the next look judges it again. Without an id never given again, every look
  // judges the disk.
  mount->mount_id = UniqueMountIdOf(mount->abs);
  mount->away = MountAway(base_, mount->record);
  mount->judged = true;
  looks_.emplace_back(mount->record.path, mount->away);
  if (!in_gate_) Say();
}

const std::string* MountGuard::Away(const std::string& rel, const std::string& also) {
  auto judged = [this](Mount* mount) {
    if (!mount->judged) Judge(mount);
    return mount->away;
  };
  const std::string* folder = FirstAway(rel, judged);
  return folder != nullptr || also.empty() ? folder : FirstAway(also, judged);
}

const std::string* MountGuard::AwayNow(const std::string& rel, const std::string& also) {
  if (mounts_.empty()) return nullptr;
  auto now = [this](Mount* mount) {
    if (!mount->judged || !SameMountAsJudged(mount->abs, mount->mount_id)) Judge(mount);
    return mount->away;
  };
  CallLandingLookHook(rel);
  const std::string* folder = FirstAway(rel, now);
  if (folder != nullptr || also.empty()) return folder;
  CallLandingLookHook(also);
  return FirstAway(also, now);
}

LandingCause MountGuard::CauseOf(const std::string& folder) const {
  return DiskAwayCause(tree_id_, root_, folder);
}

void MountGuard::Gate(OperationList* list, int first, const std::string& rel,
                      const std::string& also) {
  bool below = false;
  for (const std::unique_ptr<Mount>& mount : mounts_) {
    below = below || AtOrBelow(rel, mount->record.path) ||
            (!also.empty() && AtOrBelow(also, mount->record.path));
  }
  if (!below) return;
  gates_.push_back(std::make_unique<DecisionGate>(this, rel, also));
  for (int i = first; i < list->GetCount(); ++i) {
    ContentOperation* step = list->GetAt(i);
    // The decisions' own guards are borrowed: the step keeps the one it wraps alive.
    step->SetCondition(new StepGate(gates_.back().get(), step->GetCondition()), true);
  }
}

MountGuard::Held MountGuard::EndBatch() {
  Held held = std::move(held_);
  held_ = Held();
  gates_.clear();
  for (const std::unique_ptr<Mount>& mount : mounts_) mount->judged = false;
  Say();
  return held;
}

void MountGuard::Say() {
  if (looks_.empty()) return;
  std::vector<std::pair<std::string, bool>> looks;
  looks.swap(looks_);
  NoteMountLooks(tree_id_, tree_uuid_, root_, looks);
}

// ---- what the tree says ----

void ReportFoldersWaitingForDisk(int32_t tree_id, const std::string& tree_uuid,
                                 const std::string& root, const std::vector<std::string>& folders) {
  std::vector<std::string> began;
  std::vector<std::string> ended;
  {
    MutexAuto lock(&g_waits_mutex);
    Publish(tree_id, std::set<std::string>(folders.begin(), folders.end()), &began, &ended);
  }
  SayWaits(tree_id, tree_uuid, root, began, ended);
}

void NoteMountLooks(int32_t tree_id, const std::string& tree_uuid, const std::string& root,
                    const std::vector<std::pair<std::string, bool>>& looks) {
  if (looks.empty()) return;
  std::vector<std::string> began;
  std::vector<std::string> ended;
  {
    MutexAuto lock(&g_waits_mutex);
    auto it = g_waits.find(tree_id);
    std::set<std::string> now = it != g_waits.end() ? it->second : std::set<std::string>();
    for (const auto& [folder, away] : looks) {
      if (away) {
        now.insert(folder);
      } else {
        now.erase(folder);
      }
    }
    // Nothing changed: the common case of a look, which costs no more.
    if (it != g_waits.end() ? now == it->second : now.empty()) return;
    Publish(tree_id, std::move(now), &began, &ended);
  }
  SayWaits(tree_id, tree_uuid, root, began, ended);
}

void NoteOffersTurnedAway(int32_t tree_id, int32_t sync_id, int32_t pusher_device,
                          const std::vector<LandingCause>& causes, int32_t files, int64_t bytes) {
  if (files <= 0) return;
  std::vector<std::unique_ptr<Tree>> trees;
  Tree::QueryBy(&trees, "%s = %d AND %s = %d AND %s = %d AND %s != %d", TableTree::COLUMN_SYNC_ID,
                sync_id, TableTree::COLUMN_DEVICE_ID, pusher_device, TableTree::COLUMN_STATUS,
                TableTree::STATUS_NORMAL, TableTree::COLUMN_ID, tree_id);
  for (const std::unique_ptr<Tree>& pusher : trees) {
    AddWaitCauses(tree_id, pusher->id(), causes, 0);
    // What the pair's last sync left waiting may be more: the figure keeps the larger.
    const int32_t before = GetTreeManager()->SetFilesWaiting(tree_id, pusher->id(), files, bytes);
    if (before > files)
      (void)GetTreeManager()->SetFilesWaiting(tree_id, pusher->id(), before, bytes);
  }
}

}  // namespace qv
