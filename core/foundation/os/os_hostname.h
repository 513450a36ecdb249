// The machine's host name, which becomes the device name of a new account.
#ifndef QV_CORE_FOUNDATION_OS_OS_HOSTNAME_H_
#define QV_CORE_FOUNDATION_OS_OS_HOSTNAME_H_

#include <string>

namespace qv {

// 0 with the host name in out; -1 with out emptied when it cannot be read (or is longer than
// 72 bytes). Safe from any thread.
int OsGetHostname(std::string* out);

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_OS_OS_HOSTNAME_H_
