// Uuids of devices, syncs and trees: 36 lower-case characters in groups of 8-4-4-4-12.
#ifndef QV_CORE_FOUNDATION_BASE_UUID_H_
#define QV_CORE_FOUNDATION_BASE_UUID_H_

#include <string>
#include <string_view>

namespace qv {

// A new random uuid in lower case.
void OsGenUuid(std::string* out);

// True only for the lower-case 8-4-4-4-12 hexadecimal form this system writes. Every uuid that
// comes from a peer passes here before it names a database file or reaches a table.
bool IsValidUuid(std::string_view text);

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_BASE_UUID_H_
