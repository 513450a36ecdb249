#include "core/service/issue_device_info_handler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core/foundation/account/config.h"
#include "core/foundation/base/abort.h"
#include "core/foundation/base/log.h"
#include "core/foundation/base/mutex.h"
#include "core/foundation/base/uuid.h"
#include "core/foundation/messaging/inner_request.h"
#include "core/foundation/messaging/issue_requests.h"
#include "core/foundation/os/os_socket_address.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/inproc_endpoints.h"
#include "core/service/device_claim.h"
#include "core/service/device_info_questions.h"
#include "core/service/peer_address.h"
#include "core/service/peer_rights.h"
#include "core/store/content/content_resolver.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_dht_peer.h"
#include "core/store/content/table_sync.h"
#include "core/store/peers/store_device.h"
#include "core/store/sqlite/selection.h"

namespace qv {
namespace {

struct PeerRow {
  std::string host;
  int port = 0;
  bool is_ipv6 = false;
};

// The peer rows stored under an info hash, in table order.
std::vector<PeerRow> PeersOfHash(const std::string& info_hash) {
  std::vector<PeerRow> peers;
  Selection selection("%s = ?", TableDHTPeer::COLUMN_INFO_HASH);
  selection.Put(info_hash);
  const char* columns[] = {TableDHTPeer::COLUMN_PEER_HOST, TableDHTPeer::COLUMN_PEER_PORT,
                           TableDHTPeer::COLUMN_PEER_IS_IPV6};
  std::unique_ptr<ICursor2> cursor =
      GetContentResolver()->sQuery(TableDHTPeer::URI, columns, 3, &selection, nullptr);
  while (cursor && cursor->MoveToNext()) {
    const char* host = cursor->GetString(0);
    peers.push_back({host ? host : "", cursor->GetInt32(1), cursor->GetBool(2)});
  }
  return peers;
}

// The shared syncs whose peers the periodic pass asks: those this device announces.
std::vector<std::string> NormalSharedSyncUuids() { return AnnouncedSharedSyncUuids(); }

std::string HashOf(const std::string& text) {
  std::string hex;
  (void)Sha1Hex(text, &hex);
  return hex;
}

// The questions of the periodic pass: every peer of the account's hash, then every peer of each
// shared sync's hash, at most kPeriodicPassMax. Anyone can announce those hashes from any number
// of addresses, so the addresses recorded for known devices go first and the rest in an order
// that changes from pass to pass.
std::vector<DeviceInfoQuestion> PeriodicQuestions() {
  std::vector<DeviceInfoQuestion> all;
  for (const PeerRow& peer : PeersOfHash(HashOf(Config::account_name()))) {
    all.push_back({peer.host, peer.port, peer.is_ipv6, false, std::string()});
  }
  for (const std::string& sync_uuid : NormalSharedSyncUuids()) {
    for (const PeerRow& peer : PeersOfHash(HashOf(sync_uuid))) {
      all.push_back({peer.host, peer.port, peer.is_ipv6, true, sync_uuid});
    }
  }
  if (all.size() <= kPeriodicPassMax) return all;
  std::vector<DeviceInfoQuestion> known;
  std::vector<DeviceInfoQuestion> others;
  for (DeviceInfoQuestion& question : all) {
    (IsKnownPeerAddress(question.host) ? known : others).push_back(std::move(question));
  }
  static std::mt19937 shuffle_order{std::random_device{}()};
  static Mutex shuffle_mutex;
  {
    MutexAuto lock(&shuffle_mutex);
    std::shuffle(others.begin(), others.end(), shuffle_order);
  }
  QV_LOG_W("IssueDeviceInfo asks %zu of %zu peers", kPeriodicPassMax, all.size());
  for (DeviceInfoQuestion& question : others) known.push_back(std::move(question));
  known.resize(kPeriodicPassMax);
  return known;
}

// Set while a periodic pass runs on one of the inner workers.
std::atomic<bool> periodic_running{false};
// How long a periodic pass waits for the slot of passes (a pass of waiting questions ends well
// within this: its answer time, then storing its answers).
constexpr auto kPeriodicSlotWait = std::chrono::seconds(30);

}  // namespace

void QueueDeviceInfoQuestion(const DeviceInfoQuestion& question) {
  // Waiting from now on, whether or not an inner worker is free to take the request: a periodic
  // pass that ends meanwhile lets it go before the next one (see BeginPeriodicPass).
  (void)DeviceInfoQuestions::Get()->Add(question, DeviceInfoQuestions::Clock::now());
  IssueDeviceInfoRequest request;
  MsgUri* uri = request.mutable_msg()->mutable_uri();
  uri->set_host(question.host);
  uri->set_port(question.port);
  uri->set_is_ipv6(question.is_ipv6);
  if (question.has_sync) request.mutable_msg()->set_sync_uuid(question.sync_uuid);
  IssuePushSocket(inner_pull_fronter_uri).Send(&request);
}

bool IsBoundDeviceAnswer(const MsgDeviceInfoRequest& question,
                         const MsgDeviceInfoResponse& answer) {
  return question.has_asked_host() && question.has_nonce() && answer.has_answered_host() &&
         answer.has_binding() && SameHostAddress(answer.answered_host(), question.asked_host()) &&
         answer.binding() ==
             DeviceInfoBinding(question.nonce(), question.asked_host(), answer.device().uuid());
}

IssueDeviceInfoReq::IssueDeviceInfoReq(const std::string& host_in, int port_in, bool ipv6)
    : is_ipv6(ipv6), is_mine(true) {
  host = host_in;
  port = port_in;
  is_encrypt = true;
  MsgDeviceInfoRequest* question = request_.mutable_msg();
  question->set_device_uuid(Config::device_uuid());
  question->set_asked_host(CanonicalHostAddress(host_in));
  std::string nonce;
  OsGenUuid(&nonce);
  question->set_nonce(nonce);
}

err_t IssueDeviceInfoReq::RecvResponse() {
  if (err_t rc = IssueRequest::RecvResponse(); rc != ERR_OK || !is_mine) return rc;
  // The sealed answer came back from the address asked, which proves only that something there
  // could pass the question on. The device that answered names where it was asked, and only it
  // and this device know the nonce that the binding covers.
  if (!IsBoundDeviceAnswer(request_.msg(), response_.msg())) {
    QV_LOG_W("Ignore a device answer from (%s): not bound to the address asked", host.c_str());
    return ERR_INVALID_MSG;
  }
  return ERR_OK;
}

IssueDeviceInfoReq::IssueDeviceInfoReq(const std::string& host_in, int port_in, bool ipv6,
                                       const std::string& sync_uuid)
    : is_ipv6(ipv6), is_mine(false) {
  host = host_in;
  port = port_in;
  is_encrypt = false;
  // The host was found only because it announced the sync's hash, which anyone may do: the
  // question names the sync by that hash, so that a stranger learns no uuid it could then speak
  // about the sync with. A device that takes part knows which sync is meant.
  request_.mutable_msg()->set_sync_uuid(HashOf(sync_uuid));
  request_.mutable_msg()->set_device_uuid(Config::device_uuid());
}

err_t IssueDeviceInfoHandler::HandleMessage(const ZmqSocket& socket, const MsgHead&, void*) {
  const MsgIssueDeviceInfoRequest& request = msg();
  const bool named = request.has_uri();
  std::vector<DeviceInfoQuestion> questions;
  bool periodic = false;
  bool aborted_seen = false;
  // Clears the periodic pass's mark on every way out.
  struct EndPeriodic {
    bool* periodic;
    ~EndPeriodic() {
      if (*periodic) periodic_running = false;
    }
  } end_periodic{&periodic};
  if (named) {
    // The question joins the waiting ones; the pass that runs (here or on another worker) asks
    // them together, and this worker is free again at once when one already runs.
    DeviceInfoQuestion question;
    question.host = request.uri().host();
    question.port = request.uri().port();
    question.is_ipv6 = request.uri().is_ipv6();
    question.has_sync = request.has_sync_uuid();
    question.sync_uuid = request.sync_uuid();
    DeviceInfoQuestions* waiting = DeviceInfoQuestions::Get();
    (void)waiting->Add(question, DeviceInfoQuestions::Clock::now());
    if (!waiting->BeginPass(&questions, DeviceInfoQuestions::Clock::now())) {
      (void)IssueDeviceInfoResponse().SendTo(socket);
      return ERR_OK;
    }
  } else {
    // A periodic pass asks every known peer: one that starts while another runs would only ask
    // the same peers again, and both would hold a worker for the whole answer time.
    if (periodic_running.exchange(true)) {
      (void)IssueDeviceInfoResponse().SendTo(socket);
      return ERR_OK;
    }
    periodic = true;
    // It waits for the pass of waiting questions that runs (at most its answer time and the
    // storing of its answers), so that question sockets are never open for both at once.
    DeviceInfoQuestions* passes = DeviceInfoQuestions::Get();
    const auto given_up = std::chrono::steady_clock::now() + kPeriodicSlotWait;
    while (!passes->BeginPeriodicPass()) {
      // The questions that waited through the last periodic pass go first: asked here, on the
      // worker this pass holds anyway, rather than left for one that may be busy for a while.
      std::vector<DeviceInfoQuestion> owed;
      if (passes->BeginPass(&owed, DeviceInfoQuestions::Clock::now())) {
        QV_LOG_I("Start IssueDeviceInfo of %zu waiting peers before the periodic pass",
                 owed.size());
        if (!AskRound(socket, owed, /*named=*/true)) return ERR_OK;
        continue;
      }
      if (IsAborted() || std::chrono::steady_clock::now() >= given_up) {
        QV_LOG_W("IssueDeviceInfo periodic pass skipped: a pass of new peers still runs");
        DeviceInfoQuestion next;
        if (passes->CancelPeriodicPass(&next) && !IsAborted()) QueueDeviceInfoQuestion(next);
        (void)IssueDeviceInfoResponse().SendTo(socket);
        return ERR_OK;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    questions = PeriodicQuestions();
  }
  // Ends the periodic pass's hold of the slot on every way out, and wakes the questions that
  // waited for it.
  struct EndPeriodicSlot {
    bool* periodic;
    bool* aborted;
    ~EndPeriodicSlot() {
      DeviceInfoQuestion next;
      if (*periodic && DeviceInfoQuestions::Get()->EndPeriodicPass(&next) && !*aborted) {
        QueueDeviceInfoQuestion(next);
      }
    }
  } end_periodic_slot{&periodic, &aborted_seen};
  QV_LOG_I("Start IssueDeviceInfo");
  // The periodic pass asks in rounds of at most a pass's worth, so that no more question sockets
  // are open at once than in a pass of waiting questions.
  for (size_t first = 0; first == 0 || first < questions.size();
       first += DeviceInfoQuestions::kPassMax) {
    const size_t end = std::min(questions.size(), first + DeviceInfoQuestions::kPassMax);
    if (!AskRound(
            socket,
            std::vector<DeviceInfoQuestion>(questions.begin() + first, questions.begin() + end),
            named)) {
      aborted_seen = true;
      return ERR_OK;
    }
  }
  (void)IssueDeviceInfoResponse().SendTo(socket);
  QV_LOG_I("End IssueDeviceInfo");
  return ERR_OK;
}

bool IssueDeviceInfoHandler::AskRound(const ZmqSocket& socket,
                                      const std::vector<DeviceInfoQuestion>& questions,
                                      bool named) {
  // The account the questions are sealed for: an answer speaks for it only.
  const std::string asked_token = Config::token_sha1();
  IssueRequests<IssueDeviceInfoReq> batch(GetDefaultAbort());
  batch.set_timeout(kIssueDeviceInfoTimeoutMs);
  for (const DeviceInfoQuestion& question : questions) {
    if (question.has_sync) {
      batch.IssueOneRequest(new IssueDeviceInfoReq(question.host, question.port, question.is_ipv6,
                                                   question.sync_uuid));
    } else {
      batch.IssueOneRequest(new IssueDeviceInfoReq(question.host, question.port, question.is_ipv6));
    }
  }

  IssueDeviceInfoResponse response;
  // The addresses recorded for the devices that answered, besides the one each answered at, to
  // be asked again once every answer is recorded: a silent old address costs the round one
  // answer time after the device is recorded where it answers, never before.
  std::vector<OtherAddresses> ask_again;
  // A sealed answer bound to the address asked is this account's device itself, there: it is
  // stored as it comes, so that a moved device is recorded at once, not after the silent
  // addresses of the same round have had their whole answer time. Another account's answer is
  // only its word: checking it asks its recorded addresses, which must not eat into the batch's
  // deadline, so those are stored once every answer is in.
  std::vector<IssueDeviceInfoReq*> answers;
  std::set<IssueDeviceInfoReq*> heard;
  for (;;) {
    if (IsAborted()) break;
    IssueDeviceInfoReq* answered = batch.RecvNextResponsedRequest();
    if (answered == nullptr) break;
    heard.insert(answered);
    if (answered->error != ERR_OK) continue;
    if (answered->is_mine) {
      StoreAnswer(answered, asked_token, named, &ask_again);
    } else {
      answers.push_back(answered);
    }
  }
  if (named) {
    std::vector<std::string> answered_hosts;
    std::vector<std::string> silent_hosts;
    for (int i = 0; i < batch.size(); ++i) {
      IssueDeviceInfoReq* asked = batch.at(i);
      (heard.count(asked) ? answered_hosts : silent_hosts).push_back(asked->host);
    }
    DeviceInfoQuestion next;
    if (DeviceInfoQuestions::Get()->EndPass(answered_hosts,
                                            IsAborted() ? std::vector<std::string>() : silent_hosts,
                                            DeviceInfoQuestions::Clock::now(), &next) &&
        !IsAborted()) {
      // Queued again, it starts the next pass on whichever worker takes it.
      QueueDeviceInfoQuestion(next);
    }
  }
  for (IssueDeviceInfoReq* answered : answers) {
    if (IsAborted()) break;
    StoreAnswer(answered, asked_token, named, &ask_again);
  }
  if (!IsAborted()) AskOtherAddressesAgain(ask_again);
  if (IsAborted()) {
    // Shutting down: nothing is recorded. The answer only completes the worker's reply, which
    // the router drops.
    (void)response.SendTo(socket);
    return false;
  }
  batch.UpdateDeviceInDatabase();
  return true;
}

void IssueDeviceInfoHandler::StoreAnswer(IssueDeviceInfoReq* answered,
                                         const std::string& asked_token, bool named,
                                         std::vector<OtherAddresses>* ask_again) {
  // This device's passphrase changed while the round waited: the device answered for the old
  // account, and taking it as this device's own now would undo the change for it.
  if (answered->is_mine && Config::token_sha1() != asked_token) {
    QV_LOG_W("Ignore answer of Device(%s): the account changed since it was asked",
             answered->response().device().uuid().c_str());
    return;
  }
  const MsgDevice& device = answered->response().device();
  // An account answer is bound to the address asked; another account's is only its word.
  std::vector<std::string> silent;
  if (!answered->is_mine &&
      StillAnswersElsewhere(device.uuid(), answered->host, nullptr, &silent)) {
    return;
  }
  // Forgotten before the new address is recorded, so that nothing counts the device at both.
  ForgetSilentAddresses(device.uuid(), silent, answered->host);
  bool was_recorded = false;
  std::vector<std::string> moved_from;
  {
    Selection by_uuid("%s = ?", TableDevice::COLUMN_UUID);
    by_uuid.Put(device.uuid());
    const int known =
        GetContentResolver()->sQueryInt32(TableDevice::URI, TableDevice::COLUMN_ID, -1, by_uuid);
    if (known > TableDevice::LOCAL_DEVICE_ID) {
      moved_from = OtherRecordedAddresses(known, answered->host, &was_recorded);
    }
  }
  // This account's device answered, sealed and bound, at an address not recorded for it: it
  // moved, or has one more address. Its old addresses stop counting at once, before the new
  // one is recorded, and are recorded again after where it still answers; so neither a host
  // that takes an old address nor a silent one waits on the new address.
  // At an address no socket could reach again (nothing is recorded there), the old ones are
  // only asked after, and kept where it still answers.
  const bool at_new = answered->is_mine && !was_recorded && !moved_from.empty();
  std::string recordable;
  const bool moved = at_new && RecordableHostAddress(answered->host, &recordable);
  if (moved) ForgetSilentAddresses(device.uuid(), moved_from, answered->host);
  const int id = StoreDeviceIntoDatabase(device, answered->host.c_str(), answered->is_mine,
                                         answered->is_ipv6, false);
  if (id == TableDevice::LOCAL_DEVICE_ID) return;
  if (id == -1) {
    QV_LOG_W("StoreDeviceIntoDatabase(%s) fail", answered->host.c_str());
    return;
  }
  // A device that moved is synced with at once, in whichever pass heard it: what it asked from
  // its new address before it was recorded there was refused.
  if (named || moved) {
    IssuePushDeviceInfo(id);
    IssueSyncWithDevice(id);
  }
  if (at_new) {
    ask_again->push_back(
        {device.uuid(), answered->host, device.route_port(), true, moved, std::move(moved_from)});
    return;
  }
  // While the device answers at an address recorded for it, its others are asked at a modest
  // pace, so that one it dropped stops counting as it long before it would expire.
  bool recorded_here = false;
  std::vector<std::string> others = OtherRecordedAddresses(id, answered->host, &recorded_here);
  if (others.empty() || !recorded_here) return;
  if (!DeviceInfoQuestions::Get()->TakeAskAgain("other addresses " + device.uuid(),
                                                DeviceInfoQuestions::Clock::now())) {
    return;
  }
  ask_again->push_back({device.uuid(), answered->host, device.route_port(), answered->is_mine,
                        false, std::move(others)});
}

}  // namespace qv
