// What the router tells an outer worker about the peer behind a request. The router reads the
// peer's address from the request's first frame (ZeroMQ's "Peer-Address" property, which the
// library drops once a frame is sent on) and passes it inside the reply address that the worker
// echoes back: one byte with the length of the peer's routing identity, the identity, then the
// address text. The peer wire does not change. Also the address forms that peers compare, and
// the binding of an account-sealed device answer to the address its question was sent to.
#ifndef QV_CORE_SERVICE_PEER_ADDRESS_H_
#define QV_CORE_SERVICE_PEER_ADDRESS_H_

#include <string>

namespace qv {

// The reply address of a peer request. identity is at most 255 bytes (ZeroMQ's own limit).
std::string EncodePeerEnvelope(const std::string& identity, const std::string& address);
// False when frame is not an encoded envelope. Either out may be null.
bool DecodePeerEnvelope(const std::string& frame, std::string* identity, std::string* address);

// The canonical numeric text of an IPv4 or IPv6 address: an IPv4-mapped IPv6 address becomes its
// IPv4 text, IPv6 texts take their shortest form. A text that is not a numeric address is
// returned as it is (no name lookup).
std::string CanonicalHostAddress(const std::string& host);
// True when both texts name the same numeric address ("::ffff:10.0.0.1" equals "10.0.0.1").
bool SameHostAddress(const std::string& a, const std::string& b);

// True when host names an address of one of this machine's interfaces (loopback included), read
// afresh on each call so that an address added a moment ago counts.
bool IsOwnHostAddress(const std::string& host);

// What binds an answer to an account-sealed device question: the lower-case hex SHA-1 of nonce,
// "\n", host, "\n", uuid. host is the address the question names, uuid the answering device's.
std::string DeviceInfoBinding(const std::string& nonce, const std::string& host,
                              const std::string& uuid);

}  // namespace qv

#endif  // QV_CORE_SERVICE_PEER_ADDRESS_H_
