// Uuids that tests can name by number.
#ifndef QV_TESTS_SUPPORT_NUMBERED_UUID_H_
#define QV_TESTS_SUPPORT_NUMBERED_UUID_H_

#include <string>

namespace qv::test {

// A valid uuid that differs for each n and is the same for the same n
// ("00000000-0000-4000-8000-" and n in twelve digits).
std::string Uuid(int n);

}  // namespace qv::test

#endif  // QV_TESTS_SUPPORT_NUMBERED_UUID_H_
