/*
 * Attaches a condition and a post-process to an operation, deleting each on replacement or
 * destruction only if it was handed over as owned.
 */
#include "core/store/content_operation.h"

namespace qv {

ContentOperation::~ContentOperation() {
  if (owns_condition_) delete condition_;
  if (owns_post_process_) delete post_process_;
}

void ContentOperation::SetCondition(OperationCondition* condition, bool owned) {
  // Setting the same pointer again changes only who owns it.
  if (owns_condition_ && condition_ != condition) delete condition_;
  condition_ = condition;
  owns_condition_ = owned;
}

void ContentOperation::SetPostProcess(OperationPostProcess* post_process, bool owned) {
  if (owns_post_process_ && post_process_ != post_process) delete post_process_;
  post_process_ = post_process;
  owns_post_process_ = owned;
}

}  // namespace qv
