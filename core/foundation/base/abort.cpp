/*
 * Keeps the flag in one atomic, so raising, reading and lowering it need no mutex.
 */
#include "core/foundation/base/abort.h"

#include <atomic>

namespace qv {
namespace {
std::atomic<bool> g_aborted{false};
}  // namespace

void Abort() { g_aborted.store(true); }
bool IsAborted() { return g_aborted.load(); }
void ResetAbortFlag() { g_aborted.store(false); }

}  // namespace qv
