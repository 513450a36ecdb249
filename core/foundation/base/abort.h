// The process-wide abort flag: raised at shutdown so that every long wait or loop ends promptly.
#ifndef QV_CORE_FOUNDATION_BASE_ABORT_H_
#define QV_CORE_FOUNDATION_BASE_ABORT_H_

namespace qv {

// Raises the flag; it stays raised until ResetAbortFlag (called by start-up's AbortInit).
void Abort();
// Lock-free read, safe from any thread.
bool IsAborted();
// Lowers the flag. Only start-up (and tests that raised the flag) call it.
void ResetAbortFlag();

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_BASE_ABORT_H_
