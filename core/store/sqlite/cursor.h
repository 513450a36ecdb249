// Cursors over query results and the objects whose life is tied to a cursor's.
#ifndef QV_CORE_STORE_SQLITE_CURSOR_H_
#define QV_CORE_STORE_SQLITE_CURSOR_H_

#include <stdint.h>

#include <memory>
#include <vector>

namespace qv {

// Something that must live exactly as long as one cursor (a held connection mutex, a reference
// on the provider that made the cursor). Destroying it releases what it holds.
class ICursor2Deallocator {
 public:
  virtual ~ICursor2Deallocator() = default;
};

// A cursor over the rows of one query. A cursor made by a provider holds that database's
// connection mutex until it is destroyed, so every other thread that uses the database waits
// meanwhile: keep cursors short-lived, collect the rows, destroy the cursor, and only then write.
//
// Thread contract: a cursor is created, read and destroyed by one thread.
class ICursor2 {
 public:
  ICursor2() = default;
  // Releases the deallocators in the order they were added, after the derived class has
  // released its statement.
  virtual ~ICursor2();
  ICursor2(const ICursor2&) = delete;
  ICursor2& operator=(const ICursor2&) = delete;

  virtual bool MoveToNext() = 0;
  virtual bool IsAfterLast() = 0;
  virtual bool GetBool(int column) = 0;
  virtual int32_t GetInt32(int column) = 0;
  virtual int64_t GetInt64(int column) = 0;
  // Never null: an SQL NULL reads as "". Valid until the next MoveToNext or the destruction.
  virtual const char* GetString(int column) = 0;
  virtual const void* GetBlobBase(int column) = 0;
  virtual int32_t GetBlobSize(int column) = 0;

  // Takes ownership.
  void AddDealloctor(ICursor2Deallocator* deallocator);

 private:
  std::vector<std::unique_ptr<ICursor2Deallocator>> deallocators_;
};

// A cursor with no rows: what a query gets when no provider serves its authority.
class NullCursor : public ICursor2 {
 public:
  bool MoveToNext() override { return false; }
  bool IsAfterLast() override { return true; }
  bool GetBool(int) override { return false; }
  int32_t GetInt32(int) override { return 0; }
  int64_t GetInt64(int) override { return 0; }
  const char* GetString(int) override { return ""; }
  const void* GetBlobBase(int) override { return nullptr; }
  int32_t GetBlobSize(int) override { return 0; }
  virtual void Cleanup() {}
};

}  // namespace qv

#endif  // QV_CORE_STORE_SQLITE_CURSOR_H_
