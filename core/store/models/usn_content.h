// Seeding the update sequence number from the File tables of every tree.
#ifndef QV_CORE_STORE_MODELS_USN_CONTENT_H_
#define QV_CORE_STORE_MODELS_USN_CONTENT_H_

#include <stdint.h>

#include <string>

#include "core/foundation/base/errors.h"
#include "core/syncbase/usn.h"

namespace qv {

// The highest usn in the tree's File table (0 for an empty table); ERR_CONTENT when the table
// cannot be read (no provider for the tree).
[[nodiscard]] err_t GetTreeMaxUsnFromContent(const std::string& tree_uuid, int64_t* max_usn);

// Seeds usn with one more than the highest usn of every normal tree's File table. The first
// failure is returned and usn left as it was. Called by start-up before any worker runs.
[[nodiscard]] err_t GetMaxUsnFromContent();

}  // namespace qv

#endif  // QV_CORE_STORE_MODELS_USN_CONTENT_H_
