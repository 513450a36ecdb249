// One step of a batch (insert, update or delete on a table), with its optional guard and
// post-process.
#ifndef QV_CORE_STORE_SQLITE_CONTENT_OPERATION_H_
#define QV_CORE_STORE_SQLITE_CONTENT_OPERATION_H_

#include <memory>

#include "core/store/sqlite/content_values.h"
#include "core/store/sqlite/selection.h"
#include "core/store/sqlite/uri.h"

namespace qv {

// The insert form.
enum OpOnConflict {
  OP_ON_CONFLICT_NONE = 0,
  OP_ON_CONFLICT_IGNORE = 1,
  OP_ON_CONFLICT_REPLACE = 2,
};

class ContentOperation;

// A guard of one step. Evaluate runs inside the batch's transaction, on the applying thread, with
// the database's connection mutex held, just before its step; false skips the step and its
// post-process. It may do real work (a disk step, creating a provider) and may still add values to
// its own step, since the step's values are read only after it.
class OperationCondition {
 public:
  virtual ~OperationCondition() = default;
  virtual bool Evaluate(ContentOperation* operation) = 0;
};

// An action run right after its step, whatever the step's outcome, inside the transaction.
class OperationPostProcess {
 public:
  virtual ~OperationPostProcess() = default;
  virtual void Evaluate() = 0;
};

// Thread contract: built, applied and destroyed by one thread.
class ContentOperation {
 public:
  enum { TYPE_INSERT = 0, TYPE_UPDATE = 1, TYPE_DELETE = 2 };

  ContentOperation(const Uri& uri, int type) : uri_(uri), type_(type) {}
  // Deletes the guard and the post-process when the step owns them.
  virtual ~ContentOperation() = default;
  ContentOperation(const ContentOperation&) = delete;
  ContentOperation& operator=(const ContentOperation&) = delete;

  // Null for a delete.
  virtual ContentValues* GetContentValues() = 0;
  // Null for an insert.
  virtual Selection* GetSelection() = 0;
  int GetType() const { return type_; }
  const Uri& GetUri() const { return uri_; }

  // A step holds at most one guard; setting another deletes the old one when it was owned. With
  // `owned` the step takes the object over; setting an owned object again without it hands it
  // back to the caller.
  void SetCondition(OperationCondition* condition, bool owned);
  OperationCondition* GetCondition() const { return condition_; }
  // Hands the condition the operation owns, if any, to the caller; GetCondition still names it
  // until SetCondition replaces it. For a wrapper that takes the condition's place for a while.
  std::unique_ptr<OperationCondition> ReleaseOwnedCondition() {
    return std::move(owned_condition_);
  }
  void SetPostProcess(OperationPostProcess* post_process, bool owned);
  OperationPostProcess* GetPostProcess() const { return post_process_; }

  // Rows the step changed when its batch was last applied: 0 when its guard skipped it, its
  // statement failed or it changed nothing (an insert that was ignored among them), which the
  // batch's total alone does not tell.
  int32_t GetAppliedRows() const { return applied_rows_; }
  void SetAppliedRows(int32_t rows) { applied_rows_ = rows; }

 private:
  Uri uri_;
  int type_;
  int32_t applied_rows_ = 0;
  OperationCondition* condition_ = nullptr;  // owned_condition_, or borrowed from the caller
  std::unique_ptr<OperationCondition> owned_condition_;
  OperationPostProcess* post_process_ = nullptr;  // owned_post_process_, or borrowed
  std::unique_ptr<OperationPostProcess> owned_post_process_;
};

class InsertOperation : public ContentOperation {
 public:
  InsertOperation(const Uri& uri, OpOnConflict on_conflict)
      : ContentOperation(uri, TYPE_INSERT), on_conflict_(on_conflict) {}
  ContentValues* GetContentValues() override { return &values_; }
  Selection* GetSelection() override { return nullptr; }
  OpOnConflict GetOnConflict() const { return on_conflict_; }

 private:
  ContentValues values_;
  OpOnConflict on_conflict_;
};

class UpdateOperation : public ContentOperation {
 public:
  explicit UpdateOperation(const Uri& uri) : ContentOperation(uri, TYPE_UPDATE) {}
  ContentValues* GetContentValues() override { return &values_; }
  Selection* GetSelection() override { return &selection_; }

 private:
  ContentValues values_;
  Selection selection_;
};

class DeleteOperation : public ContentOperation {
 public:
  explicit DeleteOperation(const Uri& uri) : ContentOperation(uri, TYPE_DELETE) {}
  ContentValues* GetContentValues() override { return nullptr; }
  Selection* GetSelection() override { return &selection_; }

 private:
  Selection selection_;
};

}  // namespace qv

#endif  // QV_CORE_STORE_SQLITE_CONTENT_OPERATION_H_
