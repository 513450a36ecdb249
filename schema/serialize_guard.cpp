#include "schema/serialize_guard.h"

#include <google/protobuf/message_lite.h>

#include <climits>
#include <cstdint>

namespace qv {

namespace {

// The wire format limits a message to 2 GiB; the runtime refuses larger ones on its own paths.
constexpr size_t kMaxMessageSize = INT_MAX;

}  // namespace

bool SerializeToArrayChecked(const google::protobuf::MessageLite& msg, void* buf, size_t size) {
  if (!msg.IsInitialized()) return false;
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on.
  const size_t need = msg.ByteSizeLong();
  if (need != size || need > kMaxMessageSize) return false;
  if (need > 0 && buf == nullptr) return false;
  uint8_t* const start = static_cast<uint8_t*>(buf);
  const uint8_t* end = msg.SerializeWithCachedSizesToArray(start);
  return static_cast<size_t>(end - start) == need;
}

bool SerializeToStringChecked(const google::protobuf::MessageLite& msg, std::string* out) {
  if (out == nullptr || !msg.IsInitialized()) return false;
  std::string bytes;
  if (!msg.SerializePartialToString(&bytes)) return false;  // too large
  out->swap(bytes);
  return true;
}

}  // namespace qv
