#include "core/service/issue_device_info_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "core/foundation/account/aes_cipher.h"
#include "core/foundation/os/sha1.h"
#include "core/foundation/zmq/zmq_msg.h"
#include "core/service/peer_address.h"

namespace qv {
namespace {

constexpr char kDeviceUuid[] = "0b0b0b0b-1111-4222-8333-444444444444";
constexpr char kAsked[] = "10.78.0.2";

MsgDeviceInfoRequest Question(const std::string& asked, const std::string& nonce) {
  MsgDeviceInfoRequest question;
  question.set_device_uuid("0a0a0a0a-1111-4222-8333-444444444444");
  question.set_asked_host(asked);
  question.set_nonce(nonce);
  return question;
}

ZmqMsg Frame(const std::string& bytes) {
  ZmqMsg frame;
  frame.SetData(bytes.data(), bytes.size());
  return frame;
}

// What an honest device answers to the question, at the address it names.
MsgDeviceInfoResponse HonestAnswer(const MsgDeviceInfoRequest& question) {
  MsgDeviceInfoResponse answer;
  MsgDevice* device = answer.mutable_device();
  device->set_uuid(kDeviceUuid);
  device->set_name("B");
  device->set_data_port(9525);
  device->set_route_port(9527);
  device->set_type(DT_LINUX);
  answer.set_answered_host(question.asked_host());
  answer.set_binding(DeviceInfoBinding(question.nonce(), question.asked_host(), device->uuid()));
  return answer;
}

TEST(DeviceAnswerBindingTest, OnlyAnAnswerAtTheAddressAskedWithItsNonceIsBound) {
  const MsgDeviceInfoRequest question = Question(kAsked, "nonce-1");
  struct Case {
    const char* name;
    void (*change)(MsgDeviceInfoResponse*);
    bool bound;
  };
  const Case cases[] = {
      {"as answered", [](MsgDeviceInfoResponse*) {}, true},
      {"the same address in another form",
       [](MsgDeviceInfoResponse* a) { a->set_answered_host("::ffff:10.78.0.2"); }, true},
      {"a device that predates the binding",
       [](MsgDeviceInfoResponse* a) {
         a->clear_answered_host();
         a->clear_binding();
       },
       false},
      {"no binding", [](MsgDeviceInfoResponse* a) { a->clear_binding(); }, false},
      {"answered at another address",
       [](MsgDeviceInfoResponse* a) { a->set_answered_host("10.78.0.3"); }, false},
      {"another address with a binding made for it",
       [](MsgDeviceInfoResponse* a) {
         a->set_answered_host("10.78.0.3");
         a->set_binding(DeviceInfoBinding("nonce-1", "10.78.0.3", kDeviceUuid));
       },
       false},
      {"another device's uuid",
       [](MsgDeviceInfoResponse* a) {
         a->mutable_device()->set_uuid("0c0c0c0c-1111-4222-8333-444444444444");
       },
       false},
      {"an older answer (another nonce)",
       [](MsgDeviceInfoResponse* a) {
         a->set_binding(DeviceInfoBinding("nonce-0", kAsked, kDeviceUuid));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgDeviceInfoResponse answer = HonestAnswer(question);
    c.change(&answer);
    EXPECT_EQ(IsBoundDeviceAnswer(question, answer), c.bound);
  }
  MsgDeviceInfoRequest old_question = question;
  old_question.clear_nonce();
  old_question.clear_asked_host();
  EXPECT_FALSE(IsBoundDeviceAnswer(old_question, HonestAnswer(old_question)));
}

// The account cipher has no MAC: a forwarder can turn the sealed answer's address into its own
// by flipping bits of the block before it, blind, at the cost of garbling that block. The
// binding covers the address with a nonce the forwarder never sees, so the result is refused
// whichever block is garbled.
TEST(DeviceAnswerBindingTest, AnAddressFlippedInTheSealedAnswerIsRefused) {
  const std::string forwarder = "10.78.0.3";  // as long as kAsked
  ASSERT_EQ(forwarder.size(), std::string(kAsked).size());
  const MsgDeviceInfoRequest question = Question(forwarder, "d2c1a6f0-5b1e-4a39-9c9e-3e0f5c2b7a11");
  // The real device answered the question passed on to it, after the forwarder made it name the
  // device's own address.
  const MsgDeviceInfoResponse answer = HonestAnswer(Question(kAsked, question.nonce()));
  const std::string plain = answer.SerializeAsString();
  const size_t at = plain.find(kAsked);
  ASSERT_NE(at, std::string::npos);
  ASSERT_GE(at, 16u) << "the address sits in the first block";

  AesCipher cipher(std::string("0123456789abcdef"));
  ZmqMsg sealed;
  ASSERT_EQ(cipher.Encrypt(Frame(plain), &sealed), ERR_OK);
  std::string bytes(static_cast<const char*>(sealed.data()), sealed.size());
  for (size_t i = 0; i < forwarder.size(); ++i) {
    bytes[at + i - 16] = static_cast<char>(bytes[at + i - 16] ^ kAsked[i] ^ forwarder[i]);
  }
  ZmqMsg opened;
  ASSERT_EQ(cipher.Decrypt(Frame(bytes), &opened), ERR_OK);
  const std::string forged(static_cast<const char*>(opened.data()), opened.size());
  ASSERT_EQ(forged.substr(at, forwarder.size()), forwarder) << "the flip did not take";
  MsgDeviceInfoResponse taken;
  if (taken.ParseFromString(forged)) {
    EXPECT_FALSE(IsBoundDeviceAnswer(question, taken));
  }
  // Unflipped, the device's answer does not fit the forwarder's question either.
  EXPECT_FALSE(IsBoundDeviceAnswer(question, answer));
}

// A question about a shared sync goes to hosts that merely announced its hash: it names the sync
// by that hash, never by the uuid a stranger could then use to speak about the sync.
TEST(SyncQuestionTest, AQuestionAboutASharedSyncNamesItByItsHash) {
  const std::string sync_uuid = "5c5c5c5c-1111-4222-8333-444444444444";
  IssueDeviceInfoReq question(kAsked, 9527, false, sync_uuid);
  std::string hash;
  ASSERT_EQ(ERR_OK, Sha1Hex(sync_uuid, &hash));
  EXPECT_EQ(hash, question.question().sync_uuid());
  EXPECT_EQ(std::string::npos, question.question().SerializeAsString().find(sync_uuid));
}

}  // namespace
}  // namespace qv
