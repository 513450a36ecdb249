/*
 * Keeps the steps of a batch in the order they were added. The update and delete makers append the
 * step first and then format its WHERE text; the pointer returned stays good while the list grows,
 * since only the owning pointers move, and ends with Clear or the list.
 */
#include "core/store/sqlite/operation_list.h"

#include <stdarg.h>

namespace qv {

OperationList::OperationList() = default;
OperationList::~OperationList() = default;

void OperationList::AddOperation(ContentOperation* operation) {
  // A null is not stored, so GetAt gives null only for an index out of range.
  if (operation != nullptr) operations_.emplace_back(operation);
}

InsertOperation* OperationList::NewInsert(const Uri& uri, OpOnConflict on_conflict) {
  auto* op = new InsertOperation(uri, on_conflict);
  operations_.emplace_back(op);
  return op;
}

UpdateOperation* OperationList::NewUpdate(const Uri& uri, const char* fmt, ...) {
  auto* op = new UpdateOperation(uri);
  operations_.emplace_back(op);
  va_list args;
  va_start(args, fmt);
  op->GetSelection()->SetWhereV(fmt, args);
  va_end(args);
  return op;
}

DeleteOperation* OperationList::NewDelete(const Uri& uri, const char* fmt, ...) {
  auto* op = new DeleteOperation(uri);
  operations_.emplace_back(op);
  va_list args;
  va_start(args, fmt);
  op->GetSelection()->SetWhereV(fmt, args);
  va_end(args);
  return op;
}

ContentOperation* OperationList::GetAt(int index) const {
  if (index < 0 || index >= GetCount()) return nullptr;
  return operations_[static_cast<size_t>(index)].get();
}

}  // namespace qv
