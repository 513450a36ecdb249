// A device of another account shares no secret with this one, so what it says about itself rests
// on its word alone. While it still answers at an address recorded for it, a claim to be it from
// another address records nothing; a device that honestly moved leaves its old addresses silent,
// and its claim from the new one is taken. Whoever takes an old address later must not be taken
// for the device there: once a device is recorded at a new address, the recorded addresses where
// it no longer answers are forgotten.
//
// Thread contract: any thread; a call blocks while it asks (at most kClaimCheckTimeoutMs).
#ifndef QV_CORE_SERVICE_DEVICE_CLAIM_H_
#define QV_CORE_SERVICE_DEVICE_CLAIM_H_

#include <string>
#include <vector>

namespace qv {

// How long the recorded addresses are given to answer.
inline constexpr int kClaimCheckTimeoutMs = 5000;

// True when uuid names a device of another account known here with recorded addresses, host is
// none of them, and one of them still answers as that device: a claim from host must then record
// nothing. False for this account's devices, unknown uuids and devices without addresses. When
// true and answering is given, it receives the recorded address that answered. When false and
// silent is given, it receives the recorded addresses that were asked and did not answer as that
// device: once the claim from host is recorded, they no longer count as the device's.
bool StillAnswersElsewhere(const std::string& uuid, const std::string& host,
                           std::string* answering = nullptr,
                           std::vector<std::string>* silent = nullptr);

// The addresses recorded for the device with that id other than host, in table order; *recorded
// is set to whether host is recorded for it too. A device that answers at one address keeps the
// others only where it still answers (see AskOtherAddressesAgain).
std::vector<std::string> OtherRecordedAddresses(int device_id, const std::string& host,
                                                bool* recorded);

// A device that answered at `answering` and has other addresses (recorded, or just forgotten
// because it moved): each is asked again. A device of this account is asked the sealed question
// bound to each address, which a host there cannot answer for it; a device of another account
// has no such question and is taken at its word.
struct OtherAddresses {
  std::string uuid;
  std::string answering;
  int route_port = 0;
  bool sealed = false;
  // The hosts were forgotten already (a device of this account that moved): those where it
  // answers sealed and bound are recorded again. Otherwise those where it does not answer as
  // itself are forgotten.
  bool forgotten = false;
  std::vector<std::string> hosts;
};
// Asks every listed address at once (one answer time in all), then forgets or records again as
// OtherAddresses says.
void AskOtherAddressesAgain(const std::vector<OtherAddresses>& devices);

// Forgets the addresses in silent of the device with that uuid (answering excepted): what comes
// from them no longer counts as the device's. Logged with the address it answers at instead.
void ForgetSilentAddresses(const std::string& uuid, const std::vector<std::string>& silent,
                           const std::string& answering);

}  // namespace qv

#endif  // QV_CORE_SERVICE_DEVICE_CLAIM_H_
