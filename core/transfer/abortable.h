// The abort switch of one thread whose work polls it between chunks: a transfer connection or a
// download thread.
#ifndef QV_CORE_TRANSFER_ABORTABLE_H_
#define QV_CORE_TRANSFER_ABORTABLE_H_

namespace qv {

class IAbortable {
 public:
  virtual ~IAbortable() = default;
  // Any thread may call both.
  virtual void Abort() = 0;
  virtual bool IsAborted() = 0;
};

}  // namespace qv

#endif  // QV_CORE_TRANSFER_ABORTABLE_H_
