// End-to-end stories about which address is recorded for a device: a stranger host that passes
// this device's questions on to the real device, and its answers back, must gain nothing. A and
// B are of one account, C of another; the stranger runs in a namespace where no device runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/discover/dht/dht_message_writer.h"
#include "core/foundation/os/sha1.h"
#include "core/store/content/table_device.h"
#include "core/store/content/table_device_ip.h"
#include "core/store/content/table_sync.h"
#include "core/store/content/table_tree.h"
#include "core/store/peers/store_device.h"
#include "core/syncbase/vector_clock.h"
#include "kernel.pb.h"
#include "tests/integration/e2e_env.h"
#include "tests/support/descriptor_watch.h"
#include "tests/support/held_peer_connection.h"
#include "tests/support/route_request.h"

namespace qv::test {
namespace {

bool Served(const Reply& r) { return r.got && r.head.code() == MC_FIND_RESPONSE; }

std::vector<std::string> RecvAll(void* s) {
  std::vector<std::string> frames;
  int more = 1;
  while (more) {
    zmq_msg_t m;
    zmq_msg_init(&m);
    if (zmq_msg_recv(&m, s, 0) < 0) {
      zmq_msg_close(&m);
      break;
    }
    frames.emplace_back(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
    more = zmq_msg_more(&m);
    zmq_msg_close(&m);
  }
  return frames;
}

void SendAll(void* s, const std::vector<std::string>& frames, size_t from) {
  for (size_t i = from; i < frames.size(); ++i) {
    zmq_send(s, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
  }
}

// Enters network namespace ns on the calling thread; false when it cannot.
bool EnterNamespace(const std::string& ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

// A host's route port in namespace ns, bound at listen: a ROUTER socket whose requests are
// handed, frames whole (identity, empty delimiter, then the request's), to answer on the host's
// own thread; the frames answer fills, from the identity on, go back. The owner declares its host
// last, so that the thread stops before anything answer uses goes.
class RouteHost {
 public:
  using Answer = std::function<bool(void* ctx, const std::vector<std::string>& request,
                                    std::vector<std::string>* reply)>;

  RouteHost(const std::string& ns, const std::string& listen, Answer answer)
      : listen_(listen), answer_(std::move(answer)) {
    thread_ = std::thread([this, ns] { Run(ns); });
  }
  ~RouteHost() {
    stop_ = true;
    thread_.join();
  }
  RouteHost(const RouteHost&) = delete;
  RouteHost& operator=(const RouteHost&) = delete;

  bool ok() const { return ok_.load(); }

 private:
  void Run(const std::string& ns) {
    if (!EnterNamespace(ns)) return;
    void* ctx = zmq_ctx_new();
    void* front = zmq_socket(ctx, ZMQ_ROUTER);
    int linger = 0;
    zmq_setsockopt(front, ZMQ_LINGER, &linger, sizeof(linger));
    const std::string bind = "tcp://" + listen_ + ":" + std::to_string(kRoutePort);
    if (zmq_bind(front, bind.c_str()) == 0) {
      ok_ = true;
      while (!stop_) {
        zmq_pollitem_t item = {front, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, 200) != 1) continue;
        std::vector<std::string> request = RecvAll(front);
        if (request.size() < 3) continue;
        std::vector<std::string> reply = {request[0], request[1]};
        if (answer_(ctx, request, &reply)) SendAll(front, reply, 0);
      }
    }
    zmq_close(front);
    zmq_ctx_term(ctx);
  }

  const std::string listen_;
  const Answer answer_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{false};
  std::thread thread_;
};

// A host that passes on, unchanged, every request that reaches its route port to the route port
// of target, and the target's answer back: a REQ socket to the target for each request.
class Forwarder {
 public:
  Forwarder(const std::string& ns, const std::string& listen, const std::string& target)
      : host_(ns, listen,
              [this, listen, target](void* ctx, const std::vector<std::string>& request,
                                     std::vector<std::string>* reply) {
                return PassOn(ctx, listen, target, request, reply);
              }) {}

  bool ok() const { return host_.ok(); }
  // Answers of the target that were passed back.
  int answers_passed_back() const { return passed_back_.load(); }

 private:
  bool PassOn(void* ctx, const std::string& listen, const std::string& target,
              const std::vector<std::string>& request, std::vector<std::string>* reply) {
    void* back = zmq_socket(ctx, ZMQ_REQ);
    int linger = 0;
    zmq_setsockopt(back, ZMQ_LINGER, &linger, sizeof(linger));
    const std::string to = "tcp://" + listen + ":0;" + target + ":" + std::to_string(kRoutePort);
    bool passed = false;
    if (zmq_connect(back, to.c_str()) == 0) {
      SendAll(back, request, 2);
      zmq_pollitem_t answer = {back, 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&answer, 1, 10000) == 1) {
        std::vector<std::string> frames = RecvAll(back);
        reply->insert(reply->end(), frames.begin(), frames.end());
        ++passed_back_;
        passed = true;
      }
    }
    zmq_close(back);
    return passed;
  }

  std::atomic<int> passed_back_{0};
  RouteHost host_;  // last: its thread stops first
};

// A host at an address of its own that claims to be another device: it answers what a device
// answers about itself (who it is, about a sync or in short) with the claimed record, and takes
// the pushes and share offers meant for that device, so that an address recorded for it stays.
class Impostor {
 public:
  Impostor(const std::string& ns, const std::string& listen, const MsgDevice& claimed)
      : claimed_(claimed),
        host_(ns, listen,
              [this](void*, const std::vector<std::string>& request,
                     std::vector<std::string>* reply) { return Claim(request, reply); }) {}

  bool ok() const { return host_.ok(); }
  // "Who are you" questions answered with the claim.
  int questions_answered() const { return questions_.load(); }
  // Share offers taken in the claimed device's name.
  int offers_taken() const { return offers_.load(); }

 private:
  // request: identity, empty delimiter, head, body
  bool Claim(const std::vector<std::string>& request, std::vector<std::string>* reply) {
    MsgHead head;
    if (!head.ParseFromString(request[2])) return false;
    if (head.code() == MC_DEVICE_INFO_REQUEST && head.level() == EL_NONE) {
      MsgDeviceInfoResponse answer;
      *answer.mutable_device() = claimed_;
      reply->push_back(RequestHead(MC_DEVICE_INFO_RESPONSE));
      reply->push_back(answer.SerializeAsString());
      ++questions_;
    } else if (head.code() == MC_DEVICE_META_REQUEST) {
      MsgDeviceMetaResponse answer;
      *answer.mutable_device() = claimed_;
      answer.set_token(std::string(40, '0'));
      reply->push_back(RequestHead(MC_DEVICE_META_RESPONSE));
      reply->push_back(answer.SerializeAsString());
    } else if (head.code() == MC_PUSH_DEVICE_INFO_REQUEST) {
      reply->push_back(RequestHead(MC_PUSH_DEVICE_INFO_RESPONSE));
    } else if (head.code() == MC_SHARE_SYNC_REQUEST) {
      MsgShareSyncResponse answer;
      *answer.mutable_device() = claimed_;
      reply->push_back(RequestHead(MC_SHARE_SYNC_RESPONSE));
      reply->push_back(answer.SerializeAsString());
      ++offers_;
    } else {
      return false;
    }
    return true;
  }

  const MsgDevice claimed_;
  std::atomic<int> questions_{0};
  std::atomic<int> offers_{0};
  RouteHost host_;  // last: its thread stops first
};

// Discovery broadcasts from source in namespace ns to host's discovery port, one every period
// until destroyed, announcing a route port of 9527 under the hash of named (an account name or a
// sync uuid): the receiver records the sender as a peer, which device discovery then asks.
class Announcer {
 public:
  Announcer(const std::string& ns, const std::string& source, const std::string& host,
            const std::string& named, std::chrono::milliseconds period) {
    thread_ = std::thread([this, ns, source, host, named, period] {
      InNamespace(ns, [&] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8848);
        inet_pton(AF_INET, host.c_str(), &to.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
          if (fd >= 0) close(fd);
          return;
        }
        std::string hash;
        (void)Sha1Bin(named, &hash);
        DhtMessageWriter writer(reinterpret_cast<const unsigned char*>("ANNOUNCERANNOUNCER00"),
                                reinterpret_cast<const unsigned char*>("QUV\0"));
        while (!stop_) {
          char buf[512];
          const int n = writer.Broadcast(
              buf, sizeof(buf), reinterpret_cast<const unsigned char*>(hash.data()), kRoutePort);
          (void)sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
          std::this_thread::sleep_for(period);
        }
        close(fd);
      });
    });
  }
  ~Announcer() {
    stop_ = true;
    thread_.join();
  }
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Plain device-information pushes of one record, from source in namespace ns to host, one every
// period until destroyed; counts those the host took (answered as a push) and all it answered.
class Pusher {
 public:
  Pusher(const std::string& ns, const std::string& source, const std::string& host,
         const MsgDevice& record, std::chrono::milliseconds period) {
    MsgPushDeviceInfoRequest body;
    *body.mutable_device() = record;
    thread_ = std::thread([this, ns, source, host, period, text = body.SerializeAsString()] {
      InNamespace(ns, [&] {
        while (!stop_) {
          Reply r = Ask(source, host, MC_PUSH_DEVICE_INFO_REQUEST, text);
          if (r.got) ++answered_;
          if (r.got && r.head.code() == MC_PUSH_DEVICE_INFO_RESPONSE) ++taken_;
          std::this_thread::sleep_for(period);
        }
      });
    });
  }
  ~Pusher() { Stop(); }
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_.load(); }
  int taken() const { return taken_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> taken_{0};
  std::thread thread_;
};

// What a device's main database holds about the device with a uuid: its name, route port and
// recorded addresses, those of them that went unanswered since they last answered apart (read is
// false when the row could not be read).
struct DeviceRecord {
  bool read = false;
  std::string name;
  int route_port = 0;
  std::vector<std::string> addresses;
  std::vector<std::string> silent;
};

// Whether the store at db_path holds a sync of that uuid with the normal status.
bool HoldsSync(const std::string& db_path, const std::string& uuid) {
  sqlite3* db = nullptr;
  bool held = false;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    const std::string sql = std::string("SELECT count(*) FROM ") + TableSync::NAME + " WHERE " +
                            TableSync::COLUMN_UUID + " = ? AND " + TableSync::COLUMN_STATUS +
                            " = " + std::to_string(TableSync::STATUS_NORMAL);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
      held = sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) > 0;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return held;
}

// The first column of the first row that sql (with one "?", bound to arg) gives in the store at
// db_path, as text; "<none>" when there is no row or it cannot be read.
std::string FirstText(const std::string& db_path, const std::string& sql, const std::string& arg) {
  sqlite3* db = nullptr;
  std::string text = "<none>";
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
        text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return text;
}

DeviceRecord ReadDeviceRecord(const std::string& db_path, const std::string& uuid) {
  DeviceRecord record;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return record;
  }
  sqlite3_busy_timeout(db, 10000);
  const std::string row_sql = std::string("SELECT ") + TableDevice::COLUMN_ID + ", " +
                              TableDevice::COLUMN_NAME + ", " + TableDevice::COLUMN_ROUTE_PORT +
                              " FROM " + TableDevice::NAME + " WHERE " + TableDevice::COLUMN_UUID +
                              " = ?";
  const std::string ip_sql = std::string("SELECT ") + TableDeviceIP::COLUMN_IP + ", " +
                             TableDeviceIP::COLUMN_EARLIEST_NO_RESP_TIME + " FROM " +
                             TableDeviceIP::NAME + " WHERE " + TableDeviceIP::COLUMN_DEVICE_ID +
                             " = ? ORDER BY " + TableDeviceIP::COLUMN_IP;
  sqlite3_stmt* stmt = nullptr;
  int64_t id = -1;
  if (sqlite3_prepare_v2(db, row_sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      id = sqlite3_column_int64(stmt, 0);
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      record.name = name != nullptr ? name : "";
      record.route_port = sqlite3_column_int(stmt, 2);
    }
  }
  sqlite3_finalize(stmt);
  stmt = nullptr;
  if (id != -1 && sqlite3_prepare_v2(db, ip_sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(stmt, 1, id);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto* ip = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      record.addresses.emplace_back(ip != nullptr ? ip : "");
      if (sqlite3_column_int64(stmt, 1) != TableDeviceIP::EARLIEST_NO_RESP_TIME_NONE) {
        record.silent.push_back(record.addresses.back());
      }
    }
    record.read = rc == SQLITE_DONE;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return record;
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : ",") + t;
  return out;
}

class E2eAddressBinding : public E2eTest {
 protected:
  struct SharedDocs {
    std::string sync_uuid;
    std::string a_tree;
    std::string other_tree;
  };

  // A sync "docs" made on A with a kept tree, taken by `other` with a kept tree of its own, both
  // folders settled equal and the other's tree listed on A. For a device of another account
  // (C), A shares the sync with it read-write after device discovery found it.
  void ShareDocs(Device& a, Device& other, bool same_account, SharedDocs* docs) {
    if (same_account) {
      ASSERT_EQ(WaitOnline(a, other.name, true, kPairMs), 0) << other.name << " never online";
    }
    JsonValue sync = a->Call("CreateSync docs");
    ASSERT_EQ(sync["rc"].Int(), 0);
    const int a_sync = static_cast<int>(sync["info"]["sync_id"].Int());
    ASSERT_NE(AddKeptTree(a, a_sync), 0);
    docs->sync_uuid = SyncUuid(a, a_sync);
    if (!same_account) {
      ASSERT_NO_FATAL_FAILURE(ShareByDiscovery(a, a_sync, other.name, 3));
    }
    const int other_sync = WaitSyncByUuid(other, docs->sync_uuid, kPairMs);
    ASSERT_NE(other_sync, 0) << "the sync never reached " << other.name;
    ASSERT_NE(AddKeptTree(other, other_sync), 0);
    docs->a_tree = LocalTreeUuid(a, a_sync);
    docs->other_tree = LocalTreeUuid(other, other_sync);
    ASSERT_TRUE(WaitTreesEqual(a.root, other.root)) << Transcripts();
    ASSERT_TRUE(WaitUntil([&] { return ListsTree(a, a_sync, docs->other_tree); }, kPairMs));
  }

  // A (device 0) and C (device 2, another account) share "docs" as ShareDocs makes it, and what
  // the stories about C's share read of it on A.
  struct SharedWithC {
    SharedDocs docs;
    int a_sync = 0;
    int64_t c_id = 0;  // C's device id on A
    std::string c_uuid;
    std::string db;  // A's main database
  };
  void ShareDocsWithC(SharedWithC* shared) {
    Device& a = FirstRun(0, kAccountAB);
    Device& c = FirstRun(2, kAccountC);
    ASSERT_NO_FATAL_FAILURE(ShareDocs(a, c, /*same_account=*/false, &shared->docs));
    shared->a_sync = WaitSyncByUuid(a, shared->docs.sync_uuid, 10000);
    ASSERT_NE(shared->a_sync, 0);
    const JsonValue shares = SyncInfo(a, shared->a_sync)["share_syncs"];
    ASSERT_EQ(shares.size(), 1u);
    shared->c_id = shares[0]["device"]["device_id"].Int();
    shared->c_uuid = c->Call("GetDeviceUuid")["value"].Str();
    shared->db = DatabaseOf(a);
  }

  // The stranger at node `node` (where no device runs) forwards to the device at node `target`,
  // then names that device's tree to A. A refuses and asks the stranger who it is; the question
  // goes on to the device and its answer comes back. Nothing may be recorded for the stranger:
  // its Find stays refused.
  void ExpectForwardingGainsNothing(int node, int target, const SharedDocs& docs) {
    const std::string x = Lan::Address(node);
    const std::string a_host = Lan::Address(0);
    Forwarder forwarder(lan_->Node(node), x, Lan::Address(target));
    ASSERT_TRUE(WaitUntil([&] { return forwarder.ok(); }, 10000)) << "the forwarder never bound";
    InNamespace(lan_->Node(node), [&] {
      EXPECT_TRUE(PermissionRefused(
          Ask(x, a_host, MC_FIND_REQUEST, FindBody(docs.sync_uuid, docs.a_tree, docs.other_tree))));
    });
    ASSERT_TRUE(WaitUntil([&] { return forwarder.answers_passed_back() > 0; }, kPairMs))
        << "A never asked the stranger, or the device never answered through it";
    bool served = false;
    InNamespace(lan_->Node(node), [&] {
      served = WaitUntil(
          [&] {
            return Served(Ask(x, a_host, MC_FIND_REQUEST,
                              FindBody(docs.sync_uuid, docs.a_tree, docs.other_tree)));
          },
          kQuietMs, 1000);
    });
    EXPECT_FALSE(served) << "the forwarder was recorded for the device it forwarded to";
  }

  static std::string DatabaseOf(const Device& d) { return d.data + "/Database/Quorvel.db"; }

  // a runs one device discovery for sync_id after another, reading each whole list once it is
  // done, until one lists the device named name at host and, when also_at is not empty, at
  // also_at too; then shares the sync with the entry at host with permission perm. Its code, or
  // -1 when no discovery ever listed them (`listed` holds the last list).
  int ShareWithDeviceAt(Device& a, int sync_id, const std::string& name, const std::string& host,
                        const std::string& also_at, int perm, std::string* listed) {
    std::string discover_id;
    int at_host = -1;
    const bool found = WaitUntil(
        [&] {
          JsonValue started = a->Call("StartupDiscoverDevice " + std::to_string(sync_id));
          if (started["rc"].Int() != 0) return false;
          discover_id = std::to_string(started["discover_id"].Int());
          JsonValue list;
          (void)WaitUntil(
              [&] {
                list = a->Call("GetDiscoveredDevice " + discover_id)["result"];
                return list["is_done"].Bool();
              },
              30000, kNodePollMs);
          at_host = -1;
          bool at_other = also_at.empty();
          listed->clear();
          for (size_t i = 0; i < list["devices"].size(); ++i) {
            const JsonValue& d = list["devices"][i];
            *listed += " " + d["device_name"].Str() + "@" + d["host"].Str();
            if (d["device_name"].Str() != name) continue;
            if (d["host"].Str() == host) at_host = static_cast<int>(i);
            if (d["host"].Str() == also_at) at_other = true;
          }
          if (at_host >= 0 && at_other) return true;
          (void)a->Rc("ShutdownDiscoverDevice " + discover_id);
          return false;
        },
        kPairMs, 1000);
    if (!found) return -1;
    const int rc = static_cast<int>(a->Rc("ShareSync " + discover_id + " " +
                                          std::to_string(at_host) + " " + std::to_string(perm)));
    (void)a->Rc("ShutdownDiscoverDevice " + discover_id);
    return rc;
  }

  // A device record with C's uuid as anyone may write it.
  static MsgDevice RecordOf(const std::string& uuid, const std::string& name, int route_port,
                            int data_port) {
    MsgDevice record;
    record.set_uuid(uuid);
    record.set_name(name);
    record.set_route_port(route_port);
    record.set_data_port(data_port);
    record.set_type(DT_LINUX);
    return record;
  }

  // What any host may send as a share offer: a device giver that "created" the sync gift, with a
  // tree of its own, offered read-write.
  static MsgShareSyncRequest OfferOf(const std::string& giver, const std::string& gift,
                                     const std::string& tree) {
    MsgShareSyncRequest offer;
    MsgDevice* claim = offer.mutable_device();
    *claim = RecordOf(giver, "giver", kRoutePort, 9525);
    MsgSync* offered = claim->add_syncs();
    offered->set_uuid(gift);
    offered->set_name("gift");
    offered->set_type(ST_SHARED);
    offered->set_is_normal(true);
    offered->set_perm(SP_RDWR);
    *offered->mutable_creator() = RecordOf(giver, "giver", kRoutePort, 9525);
    MsgTree* offered_tree = offered->add_trees();
    offered_tree->set_uuid(tree);
    offered_tree->set_root("/gift");
    offered_tree->set_is_normal(true);
    return offer;
  }

  // Numbered uuids of what strangers send: kind picks the first group.
  static std::string StrangerUuid(const char* kind, int i) {
    char uuid[37];
    snprintf(uuid, sizeof(uuid), "%s-0000-4000-8000-%012d", kind, i);
    return uuid;
  }
};

// A's sealed question, passed on by the stranger to B and B's answer back: the stranger is not
// recorded for B. B itself still syncs with A.
TEST_F(E2eAddressBinding, ForwardedSealedAnswerRecordsNothing) {
  Device& a = FirstRun(0, kAccountAB);
  Device& b = FirstRun(1, kAccountAB);
  SharedDocs docs;
  ASSERT_NO_FATAL_FAILURE(ShareDocs(a, b, /*same_account=*/true, &docs));
  ASSERT_NO_FATAL_FAILURE(ExpectForwardingGainsNothing(2, 1, docs));
  InNamespace(lan_->Node(1), [&] {
    EXPECT_TRUE(Served(Ask(Lan::Address(1), Lan::Address(0), MC_FIND_REQUEST,
                           FindBody(docs.sync_uuid, docs.a_tree, docs.other_tree))));
  });
  WriteFile(b.root + "/after.txt", "after the forwarder");
  EXPECT_TRUE(WaitTreesEqual(a.root, b.root));
}

// C, of another account, holds a read-write share. While C answers at its recorded address, the
// stranger's claim to be C (C's own answer, forwarded) records nothing. When C moves and its old
// address goes silent, its claim from the new address is recorded after one refusal.
TEST_F(E2eAddressBinding, AnotherAccountsDeviceIsNotTakenWhileItAnswers) {
  Device& a = FirstRun(0, kAccountAB);
  Device& c = FirstRun(2, kAccountC);
  SharedDocs docs;
  ASSERT_NO_FATAL_FAILURE(ShareDocs(a, c, /*same_account=*/false, &docs));
  ASSERT_NO_FATAL_FAILURE(ExpectForwardingGainsNothing(1, 2, docs));

  // The honest move: C's old address is gone, it asks from a new one. (The new address stays
  // when the first one of its subnet is deleted only with promote_secondaries.)
  const std::string moved = "10.78.0.13";
  ASSERT_EQ(lan_->Exec(2, "sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1"), 0);
  ASSERT_EQ(lan_->Exec(2, "ip addr add " + moved + "/24 dev eth0"), 0);
  ASSERT_EQ(lan_->Exec(2, "ip addr del " + Lan::Address(2) + "/24 dev eth0"), 0);
  const std::string body = FindBody(docs.sync_uuid, docs.a_tree, docs.other_tree);
  InNamespace(lan_->Node(2), [&] {
    EXPECT_TRUE(WaitUntil(
        [&] { return Served(Ask(moved, Lan::Address(0), MC_FIND_REQUEST, body)); }, kPairMs, 1000))
        << "C's new address was never recorded on A";
  });
}

// A stranger pushes "I am C, route port 1" to A ten times a second, names C's tree and then
// answers "I am C". The pushes change nothing about C: the claim is checked at C's own port, where
// C answers, so the stranger gains nothing, and A keeps delivering to C. A report from C's own
// address is still taken.
TEST_F(E2eAddressBinding, StrangersPushesChangeNothingAboutAnotherAccountsDevice) {
  Device& a = FirstRun(0, kAccountAB);
  Device& c = FirstRun(2, kAccountC);
  SharedDocs docs;
  ASSERT_NO_FATAL_FAILURE(ShareDocs(a, c, /*same_account=*/false, &docs));
  const std::string c_uuid = c->Call("GetDeviceUuid")["value"].Str();
  const std::string db = DatabaseOf(a);
  const std::string a_host = Lan::Address(0);
  const std::string x = Lan::Address(1);
  const DeviceRecord known = ReadDeviceRecord(db, c_uuid);
  ASSERT_TRUE(known.read) << db;
  ASSERT_EQ(known.route_port, kRoutePort);
  ASSERT_EQ(Joined(known.addresses), Lan::Address(2));

  const MsgDevice claim = RecordOf(c_uuid, "X", 1, 1);
  Impostor impostor(lan_->Node(1), x, claim);
  ASSERT_TRUE(WaitUntil([&] { return impostor.ok(); }, 10000)) << "the stranger never bound";
  Pusher pushes(lan_->Node(1), x, a_host, claim, std::chrono::milliseconds(100));
  ASSERT_TRUE(WaitUntil([&] { return pushes.answered() >= 5; }, kPairMs)) << "A never answered";
  int changed = 0;
  for (int i = 0; i < 20; ++i) {
    const DeviceRecord now = ReadDeviceRecord(db, c_uuid);
    if (now.read && (now.route_port != kRoutePort || now.name != "C")) ++changed;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(changed, 0) << "A took the stranger's pushes about C";

  const std::string body = FindBody(docs.sync_uuid, docs.a_tree, docs.other_tree);
  InNamespace(lan_->Node(1),
              [&] { EXPECT_TRUE(PermissionRefused(Ask(x, a_host, MC_FIND_REQUEST, body))); });
  ASSERT_TRUE(WaitUntil([&] { return impostor.questions_answered() > 0; }, kPairMs))
      << "A never asked the stranger who it is";
  bool served = false;
  InNamespace(lan_->Node(1), [&] {
    served =
        WaitUntil([&] { return Served(Ask(x, a_host, MC_FIND_REQUEST, body)); }, kQuietMs, 1000);
  });
  EXPECT_FALSE(served) << "the stranger was recorded for C";

  WriteFile(a.root + "/during-pushes.txt", "A still reaches C");
  EXPECT_TRUE(WaitTreesEqual(a.root, c.root));
  pushes.Stop();
  EXPECT_EQ(pushes.taken(), 0) << "of " << pushes.answered();
  EXPECT_EQ(Joined(ReadDeviceRecord(db, c_uuid).addresses), Lan::Address(2));

  // C's own report, from its recorded address, is taken (C's periodic reports name it "C"
  // again, hence the stream).
  Pusher own(lan_->Node(2), Lan::Address(2), a_host, RecordOf(c_uuid, "C2", kRoutePort, 9525),
             std::chrono::milliseconds(100));
  EXPECT_TRUE(WaitUntil([&] { return ReadDeviceRecord(db, c_uuid).name == "C2"; }, kPairMs, 100));
  own.Stop();
  EXPECT_GT(own.taken(), 0);
}

// While C is away, a stranger claims C's uuid and takes its share; C comes back at a new address.
// A cancels the share: every address recorded for C goes, the stranger's too. Sharing again
// records only the address that answers the new share; the stranger stays refused, and A and C
// sync again.
TEST_F(E2eAddressBinding, CancellingTheShareEndsAStrangersClaim) {
  SharedWithC shared;
  ASSERT_NO_FATAL_FAILURE(ShareDocsWithC(&shared));
  Device& a = A();
  Device& c = devices_[2];
  const SharedDocs& docs = shared.docs;
  const int a_sync = shared.a_sync;
  const int64_t c_id = shared.c_id;
  const std::string& c_uuid = shared.c_uuid;
  const std::string& db = shared.db;
  const std::string a_host = Lan::Address(0);
  const std::string x = Lan::Address(1);
  const std::string body = FindBody(docs.sync_uuid, docs.a_tree, docs.other_tree);

  c->Stop(60000);
  Impostor impostor(lan_->Node(1), x, RecordOf(c_uuid, "C", kRoutePort, 9525));
  ASSERT_TRUE(WaitUntil([&] { return impostor.ok(); }, 10000)) << "the stranger never bound";
  bool taken = false;
  InNamespace(lan_->Node(1), [&] {
    taken = WaitUntil([&] { return Served(Ask(x, a_host, MC_FIND_REQUEST, body)); }, kPairMs, 1000);
  });
  ASSERT_TRUE(taken) << "the stranger never took C's share while C was away";

  const std::string moved = "10.78.0.13";
  ASSERT_EQ(lan_->Exec(2, "sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1"), 0);
  ASSERT_EQ(lan_->Exec(2, "ip addr add " + moved + "/24 dev eth0"), 0);
  ASSERT_EQ(lan_->Exec(2, "ip addr del " + Lan::Address(2) + "/24 dev eth0"), 0);
  Relaunch(c);

  ASSERT_EQ(a->Rc("CancelShareSync " + std::to_string(c_id) + " " + std::to_string(a_sync)), 0);
  DeviceRecord record;
  EXPECT_TRUE(WaitUntil(
      [&] {
        record = ReadDeviceRecord(db, c_uuid);
        return record.read && std::find(record.addresses.begin(), record.addresses.end(), x) ==
                                  record.addresses.end();
      },
      kSyncMs, 250))
      << "the stranger's address is still recorded for C: " << Joined(record.addresses);
  InNamespace(lan_->Node(1), [&] { EXPECT_FALSE(Served(Ask(x, a_host, MC_FIND_REQUEST, body))); });

  // Found again by discovery, C itself hears of the cancelled share (sync_perm 5) and drops its
  // tree of the sync.
  const int c_sync = WaitSyncByUuid(c, docs.sync_uuid, kPairMs);
  ASSERT_NE(c_sync, 0);
  EXPECT_TRUE(WaitUntil([&] { return SyncInfo(c, c_sync)["sync_perm"].Int() == 5; }, kSyncMs))
      << "C never heard that its share was cancelled";

  ASSERT_NO_FATAL_FAILURE(ShareByDiscovery(a, a_sync, "C", 3));
  EXPECT_EQ(Joined(ReadDeviceRecord(db, c_uuid).addresses), moved);
  ASSERT_TRUE(WaitUntil([&] { return SyncInfo(c, c_sync)["sync_perm"].Int() == 3; }, kPairMs))
      << "the new share never reached C";
  ASSERT_NE(AddKeptTree(c, c_sync), 0);
  const std::string c_tree = LocalTreeUuid(c, c_sync);
  ASSERT_FALSE(c_tree.empty());
  ASSERT_TRUE(WaitUntil([&] { return ListsTree(a, a_sync, c_tree); }, kPairMs));
  const std::string new_body = FindBody(docs.sync_uuid, docs.a_tree, c_tree);
  bool served = false;
  InNamespace(lan_->Node(1), [&] {
    served = WaitUntil([&] { return Served(Ask(x, a_host, MC_FIND_REQUEST, new_body)); }, kQuietMs,
                       1000);
  });
  EXPECT_FALSE(served) << "the stranger took the new share";
  WriteFile(c.root + "/back.txt", "C is back");
  WriteFile(a.root + "/welcome.txt", "welcome back");
  EXPECT_TRUE(WaitTreesEqual(a.root, c.root)) << Transcripts();
  EXPECT_EQ(Joined(ReadDeviceRecord(db, c_uuid).addresses), moved);
}

// A stranger answers as C from its own address while C itself still runs: who it is, about a
// sync, and share offers in C's name. After A cancels C's share, device discovery lists C and the
// stranger apart, each with the address it answered from; the user shares with the one at C's
// address. The stranger gets no offer, no recorded address and no access; C's user adds C's folder
// back (the cancel removed it) and A and C sync again.
TEST_F(E2eAddressBinding, AStrangerAnsweringAsCIsListedApartAndGetsNoShare) {
  SharedWithC shared;
  ASSERT_NO_FATAL_FAILURE(ShareDocsWithC(&shared));
  Device& a = A();
  Device& c = devices_[2];
  const SharedDocs& docs = shared.docs;
  const int a_sync = shared.a_sync;
  const int64_t c_id = shared.c_id;
  const std::string& c_uuid = shared.c_uuid;
  const std::string& db = shared.db;
  const std::string a_host = Lan::Address(0);
  const std::string c_host = Lan::Address(2);
  const std::string x = Lan::Address(1);

  Impostor impostor(lan_->Node(1), x, RecordOf(c_uuid, "C", kRoutePort, 9525));
  ASSERT_TRUE(WaitUntil([&] { return impostor.ok(); }, 10000)) << "the stranger never bound";
  Announcer announcer(lan_->Node(1), x, a_host, "no account of this story",
                      std::chrono::milliseconds(500));

  ASSERT_EQ(a->Rc("CancelShareSync " + std::to_string(c_id) + " " + std::to_string(a_sync)), 0);
  const int c_sync = WaitSyncByUuid(c, docs.sync_uuid, kPairMs);
  ASSERT_NE(c_sync, 0);
  ASSERT_TRUE(WaitUntil([&] { return SyncInfo(c, c_sync)["sync_perm"].Int() == 5; }, kSyncMs))
      << "C never heard that its share was cancelled";

  // Sharing again, as a user who knows C's address: both hosts are listed, each with its own.
  std::string listed;
  ASSERT_EQ(ShareWithDeviceAt(a, a_sync, "C", c_host, x, 3, &listed), 0)
      << "discovery never listed C and the stranger apart, each with its address:" << listed;
  EXPECT_EQ(impostor.offers_taken(), 0) << "the stranger was offered C's share";
  EXPECT_EQ(Joined(ReadDeviceRecord(db, c_uuid).addresses), c_host);

  ASSERT_TRUE(WaitUntil([&] { return SyncInfo(c, c_sync)["sync_perm"].Int() == 3; }, kPairMs))
      << "the new share never reached C";
  ASSERT_NE(AddKeptTree(c, c_sync), 0);
  const std::string c_tree = LocalTreeUuid(c, c_sync);
  ASSERT_FALSE(c_tree.empty());
  ASSERT_TRUE(WaitUntil([&] { return ListsTree(a, a_sync, c_tree); }, kPairMs));
  const std::string body = FindBody(docs.sync_uuid, docs.a_tree, c_tree);
  bool served = false;
  InNamespace(lan_->Node(1), [&] {
    served =
        WaitUntil([&] { return Served(Ask(x, a_host, MC_FIND_REQUEST, body)); }, kQuietMs, 1000);
  });
  EXPECT_FALSE(served) << "the stranger took C's share";
  WriteFile(c.root + "/again.txt", "C shares again");
  EXPECT_TRUE(WaitTreesEqual(a.root, c.root)) << Transcripts();
  EXPECT_EQ(Joined(ReadDeviceRecord(db, c_uuid).addresses), c_host);
  EXPECT_EQ(impostor.offers_taken(), 0);
}

// While C is away, A cancels C's share; a stranger then offers A a sync in C's name and
// announces that sync, so it is asked who it is and recorded for C. The offer was never taken up
// on A, so it keeps nothing: when C is back, sharing again with C (picked at its address) forgets
// the stranger's address and records C's, and the stranger is refused.
TEST_F(E2eAddressBinding, AnOfferInCsNameNeverTakenUpDoesNotKeepTheStranger) {
  SharedWithC shared;
  ASSERT_NO_FATAL_FAILURE(ShareDocsWithC(&shared));
  Device& a = A();
  Device& c = devices_[2];
  const SharedDocs& docs = shared.docs;
  const int a_sync = shared.a_sync;
  const int64_t c_id = shared.c_id;
  const std::string& c_uuid = shared.c_uuid;
  const std::string& db = shared.db;
  const std::string a_host = Lan::Address(0);
  const std::string c_host = Lan::Address(2);
  const std::string x = Lan::Address(1);

  c->Stop(60000);
  // A device-information pass that heard C before it stopped stores C's answer at its end, which
  // may come after the cancel and record C's address again: cancel once a pass has found C silent,
  // so that every pass still to end began after C had gone.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const DeviceRecord record = ReadDeviceRecord(db, c_uuid);
        return !record.silent.empty() && record.silent == record.addresses;
      },
      kPairMs, 250))
      << "A never found C silent";
  ASSERT_EQ(a->Rc("CancelShareSync " + std::to_string(c_id) + " " + std::to_string(a_sync)), 0);
  ASSERT_TRUE(
      WaitUntil([&] { return ReadDeviceRecord(db, c_uuid).addresses.empty(); }, kSyncMs, 250))
      << "C's addresses were not forgotten at the cancel";

  // The stranger's gift: a sync "created by C" that A may read and write.
  const std::string gift = "6a1f0c3e-2b4d-4e5f-8a9b-0c1d2e3f4a5b";
  MsgDevice claim = RecordOf(c_uuid, "C", kRoutePort, 9525);
  MsgSync* offered = claim.add_syncs();
  offered->set_uuid(gift);
  offered->set_name("gift");
  offered->set_type(ST_SHARED);
  offered->set_is_normal(true);
  offered->set_perm(SP_RDWR);
  *offered->mutable_creator() = RecordOf(c_uuid, "C", kRoutePort, 9525);
  MsgTree* tree = offered->add_trees();
  tree->set_uuid("7b2e1d4f-3c5e-4f60-9bac-1d2e3f4a5b6c");
  tree->set_root("/gift");
  tree->set_is_normal(true);
  Impostor impostor(lan_->Node(1), x, claim);
  ASSERT_TRUE(WaitUntil([&] { return impostor.ok(); }, 10000)) << "the stranger never bound";
  MsgShareSyncRequest offer;
  *offer.mutable_device() = claim;
  Reply offer_reply;
  InNamespace(lan_->Node(1), [&] {
    offer_reply = Ask(x, a_host, MC_SHARE_SYNC_REQUEST, offer.SerializeAsString());
  });
  ASSERT_TRUE(offer_reply.got && offer_reply.head.code() == MC_SHARE_SYNC_RESPONSE)
      << "A did not take the offer";
  ASSERT_NE(WaitSyncByUuid(a, gift, kPairMs), 0) << "the offered sync never reached A's list";
  Announcer announcer(lan_->Node(1), x, a_host, gift, std::chrono::milliseconds(500));
  DeviceRecord record;
  ASSERT_TRUE(WaitUntil(
      [&] {
        record = ReadDeviceRecord(db, c_uuid);
        return Joined(record.addresses) == x;
      },
      kPairMs, 250))
      << "the stranger was never recorded for C: " << Joined(record.addresses);

  Relaunch(c);
  std::string listed;
  ASSERT_EQ(ShareWithDeviceAt(a, a_sync, "C", c_host, "", 3, &listed), 0)
      << "sharing again with C failed; listed:" << listed;
  EXPECT_EQ(Joined(ReadDeviceRecord(db, c_uuid).addresses), c_host);
  EXPECT_EQ(impostor.offers_taken(), 0);
  const int c_sync = WaitSyncByUuid(c, docs.sync_uuid, kPairMs);
  ASSERT_NE(c_sync, 0);
  ASSERT_TRUE(WaitUntil([&] { return SyncInfo(c, c_sync)["sync_perm"].Int() == 3; }, kPairMs))
      << "the new share never reached C";
  const std::string body = FindBody(docs.sync_uuid, docs.a_tree, docs.other_tree);
  bool served = false;
  InNamespace(lan_->Node(1), [&] {
    served =
        WaitUntil([&] { return Served(Ask(x, a_host, MC_FIND_REQUEST, body)); }, kQuietMs, 1000);
  });
  EXPECT_FALSE(served) << "the stranger kept C's place";
  EXPECT_EQ(Joined(ReadDeviceRecord(db, c_uuid).addresses), c_host);
}

// Sixteen hosts each offer A a sync as a new device that "created" it, announce that sync and
// answer as that device, so that A records each of them at its address. None of them is a device A
// knows: with A held to the 1,024 descriptors a desktop session gives a process, 64 route
// connections held from each of the sixteen stay within what strangers may hold together, A keeps
// descriptors to spare, every database write succeeds, and A and B keep syncing.
TEST_F(E2eAddressBinding, OffersFromManyHostsMakeNoneOfThemKnown) {
  constexpr int kHosts = 16;
  constexpr int kHeldEach = 64;
  rlimit own{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &own));
  constexpr rlim_t kOwnNeeded = 8192;
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kOwnNeeded) {
    GTEST_SKIP() << "needs " << kOwnNeeded << " descriptors for the hosts' ends, the hard limit is "
                 << own.rlim_max;
  }
  own.rlim_cur = own.rlim_max == RLIM_INFINITY ? kOwnNeeded : std::min<rlim_t>(own.rlim_max, 65536);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &own));
  Device& a = FirstRun(0, kAccountAB);
  Device& b = FirstRun(1, kAccountAB);
  SharedDocs docs;
  ASSERT_NO_FATAL_FAILURE(ShareDocs(a, b, /*same_account=*/true, &docs));
  const rlimit desktop{1024, 1024};
  ASSERT_EQ(0, prlimit(a->pid(), RLIMIT_NOFILE, &desktop, nullptr));
  ASSERT_EQ(lan_->Exec(2, "for i in $(seq 30 " + std::to_string(30 + kHosts - 1) +
                              "); do ip addr add 10.78.0.$i/24 dev eth0 || exit 1; done"),
            0);
  const std::string a_host = Lan::Address(0);
  const std::string db = DatabaseOf(a);

  std::vector<std::string> sources;
  std::vector<std::string> givers;
  std::vector<std::unique_ptr<Impostor>> hosts;
  std::vector<std::unique_ptr<Announcer>> announcers;
  for (int i = 0; i < kHosts; ++i) {
    char giver[37];
    char gift[37];
    char tree[37];
    snprintf(giver, sizeof(giver), "5e1a0000-0000-4000-8000-0000000000%02d", i);
    snprintf(gift, sizeof(gift), "6a1f0000-0000-4000-8000-0000000000%02d", i);
    snprintf(tree, sizeof(tree), "7b2e0000-0000-4000-8000-0000000000%02d", i);
    const std::string source = "10.78.0." + std::to_string(30 + i);
    MsgDevice claim = RecordOf(giver, "giver", kRoutePort, 9525);
    MsgSync* offered = claim.add_syncs();
    offered->set_uuid(gift);
    offered->set_name("gift" + std::to_string(i));
    offered->set_type(ST_SHARED);
    offered->set_is_normal(true);
    offered->set_perm(SP_RDWR);
    *offered->mutable_creator() = RecordOf(giver, "giver", kRoutePort, 9525);
    MsgTree* offered_tree = offered->add_trees();
    offered_tree->set_uuid(tree);
    offered_tree->set_root("/gift");
    offered_tree->set_is_normal(true);
    hosts.push_back(std::make_unique<Impostor>(lan_->Node(2), source, claim));
    ASSERT_TRUE(WaitUntil([&] { return hosts.back()->ok(); }, 10000)) << source << " never bound";
    MsgShareSyncRequest offer;
    *offer.mutable_device() = claim;
    Reply reply;
    InNamespace(lan_->Node(2), [&] {
      reply = Ask(source, a_host, MC_SHARE_SYNC_REQUEST, offer.SerializeAsString());
    });
    ASSERT_TRUE(reply.got && reply.head.code() == MC_SHARE_SYNC_RESPONSE)
        << "A did not take the offer from " << source;
    announcers.push_back(std::make_unique<Announcer>(lan_->Node(2), source, a_host, gift,
                                                     std::chrono::milliseconds(500)));
    sources.push_back(source);
    givers.emplace_back(giver);
  }
  for (int i = 0; i < kHosts; ++i) {
    SCOPED_TRACE(sources[i]);
    DeviceRecord record;
    ASSERT_TRUE(WaitUntil(
        [&] {
          record = ReadDeviceRecord(db, givers[i]);
          return Joined(record.addresses) == sources[i];
        },
        kPairMs, 250))
        << "the host was never recorded for the device it answers as: " << Joined(record.addresses);
  }
  announcers.clear();

  test::DescriptorWatch watch(a->pid(), 5);
  std::unique_ptr<test::HeldPeerBurst> burst;
  InNamespace(lan_->Node(2), [&] {
    burst = std::make_unique<test::HeldPeerBurst>(sources, a_host, kRoutePort, kHosts * kHeldEach,
                                                  30000);
  });
  // Every connection still held is held while a new file on either side reaches the other.
  int round = 0;
  for (Device* from : {&b, &a}) {
    WriteFile(from->root + "/offers-" + std::to_string(round++) + ".txt", from->name);
    EXPECT_TRUE(WaitTreesEqual(a.root, b.root, 60000)) << Transcripts();
  }
  const int most_fds = watch.Stop();
  printf("%d connections made, %d still open, at most %d descriptors open on A\n", burst->made(),
         burst->Open(), most_fds);
  EXPECT_GT(burst->made(), 0);
  EXPECT_LT(most_fds, 600);
  burst.reset();
  for (const std::string& path : {a.data + ".log", a.data + ".log.err"}) {
    const std::string log = ReadFile(path);
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << path;
    EXPECT_EQ(log.find("unable to open database file"), std::string::npos) << path;
  }
}

// A stranger with no account hears a sync's hash (every device announces the hashes of its shared
// syncs) and sends it back to C, so that C asks the stranger who it is. Then the stranger tells
// C, in a name of its own and from its own address, that the sync's creator deleted it, as an
// offer and as a push: by whatever C's question named the sync with, and by the sync's uuid (as a
// stranger that learnt it elsewhere would). C's question named no uuid, C keeps its folder in
// A's sync, and files go on both ways.
TEST_F(E2eAddressBinding, AStrangerThatHearsASyncsHashCutsNoFolderOutOfIt) {
  SharedWithC shared;
  ASSERT_NO_FATAL_FAILURE(ShareDocsWithC(&shared));
  Device& a = A();
  Device& c = devices_[2];
  const SharedDocs& docs = shared.docs;
  const int c_sync = WaitSyncByUuid(c, docs.sync_uuid, 10000);
  ASSERT_NE(c_sync, 0);
  const std::string x = Lan::Address(1);
  const std::string c_host = Lan::Address(2);
  const std::string stranger = StrangerUuid("5e1a0000", 777);

  std::mutex named_mutex;
  std::string named;  // how the last question to the stranger named the sync
  RouteHost host(
      lan_->Node(1), x,
      [&](void*, const std::vector<std::string>& request, std::vector<std::string>* reply) {
        MsgHead head;
        MsgDeviceInfoRequest question;
        if (!head.ParseFromString(request[2]) || head.code() != MC_DEVICE_INFO_REQUEST ||
            request.size() < 4 || !question.ParseFromString(request[3])) {
          return false;
        }
        {
          std::lock_guard<std::mutex> lock(named_mutex);
          named = question.sync_uuid();
        }
        MsgDeviceInfoResponse answer;
        *answer.mutable_device() = RecordOf(stranger, "stranger", kRoutePort, 9525);
        reply->push_back(RequestHead(MC_DEVICE_INFO_RESPONSE));
        reply->push_back(answer.SerializeAsString());
        return true;
      });
  ASSERT_TRUE(WaitUntil([&] { return host.ok(); }, 10000)) << "the stranger never bound";
  Announcer announcer(lan_->Node(1), x, c_host, docs.sync_uuid, std::chrono::milliseconds(500));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(named_mutex);
        return !named.empty();
      },
      kPairMs, 250))
      << "C never asked the stranger who it is";
  std::string learnt;
  {
    std::lock_guard<std::mutex> lock(named_mutex);
    learnt = named;
  }
  EXPECT_NE(learnt, docs.sync_uuid) << "C named the sync by its uuid to a host it does not know";

  for (const std::string& sync_name : {learnt, docs.sync_uuid}) {
    SCOPED_TRACE(sync_name);
    MsgDevice claim = RecordOf(stranger, "stranger", kRoutePort, 9525);
    MsgSync* deleted = claim.add_syncs();
    deleted->set_uuid(sync_name);
    deleted->set_name("docs");
    deleted->set_type(ST_SHARED);
    deleted->set_is_normal(true);
    deleted->set_perm(SP_CREATOR_DELETE);
    MsgShareSyncRequest offer;
    *offer.mutable_device() = claim;
    MsgPushDeviceInfoRequest push;
    *push.mutable_device() = claim;
    InNamespace(lan_->Node(1), [&] {
      (void)Ask(x, c_host, MC_SHARE_SYNC_REQUEST, offer.SerializeAsString());
      (void)Ask(x, c_host, MC_PUSH_DEVICE_INFO_REQUEST, push.SerializeAsString());
    });
  }

  WriteFile(a.root + "/after-the-stranger.txt", "from A");
  WriteFile(c.root + "/from-c.txt", "from C");
  EXPECT_TRUE(WaitTreesEqual(a.root, c.root)) << Transcripts();
  EXPECT_EQ(SyncInfo(c, c_sync)["sync_perm"].Int(), 3);
  EXPECT_TRUE(ListsTree(c, c_sync, docs.other_tree)) << "C's folder left the sync";
}

// Strangers offer A more syncs than the 64 offers it keeps, each from a new device that "created"
// its sync. What A reports to its own account stays within what its devices accept: a new device
// of the account sees A online, and when A moves to a new address, B records it and files go on
// both ways.
TEST_F(E2eAddressBinding, StrangersOffersKeepNoDeviceOfTheAccountFromA) {
  Device& a = FirstRun(0, kAccountAB);
  Device& b = FirstRun(1, kAccountAB);
  SharedDocs docs;
  ASSERT_NO_FATAL_FAILURE(ShareDocs(a, b, /*same_account=*/true, &docs));
  const std::string a_uuid = a->Call("GetDeviceUuid")["value"].Str();
  const std::string a_host = Lan::Address(0);
  const std::string x = "10.78.0.40";
  ASSERT_EQ(lan_->Exec(1, "ip addr add " + x + "/24 dev eth0"), 0);
  constexpr int kOffers = 70;
  InNamespace(lan_->Node(1), [&] {
    for (int i = 0; i < kOffers; ++i) {
      const MsgShareSyncRequest offer = OfferOf(
          StrangerUuid("5e1a0000", i), StrangerUuid("6a1f0000", i), StrangerUuid("7b2e0000", i));
      const Reply r = Ask(x, a_host, MC_SHARE_SYNC_REQUEST, offer.SerializeAsString());
      ASSERT_TRUE(r.got && r.head.code() == MC_SHARE_SYNC_RESPONSE) << "offer " << i;
    }
  });
  // In A's store (its sync list may lag such a flood on a loaded machine, see the story below).
  ASSERT_TRUE(
      WaitUntil([&] { return HoldsSync(DatabaseOf(a), StrangerUuid("6a1f0000", kOffers - 1)); },
                kPairMs, 250))
      << "the last offer never reached A";

  Device& fresh = FirstRun(2, kAccountAB);
  EXPECT_EQ(WaitOnline(fresh, "A", true, kPairMs), 0)
      << "a new device of A's account never saw A" << Transcripts();

  const std::string moved = "10.78.0.11";
  ASSERT_EQ(lan_->Exec(0, "sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1"), 0);
  ASSERT_EQ(lan_->Exec(0, "ip addr add " + moved + "/24 dev eth0"), 0);
  ASSERT_EQ(lan_->Exec(0, "ip addr del " + a_host + "/24 dev eth0"), 0);
  DeviceRecord record;
  EXPECT_TRUE(WaitUntil(
      [&] {
        record = ReadDeviceRecord(DatabaseOf(b), a_uuid);
        return std::find(record.addresses.begin(), record.addresses.end(), moved) !=
               record.addresses.end();
      },
      kPairMs, 250))
      << "B never recorded A's new address: " << Joined(record.addresses);
  WriteFile(a.root + "/after-the-move.txt", "from A");
  WriteFile(b.root + "/from-b.txt", "from B");
  EXPECT_TRUE(WaitTreesEqual(a.root, b.root)) << Transcripts();
}

// C (another account) created a sync and shared it with A, and A's user removed it, so A no longer
// syncs with C. C moves and keeps running: A hears it at its new address, records it there and
// forgets the old one. A stranger that then takes C's old address and answers there as C is not
// taken for C: C's next share, from its new address, is not refused because of the address, and A
// keeps C's new address only.
TEST_F(E2eAddressBinding, ARemovedSyncsCreatorIsRecordedWhereItMoved) {
  // A keeps a silent address 6 minutes, as by default: the old address must stop counting
  // because C is heard elsewhere, not because it expired.
  A().extra_args = {"--address-expiry-s", "360"};
  Device& c = FirstRun(2, kAccountC);
  Device& a = FirstRun(0, kAccountAB);
  JsonValue created = c->Call("CreateSync docs");
  ASSERT_EQ(created["rc"].Int(), 0);
  const int c_sync = static_cast<int>(created["info"]["sync_id"].Int());
  ASSERT_NE(AddKeptTree(c, c_sync), 0);
  const std::string sync_uuid = SyncUuid(c, c_sync);
  const std::string c_uuid = c->Call("GetDeviceUuid")["value"].Str();
  ASSERT_NO_FATAL_FAILURE(ShareByDiscovery(c, c_sync, "A", 3));
  const int a_sync = WaitSyncByUuid(a, sync_uuid, kPairMs);
  ASSERT_NE(a_sync, 0) << "C's share never reached A";
  ASSERT_NE(AddKeptTree(a, a_sync), 0);
  WriteFile(c.root + "/from-c.txt", "C's");
  ASSERT_TRUE(WaitTreesEqual(a.root, c.root)) << Transcripts();
  const std::string db = DatabaseOf(a);
  const std::string old = Lan::Address(2);
  ASSERT_TRUE(WaitUntil([&] { return Joined(ReadDeviceRecord(db, c_uuid).addresses) == old; },
                        kPairMs, kNodePollMs));
  ASSERT_EQ(a->Rc("DestroySync " + std::to_string(a_sync)), 0);

  const std::string moved = "10.78.0.15";
  ASSERT_EQ(lan_->Exec(2, "sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1"), 0);
  ASSERT_EQ(lan_->Exec(2, "ip addr add " + moved + "/24 dev eth0"), 0);
  ASSERT_EQ(lan_->Exec(2, "ip addr del " + old + "/24 dev eth0"), 0);
  DeviceRecord record;
  EXPECT_TRUE(WaitUntil(
      [&] {
        record = ReadDeviceRecord(db, c_uuid);
        return record.read && Joined(record.addresses) == moved;
      },
      kPairMs, kNodePollMs))
      << "A recorded C at (" << Joined(record.addresses) << "), not where it moved\n"
      << Transcripts();

  ASSERT_EQ(lan_->Exec(1, "ip addr add " + old + "/24 dev eth0"), 0);
  Impostor impostor(lan_->Node(1), old, RecordOf(c_uuid, "C", kRoutePort, 9525));
  ASSERT_TRUE(WaitUntil([&] { return impostor.ok(); }, 10000)) << "the stranger never bound";
  std::string listed;
  EXPECT_EQ(ShareWithDeviceAt(c, c_sync, "A", Lan::Address(0), "", 3, &listed), 0)
      << "C's share from its new address was refused; discovery listed:" << listed << "\n"
      << Transcripts();
  EXPECT_EQ(Joined(ReadDeviceRecord(db, c_uuid).addresses), moved);
}

// C (another account) offers A a sync and answers A as itself at its own address; before A's user
// takes the offer up, strangers send 220 offers of their own from four addresses, as new devices
// that do not answer. C's offer stays in A's list, and once taken up the folders sync both ways.
TEST_F(E2eAddressBinding, ARealOfferOutlastsAFloodOfStrangersOffers) {
  // C first, so that it hears A's first broadcasts, as the sharing device does in every story.
  Device& c = FirstRun(2, kAccountC);
  Device& a = FirstRun(0, kAccountAB);
  JsonValue created = c->Call("CreateSync real");
  ASSERT_EQ(created["rc"].Int(), 0);
  const int c_sync = static_cast<int>(created["info"]["sync_id"].Int());
  ASSERT_NE(AddKeptTree(c, c_sync), 0);
  const std::string real = SyncUuid(c, c_sync);
  const std::string c_uuid = c->Call("GetDeviceUuid")["value"].Str();
  ASSERT_NO_FATAL_FAILURE(ShareByDiscovery(c, c_sync, "A", 3));
  ASSERT_NE(WaitSyncByUuid(a, real, kPairMs), 0) << "C's offer never reached A's list";
  DeviceRecord record;
  ASSERT_TRUE(WaitUntil(
      [&] {
        record = ReadDeviceRecord(DatabaseOf(a), c_uuid);
        return !record.addresses.empty();
      },
      kPairMs, 250))
      << "C never answered A at its address";

  constexpr int kOffers = 220;
  constexpr int kSources = 4;
  ASSERT_EQ(lan_->Exec(1, "for i in $(seq 50 " + std::to_string(50 + kSources - 1) +
                              "); do ip addr add 10.78.0.$i/24 dev eth0 || exit 1; done"),
            0);
  InNamespace(lan_->Node(1), [&] {
    for (int i = 0; i < kOffers; ++i) {
      const std::string source = "10.78.0." + std::to_string(50 + i % kSources);
      const MsgShareSyncRequest offer = OfferOf(
          StrangerUuid("5e1a0000", i), StrangerUuid("6a1f0000", i), StrangerUuid("7b2e0000", i));
      const Reply r =
          Ask(source, Lan::Address(0), MC_SHARE_SYNC_REQUEST, offer.SerializeAsString());
      ASSERT_TRUE(r.got && r.head.code() == MC_SHARE_SYNC_RESPONSE) << "offer " << i;
    }
  });
  const int a_sync = WaitSyncByUuid(a, real, 10000);
  ASSERT_NE(a_sync, 0) << "the strangers' offers pushed C's out" << Transcripts();
  // The flood reached A: the last stranger's offer is in its store. (Its sync list, built from the
  // store by the query cache, has been seen on a loaded machine to show none of the strangers'
  // offers for minutes after such a flood while the store held them: not what this story is about.)
  EXPECT_TRUE(
      WaitUntil([&] { return HoldsSync(DatabaseOf(a), StrangerUuid("6a1f0000", kOffers - 1)); },
                kPairMs, 250))
      << "the last stranger's offer never reached A";

  ASSERT_NE(AddKeptTree(a, a_sync), 0);
  WriteFile(c.root + "/from-c.txt", "from C");
  WriteFile(a.root + "/from-a.txt", "from A");
  EXPECT_TRUE(WaitTreesEqual(a.root, c.root)) << Transcripts();
}

// C, of another account, shares its sync "docs" with A; A's user takes it up, then leaves it. A
// stranger then answers as C at its own address (who it is, about a sync) while C runs, and offers
// A that sync twice in C's name, renamed. The user's leaving holds: the sync keeps the name A's
// user knew, no folder of A's is in it again and nothing moves into A's folder; at most it is
// listed among the offers, to be taken up or not.
TEST_F(E2eAddressBinding, ALeftSyncOfferedTwiceInItsCreatorsNameByAStrangerStaysLeft) {
  // C first, so that it hears A's first broadcasts, as the sharing device does in every story.
  Device& c = FirstRun(2, kAccountC);
  Device& a = FirstRun(0, kAccountAB);
  SharedDocs docs;
  ASSERT_NO_FATAL_FAILURE(ShareDocs(c, a, /*same_account=*/false, &docs));
  const int a_sync = WaitSyncByUuid(a, docs.sync_uuid, 10000);
  ASSERT_NE(a_sync, 0);
  ASSERT_EQ(a->Rc("DisconnectShareSync " + std::to_string(a_sync)), 0);
  const std::string db = DatabaseOf(a);
  const std::string name_sql = std::string("SELECT ") + TableSync::COLUMN_NAME + " FROM " +
                               TableSync::NAME + " WHERE " + TableSync::COLUMN_UUID + " = ?";
  const std::string folders_sql =
      std::string("SELECT count(*) FROM ") + TableTree::NAME + " WHERE " +
      TableTree::COLUMN_DEVICE_ID + " = 0 AND " + TableTree::COLUMN_STATUS + " = " +
      std::to_string(TableTree::STATUS_NORMAL) + " AND " + TableTree::COLUMN_SYNC_ID +
      " = (SELECT " + TableSync::COLUMN_ID + " FROM " + TableSync::NAME + " WHERE " +
      TableSync::COLUMN_UUID + " = ?)";
  const std::string left_name = FirstText(db, name_sql, docs.sync_uuid);
  ASSERT_EQ(FirstText(db, folders_sql, docs.sync_uuid), "0") << "A's folder stayed in the sync";

  const std::string c_uuid = c->Call("GetDeviceUuid")["value"].Str();
  const std::string x = Lan::Address(1);
  const std::string a_host = Lan::Address(0);
  Impostor impostor(lan_->Node(1), x, RecordOf(c_uuid, "C", kRoutePort, 9525));
  ASSERT_TRUE(WaitUntil([&] { return impostor.ok(); }, 10000)) << "the stranger never bound";
  MsgShareSyncRequest offer =
      OfferOf(c_uuid, docs.sync_uuid, "7b2e1d4f-3c5e-4f60-9bac-1d2e3f4a5b6e");
  offer.mutable_device()->mutable_syncs(0)->set_name("RENAMED-BY-X");
  for (int round = 0; round < 2; ++round) {
    Reply reply;
    InNamespace(lan_->Node(1),
                [&] { reply = Ask(x, a_host, MC_SHARE_SYNC_REQUEST, offer.SerializeAsString()); });
    ASSERT_TRUE(reply.got) << "A did not answer offer " << round;
    // A asks the offering address who it is; the stranger answers as C before its second offer.
    if (round == 0) {
      (void)WaitUntil([&] { return impostor.questions_answered() > 0; }, kPairMs, 250);
    }
  }
  const std::string marker = "after-offers.txt";
  WriteFile(c.root + "/" + marker, "from C after A left");
  bool changed = false;
  (void)WaitUntil(
      [&] {
        changed = FirstText(db, name_sql, docs.sync_uuid) != left_name ||
                  FirstText(db, folders_sql, docs.sync_uuid) != "0" ||
                  access((a.root + "/" + marker).c_str(), F_OK) == 0;
        return changed;
      },
      kQuietMs, 500);
  EXPECT_FALSE(changed) << "the left sync came back: name "
                        << FirstText(db, name_sql, docs.sync_uuid) << ", A's folders "
                        << FirstText(db, folders_sql, docs.sync_uuid);
}

// C, of another account, shares its sync "docs" with A, and A's user takes it up. C then names,
// from its own address, as many folders in it as a push may list, beside the one it has (what a
// changed build of C may send). A keeps no more folders of other devices in the sync than fit
// beside its own in a push, and says it refused the rest: a new file then crosses each way. Before,
// A's pushes listed more trees than any device takes, and C refused every one of them.
TEST_F(E2eAddressBinding, AKnownDeviceNamingAsManyFoldersAsAPushListsLeavesTheSyncPushable) {
  Device& c = FirstRun(2, kAccountC);
  Device& a = FirstRun(0, kAccountAB);
  SharedDocs docs;  // docs.a_tree is C's folder here, docs.other_tree A's
  ASSERT_NO_FATAL_FAILURE(ShareDocs(c, a, /*same_account=*/false, &docs));
  const std::string c_uuid = c->Call("GetDeviceUuid")["value"].Str();
  MsgDevice record = RecordOf(c_uuid, "C", kRoutePort, 9525);
  MsgPushDeviceInfoRequest push;
  *push.mutable_device() = record;
  MsgSync* sync = push.mutable_device()->add_syncs();
  sync->set_uuid(docs.sync_uuid);
  sync->set_name("docs");
  sync->set_type(ST_SHARED);
  sync->set_is_normal(true);
  sync->set_perm(SP_RDWR);
  *sync->mutable_creator() = record;
  for (int i = 0; i < kMaxVclockSlots; ++i) {
    MsgTree* tree = sync->add_trees();
    char uuid[37];
    snprintf(uuid, sizeof(uuid), "5c0e7a21-0000-4000-8000-%012d", i);
    tree->set_uuid(i == 0 ? docs.a_tree : uuid);
    tree->set_root("/docs/" + std::to_string(i));
    tree->set_is_normal(true);
  }
  const std::string db = DatabaseOf(a);
  const std::string folders_sql = std::string("SELECT count(*) FROM ") + TableTree::NAME +
                                  " WHERE " + TableTree::COLUMN_SYNC_ID + " = (SELECT " +
                                  TableSync::COLUMN_ID + " FROM " + TableSync::NAME + " WHERE " +
                                  TableSync::COLUMN_UUID + " = ?)";
  auto folders = [&] { return atoi(FirstText(db, folders_sql, docs.sync_uuid).c_str()); };
  const std::string refusal =
      "more than " + std::to_string(kMaxSyncFoldersOfOthers) + " folders of other devices";
  Reply reply;
  InNamespace(lan_->Node(2), [&] {
    // Storing a report of the most folders takes a while on a loaded machine: only a hang fails.
    reply = Ask(Lan::Address(2), Lan::Address(0), MC_PUSH_DEVICE_INFO_REQUEST,
                push.SerializeAsString(), 120000);
  });
  ASSERT_TRUE(reply.got) << "A did not answer C's report";
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadFile(a.data + ".log").find(refusal) != std::string::npos || folders() > 2; },
      kSyncMs, 500))
      << "A never took C's report";
  EXPECT_LE(folders(), kMaxVclockSlots);
  EXPECT_NE(ReadFile(a.data + ".log").find(refusal), std::string::npos);
  WriteFile(a.root + "/from-a.txt", "from A");
  WriteFile(c.root + "/from-c.txt", "from C");
  EXPECT_TRUE(WaitTreesEqual(a.root, c.root)) << Transcripts();
  EXPECT_EQ(ReadFile(c.root + "/from-a.txt"), "from A");
  EXPECT_EQ(ReadFile(a.root + "/from-c.txt"), "from C");
}

}  // namespace
}  // namespace qv::test
