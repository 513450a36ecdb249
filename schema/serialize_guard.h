// Serialisation that refuses incomplete messages.
//
// The protocol-buffer runtime either aborts the process (SerializeToArray with an unset required
// field) or silently writes a message that no peer can parse (ByteSizeLong followed by
// SerializeWithCachedSizesToArray). Every place that turns a message into bytes goes through these
// functions instead, so an incomplete message becomes an ordinary failure that the caller reports
// (the message framing reports it as ERR_INVALID_MSG). The caller logs: it knows what it was
// sending, and InitializationErrorString() names the missing fields without revealing any values.
//
// Thread contract: none of its own; the message must not be modified by another thread meanwhile.
#ifndef QV_SCHEMA_SERIALIZE_GUARD_H_
#define QV_SCHEMA_SERIALIZE_GUARD_H_

#include <cstddef>
#include <string>

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace qv {

// Serialises `msg` into `buf`, which must be exactly msg.ByteSizeLong() bytes (a frame allocated
// for this message). Returns false and leaves `buf` untouched when a required field is unset
// anywhere in the message, when `size` is not the message's size, or when the message is too
// large for the wire format.
[[nodiscard]] bool SerializeToArrayChecked(const google::protobuf::MessageLite& msg, void* buf,
                                           size_t size);

// Replaces `*out` with the serialised `msg`. Returns false and leaves `*out` unchanged on the same
// failures as SerializeToArrayChecked.
[[nodiscard]] bool SerializeToStringChecked(const google::protobuf::MessageLite& msg,
                                            std::string* out);

}  // namespace qv

#endif  // QV_SCHEMA_SERIALIZE_GUARD_H_
