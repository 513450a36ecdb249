// Signed counters shared between threads; every operation is sequentially consistent.
#ifndef QV_CORE_FOUNDATION_BASE_ATOMIC_INT_H_
#define QV_CORE_FOUNDATION_BASE_ATOMIC_INT_H_

#include <stdint.h>

#include <atomic>

namespace qv {

class AtomicInt32 {
 public:
  explicit AtomicInt32(int32_t value = 0) : value_(value) {}
  AtomicInt32(const AtomicInt32&) = delete;
  AtomicInt32& operator=(const AtomicInt32&) = delete;

  int32_t value() const { return value_.load(); }
  // Each returns the value before the change.
  int32_t FetchAndInc(int32_t n) { return value_.fetch_add(n); }
  int32_t FetchAndSub(int32_t n) { return value_.fetch_sub(n); }

 private:
  std::atomic<int32_t> value_;
};

class AtomicInt64 {
 public:
  explicit AtomicInt64(int64_t value = 0) : value_(value) {}
  AtomicInt64(const AtomicInt64&) = delete;
  AtomicInt64& operator=(const AtomicInt64&) = delete;

  int64_t value() const { return value_.load(); }
  void set_value(int64_t v) { value_.store(v); }
  // Each returns the value before the change.
  int64_t FetchAndInc(int64_t n) { return value_.fetch_add(n); }
  int64_t FetchAndSub(int64_t n) { return value_.fetch_sub(n); }

 private:
  std::atomic<int64_t> value_;
};

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_BASE_ATOMIC_INT_H_
