// The device-information questions that wait to be asked of single addresses (a peer that
// discovery just found, an address that named a known device's tree). Each would hold an inner
// worker for the whole answer time if asked on its own, so they are asked together: one pass at
// a time takes a bounded number of them into one batch, while the other inner workers stay free
// for sync. Addresses that stayed silent when asked go last and in passes of their own, so that
// any number of them cannot keep a device that answers from being asked, nor its answer waiting.
//
// Thread contract: any thread; one mutex guards the whole state and is held only inside calls.
#ifndef QV_CORE_SERVICE_DEVICE_INFO_QUESTIONS_H_
#define QV_CORE_SERVICE_DEVICE_INFO_QUESTIONS_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/foundation/base/mutex.h"

namespace qv {

struct DeviceInfoQuestion {
  std::string host;
  int port = 0;
  bool is_ipv6 = false;
  bool has_sync = false;  // about the sync sync_uuid (another account's device), else the account
  std::string sync_uuid;

  bool operator==(const DeviceInfoQuestion& other) const {
    return host == other.host && port == other.port && has_sync == other.has_sync &&
           sync_uuid == other.sync_uuid;
  }
};

class DeviceInfoQuestions {
 public:
  using Clock = std::chrono::steady_clock;
  // Questions asked at once by one pass: one socket each.
  static constexpr size_t kPassMax = 64;
  // Questions waiting for a pass.
  static constexpr size_t kWaitingMax = 1024;
  // Addresses remembered as silent, and for how long.
  static constexpr size_t kSilentMax = 4096;
  static constexpr Clock::duration kSilentFor = std::chrono::minutes(10);
  // A known device's addresses are asked about again at most once per this, per device and
  // purpose (heard at a new address; its other recorded addresses while it answers at one); at
  // most kPacedMax devices are paced at once.
  static constexpr Clock::duration kAskAgainEvery = std::chrono::seconds(20);
  static constexpr size_t kPacedMax = 4096;

  // The process-wide queue of the inner workers.
  static DeviceInfoQuestions* Get();

  // Queues the question. False when the same question already waits, or when the queue is full
  // and nothing waiting is of a silent address that the question could replace.
  bool Add(const DeviceInfoQuestion& question, Clock::time_point now);
  // Starts a pass: false while another pass runs or when nothing waits. Else *pass receives at
  // most kPassMax questions in the order queued: those of addresses not found silent, or when
  // there are none, those of silent addresses.
  bool BeginPass(std::vector<DeviceInfoQuestion>* pass, Clock::time_point now);
  // Ends the pass: the addresses in silent are remembered as silent, those in answered are
  // forgotten as such. When questions still wait, *next receives a copy of the first of them, for
  // a request that wakes the next pass (queueing it again changes nothing), and true is returned.
  bool EndPass(const std::vector<std::string>& answered, const std::vector<std::string>& silent,
               Clock::time_point now, DeviceInfoQuestion* next);
  // The periodic pass holds the same slot as a pass of waiting questions, so that the two never
  // ask at once (each question holds a socket and its connection). True when the slot was free
  // and is now held. While it answers false the periodic pass is owed the slot: no new pass of
  // waiting questions starts, so the one that runs is the last it waits for. The questions that
  // waited through a periodic pass get the slot first once it ends (a moved device that asked
  // meanwhile is not kept waiting by one periodic pass after another): until a pass of them has
  // begun, it answers false without being owed anything.
  bool BeginPeriodicPass();
  // Gives up a periodic pass that never got the slot (shutdown, or a wait past its bound). When
  // the slot is free and questions wait (refused while the slot was owed), *next receives the
  // first of them and true is returned, as from EndPass.
  bool CancelPeriodicPass(DeviceInfoQuestion* next);
  // Ends the periodic pass; *next and the result as EndPass.
  bool EndPeriodicPass(DeviceInfoQuestion* next);

  // True, and the time noted, when the device key (a purpose and a device uuid) was not asked
  // about within kAskAgainEvery; false otherwise, and when kPacedMax others wait out their time.
  bool TakeAskAgain(const std::string& key, Clock::time_point now);

  size_t waiting() const;
  // True when a question to host waits.
  bool WaitsFor(const std::string& host) const;
  bool IsSilent(const std::string& host, Clock::time_point now) const;

 private:
  bool IsSilentLocked(const std::string& host, Clock::time_point now) const REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::deque<DeviceInfoQuestion> waiting_ GUARDED_BY(mutex_);
  std::map<std::string, Clock::time_point> silent_ GUARDED_BY(mutex_);       // address: when
  std::map<std::string, Clock::time_point> asked_again_ GUARDED_BY(mutex_);  // key: when
  bool in_pass_ GUARDED_BY(mutex_) = false;
  bool periodic_owed_ GUARDED_BY(mutex_) = false;
  // Set when a periodic pass ends with questions waiting, cleared when a pass of them begins.
  bool questions_owed_ GUARDED_BY(mutex_) = false;
};

}  // namespace qv

#endif  // QV_CORE_SERVICE_DEVICE_INFO_QUESTIONS_H_
