// Plugs the sync engine (core/sync) into the kernel: the refresh and sync worker pools and the
// local work that the inner workers run on this device's trees.
#ifndef QV_CORE_SERVICE_SYNC_ENGINE_REGISTRATION_H_
#define QV_CORE_SERVICE_SYNC_ENGINE_REGISTRATION_H_

namespace qv {

// Installs the engine's worker factories (unless a program or test installed its own) and its
// local work hooks. Called by start-up before the workers are made; calling it again changes
// nothing. Any thread.
void RegisterSyncEngine();

}  // namespace qv

#endif  // QV_CORE_SERVICE_SYNC_ENGINE_REGISTRATION_H_
