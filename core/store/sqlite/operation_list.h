// An ordered batch of steps that one provider applies in one transaction.
#ifndef QV_CORE_STORE_SQLITE_OPERATION_LIST_H_
#define QV_CORE_STORE_SQLITE_OPERATION_LIST_H_

#include <memory>
#include <vector>

#include "core/store/sqlite/content_operation.h"

namespace qv {

// Owns its steps. Applying a batch does not change it.
//
// Thread contract: built, applied and destroyed by one thread.
class OperationList {
 public:
  OperationList();
  virtual ~OperationList();
  OperationList(const OperationList&) = delete;
  OperationList& operator=(const OperationList&) = delete;

  // Takes ownership.
  void AddOperation(ContentOperation* operation);
  // Each returns the new step, appended and owned by the list; the caller fills its values.
  InsertOperation* NewInsert(const Uri& uri, OpOnConflict on_conflict);
  // fmt (column names and integers only; text values go into the step's Selection as "?"
  // arguments) is formatted into the step's WHERE text; null updates or deletes every row.
  // Values that differ from step to step (a row's id and usn) are better bound as "?" arguments
  // too: steps of one shape then share one text and one prepared statement.
  UpdateOperation* NewUpdate(const Uri& uri, const char* fmt, ...)
      __attribute__((format(printf, 3, 4)));
  DeleteOperation* NewDelete(const Uri& uri, const char* fmt, ...)
      __attribute__((format(printf, 3, 4)));

  int GetCount() const { return static_cast<int>(operations_.size()); }
  // Null when index is negative or not below the count.
  ContentOperation* GetAt(int index) const;
  void Clear() { operations_.clear(); }

 private:
  std::vector<std::unique_ptr<ContentOperation>> operations_;
};

}  // namespace qv

#endif  // QV_CORE_STORE_SQLITE_OPERATION_LIST_H_
