#include "core/store/sqlite/content_operation.h"

namespace qv {
namespace {

// Makes `object` the one held, owned by `owner` when `owned`. The same object set again changes
// hands and is never deleted here.
template <typename T>
void Hold(T* object, bool owned, T** held, std::unique_ptr<T>* owner) {
  if (owner->get() == object) (void)owner->release();
  owner->reset(owned ? object : nullptr);
  *held = object;
}

}  // namespace

void ContentOperation::SetCondition(OperationCondition* condition, bool owned) {
  Hold(condition, owned, &condition_, &owned_condition_);
}

void ContentOperation::SetPostProcess(OperationPostProcess* post_process, bool owned) {
  Hold(post_process, owned, &post_process_, &owned_post_process_);
}

}  // namespace qv
