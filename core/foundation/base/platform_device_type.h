// The type this device announces to peers. Peers skip phones when they list folders and fetch
// single files, so a desktop build must not describe itself as one.
#ifndef QV_CORE_FOUNDATION_BASE_PLATFORM_DEVICE_TYPE_H_
#define QV_CORE_FOUNDATION_BASE_PLATFORM_DEVICE_TYPE_H_

#include "kernel.pb.h"

namespace qv {

// On the wire as it is; the device table stores its own code for it (the Linux code, 2).
inline constexpr MsgDeviceType kOsDeviceType = DT_LINUX;

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_BASE_PLATFORM_DEVICE_TYPE_H_
