// A device of another account shares no secret with this one, so what it says about itself rests
// on its word alone. While it still answers at an address recorded for it, a claim to be it from
// another address records nothing; a device that honestly moved leaves its old addresses silent,
// and its claim from the new one is taken.
//
// Thread contract: any thread; a call blocks while it asks (at most kClaimCheckTimeoutMs).
#ifndef QV_CORE_SERVICE_DEVICE_CLAIM_H_
#define QV_CORE_SERVICE_DEVICE_CLAIM_H_

#include <string>

namespace qv {

// How long the recorded addresses are given to answer.
inline constexpr int kClaimCheckTimeoutMs = 5000;

// True when uuid names a device of another account known here with recorded addresses, host is
// none of them, and one of them still answers as that device: a claim from host must then record
// nothing. False for this account's devices, unknown uuids and devices without addresses. When
// true and answering is given, it receives the recorded address that answered.
bool StillAnswersElsewhere(const std::string& uuid, const std::string& host,
                           std::string* answering = nullptr);

}  // namespace qv

#endif  // QV_CORE_SERVICE_DEVICE_CLAIM_H_
