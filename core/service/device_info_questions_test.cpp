#include "core/service/device_info_questions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

using Clock = DeviceInfoQuestions::Clock;

DeviceInfoQuestion Ask(const std::string& host, int port = 9527) {
  DeviceInfoQuestion question;
  question.host = host;
  question.port = port;
  return question;
}

std::string Host(int n) {
  return "10.9." + std::to_string(n / 250) + "." + std::to_string(n % 250);
}

std::vector<std::string> HostsOf(const std::vector<DeviceInfoQuestion>& pass) {
  std::vector<std::string> hosts;
  for (const DeviceInfoQuestion& question : pass) hosts.push_back(question.host);
  return hosts;
}

// Runs one pass in which every address asked stays silent.
void SilentPass(DeviceInfoQuestions* questions, Clock::time_point now) {
  std::vector<DeviceInfoQuestion> pass;
  ASSERT_TRUE(questions->BeginPass(&pass, now));
  DeviceInfoQuestion next;
  (void)questions->EndPass({}, HostsOf(pass), now, &next);
}

TEST(DeviceInfoQuestionsTest, OnePassAtATimeAsksABoundedNumberInOrder) {
  DeviceInfoQuestions questions;
  const Clock::time_point now = Clock::now();
  std::vector<DeviceInfoQuestion> pass;
  EXPECT_FALSE(questions.BeginPass(&pass, now)) << "nothing waits";

  const int queued = DeviceInfoQuestions::kPassMax + 10;
  for (int i = 0; i < queued; ++i) EXPECT_TRUE(questions.Add(Ask(Host(i)), now));
  EXPECT_FALSE(questions.Add(Ask(Host(3)), now)) << "the same question waits once";
  DeviceInfoQuestion about_sync = Ask(Host(3));
  about_sync.has_sync = true;
  about_sync.sync_uuid = "s1";
  EXPECT_TRUE(questions.Add(about_sync, now)) << "another question to the same address";

  ASSERT_TRUE(questions.BeginPass(&pass, now));
  ASSERT_EQ(pass.size(), DeviceInfoQuestions::kPassMax);
  for (size_t i = 0; i < pass.size(); ++i) EXPECT_EQ(pass[i].host, Host(static_cast<int>(i)));
  std::vector<DeviceInfoQuestion> second;
  EXPECT_FALSE(questions.BeginPass(&second, now)) << "while a pass runs, others only queue";
  EXPECT_TRUE(questions.Add(Ask("10.8.0.1"), now));

  DeviceInfoQuestion next;
  ASSERT_TRUE(questions.EndPass(HostsOf(pass), {}, now, &next)) << "questions still wait";
  EXPECT_EQ(next.host, Host(DeviceInfoQuestions::kPassMax));
  EXPECT_EQ(questions.waiting(), 10u + 2u);
  EXPECT_FALSE(questions.Add(next, now)) << "waking the next pass queues nothing twice";
  ASSERT_TRUE(questions.BeginPass(&pass, now));
  EXPECT_EQ(pass.size(), 12u);
  EXPECT_FALSE(questions.EndPass({}, {}, now, &next));
}

// The periodic pass and a pass of waiting questions never hold their sockets at once: the periodic
// one waits for the pass that runs, no new pass starts while it is owed the slot, and the questions
// that waited meanwhile are woken when it ends or gives up.
TEST(DeviceInfoQuestionsTest, ThePeriodicPassNeverAsksBesideAPassOfWaitingQuestions) {
  for (const bool gives_up : {false, true}) {
    SCOPED_TRACE(gives_up ? "the periodic pass gives up" : "the periodic pass runs");
    DeviceInfoQuestions questions;
    const Clock::time_point now = Clock::now();
    ASSERT_TRUE(questions.Add(Ask(Host(1)), now));
    std::vector<DeviceInfoQuestion> pass;
    ASSERT_TRUE(questions.BeginPass(&pass, now));
    EXPECT_FALSE(questions.BeginPeriodicPass()) << "a pass of waiting questions runs";

    ASSERT_TRUE(questions.Add(Ask(Host(2)), now));
    DeviceInfoQuestion next;
    ASSERT_TRUE(questions.EndPass(HostsOf(pass), {}, now, &next));
    EXPECT_FALSE(questions.BeginPass(&pass, now)) << "the periodic pass is owed the slot";

    if (gives_up) {
      ASSERT_TRUE(questions.CancelPeriodicPass(&next)) << "the questions that waited are woken";
    } else {
      ASSERT_TRUE(questions.BeginPeriodicPass());
      EXPECT_FALSE(questions.BeginPass(&pass, now)) << "the periodic pass runs";
      ASSERT_TRUE(questions.EndPeriodicPass(&next)) << "the questions that waited are woken";
    }
    EXPECT_EQ(next.host, Host(2));
    ASSERT_TRUE(questions.BeginPass(&pass, now));
    EXPECT_EQ(HostsOf(pass), std::vector<std::string>{Host(2)});
  }
}

// Questions that waited through a periodic pass are asked before the next periodic pass: one
// periodic pass after another (each may wait its whole answer time on silent addresses) never
// keeps a moved device's question waiting, and the periodic pass still gets the slot after them.
TEST(DeviceInfoQuestionsTest, QuestionsThatWaitedThroughAPeriodicPassGoBeforeTheNextOne) {
  DeviceInfoQuestions questions;
  const Clock::time_point now = Clock::now();
  ASSERT_TRUE(questions.BeginPeriodicPass());
  ASSERT_TRUE(questions.Add(Ask(Host(1)), now));
  std::vector<DeviceInfoQuestion> pass;
  EXPECT_FALSE(questions.BeginPass(&pass, now)) << "the periodic pass runs";
  DeviceInfoQuestion next;
  ASSERT_TRUE(questions.EndPeriodicPass(&next)) << "the question that waited is woken";
  EXPECT_FALSE(questions.BeginPeriodicPass())
      << "the next periodic pass took the slot before the question that waited";
  ASSERT_TRUE(questions.BeginPass(&pass, now));
  EXPECT_EQ(HostsOf(pass), std::vector<std::string>{Host(1)});
  EXPECT_FALSE(questions.BeginPeriodicPass()) << "a pass of waiting questions runs";
  ASSERT_TRUE(questions.Add(Ask(Host(2)), now));
  ASSERT_TRUE(questions.EndPass(HostsOf(pass), {}, now, &next));
  EXPECT_FALSE(questions.BeginPass(&pass, now))
      << "the periodic pass, owed the slot, waits behind a second pass of questions";
  EXPECT_TRUE(questions.BeginPeriodicPass());
  EXPECT_TRUE(questions.EndPeriodicPass(&next));
  EXPECT_EQ(next.host, Host(2));
  // With nothing waiting, a periodic pass follows another at once.
  ASSERT_TRUE(questions.BeginPass(&pass, now));
  EXPECT_FALSE(questions.EndPass(HostsOf(pass), {}, now, &next));
  ASSERT_TRUE(questions.BeginPeriodicPass());
  EXPECT_FALSE(questions.EndPeriodicPass(&next));
  EXPECT_TRUE(questions.BeginPeriodicPass());
}

// Addresses that stayed silent cannot keep an answering one from being asked: they go last in a
// pass and give way in a full queue, for as long as they are remembered as silent.
TEST(DeviceInfoQuestionsTest, SilentAddressesGoLastAndGiveWay) {
  const Clock::time_point start = Clock::now();
  struct Case {
    const char* name;
    Clock::duration later;    // since the strangers were found silent
    bool moved_device_first;  // the moved device's question leads the next pass
  };
  const Case cases[] = {
      {"silent just now", std::chrono::seconds(1), true},
      {"silent a while ago", DeviceInfoQuestions::kSilentFor - std::chrono::seconds(1), true},
      {"silent long ago: asked as anyone", DeviceInfoQuestions::kSilentFor, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceInfoQuestions questions;
    // The strangers are asked once and never answer.
    const int strangers = static_cast<int>(DeviceInfoQuestions::kWaitingMax);
    for (int i = 0; i < strangers; i += DeviceInfoQuestions::kPassMax) {
      for (int j = i; j < i + static_cast<int>(DeviceInfoQuestions::kPassMax); ++j) {
        ASSERT_TRUE(questions.Add(Ask(Host(j)), start));
      }
      SilentPass(&questions, start);
    }
    const Clock::time_point now = start + c.later;
    // They name trees again, filling the queue.
    for (int i = 0; i < strangers; ++i) ASSERT_TRUE(questions.Add(Ask(Host(i)), now));
    EXPECT_FALSE(questions.Add(Ask(Host(0), 9528), now)) << "full, and a stranger gains no room";

    EXPECT_EQ(questions.Add(Ask("10.8.0.1"), now), c.moved_device_first);
    std::vector<DeviceInfoQuestion> pass;
    ASSERT_TRUE(questions.BeginPass(&pass, now));
    // Alone in its pass, which then ends as soon as it answers.
    ASSERT_EQ(pass.size(), c.moved_device_first ? 1u : DeviceInfoQuestions::kPassMax);
    EXPECT_EQ(pass.front().host == "10.8.0.1", c.moved_device_first);
    EXPECT_EQ(questions.IsSilent(Host(0), now), c.moved_device_first);
    DeviceInfoQuestion next;
    (void)questions.EndPass({Host(0)}, {}, now, &next);
    EXPECT_FALSE(questions.IsSilent(Host(0), now)) << "an answer clears the address";
  }
}

TEST(DeviceInfoQuestionsTest, TheMemoryOfSilentAddressesIsBounded) {
  DeviceInfoQuestions questions;
  Clock::time_point now = Clock::now();
  const int first = 0;
  std::vector<std::string> silent;
  for (int i = 1; i <= static_cast<int>(DeviceInfoQuestions::kSilentMax); ++i) {
    silent.push_back(Host(i));
  }
  ASSERT_TRUE(questions.Add(Ask(Host(first)), now));
  std::vector<DeviceInfoQuestion> pass;
  ASSERT_TRUE(questions.BeginPass(&pass, now));
  DeviceInfoQuestion next;
  (void)questions.EndPass({}, {Host(first)}, now, &next);
  now += std::chrono::seconds(1);
  ASSERT_TRUE(questions.Add(Ask(Host(1)), now));
  ASSERT_TRUE(questions.BeginPass(&pass, now));
  (void)questions.EndPass({}, silent, now, &next);
  EXPECT_FALSE(questions.IsSilent(Host(first), now)) << "the oldest made room";
  EXPECT_TRUE(questions.IsSilent(silent.back(), now));
  EXPECT_TRUE(questions.IsSilent(Host(1), now));
}

// A device's addresses are asked about again at most once per kAskAgainEvery for each purpose,
// and the devices paced at once are bounded: a host that names ever new uuids cannot grow it,
// and once their time has run out the oldest make room.
TEST(DeviceInfoQuestionsTest, AskingADeviceAgainIsPacedAndBounded) {
  DeviceInfoQuestions questions;
  const Clock::time_point now = Clock::now();
  const Clock::duration every = DeviceInfoQuestions::kAskAgainEvery;
  ASSERT_TRUE(questions.TakeAskAgain("moved D", now));
  struct Case {
    const char* key;
    Clock::duration after;
    bool taken;
  };
  for (const Case& c : {Case{"moved D", every / 2, false}, Case{"others D", every / 2, true},
                        Case{"moved D", every, true}, Case{"moved D", every + every / 2, false}}) {
    EXPECT_EQ(questions.TakeAskAgain(c.key, now + c.after), c.taken)
        << c.key << " after " << std::chrono::duration_cast<std::chrono::seconds>(c.after).count()
        << " s";
  }
  DeviceInfoQuestions full;
  for (size_t i = 0; i < DeviceInfoQuestions::kPacedMax; ++i) {
    ASSERT_TRUE(full.TakeAskAgain(Host(static_cast<int>(i)), now));
  }
  EXPECT_FALSE(full.TakeAskAgain("one more", now + every / 2));
  EXPECT_TRUE(full.TakeAskAgain("one more", now + every));
}

}  // namespace
}  // namespace qv
