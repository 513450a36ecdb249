/*
 * Keeps a bounded queue of questions and hands them out in passes through a single slot, in_pass_,
 * which the periodic pass shares. Questions enter by Add, leave the queue when BeginPass takes
 * them, and the result comes back through EndPass, which frees the slot and updates the silent
 * addresses that steer the next choice. Two flags settle who gets the slot next: periodic_owed_
 * holds back new question passes, questions_owed_ holds back the periodic one. Each successful
 * begin needs its matching end, or the slot stays taken.
 */
#include "core/service/device_info_questions.h"

#include <algorithm>

namespace qv {

DeviceInfoQuestions* DeviceInfoQuestions::Get() {
  static DeviceInfoQuestions questions;
  return &questions;
}

bool DeviceInfoQuestions::IsSilentLocked(const std::string& host, Clock::time_point now) const {
  auto it = silent_.find(host);
  // An expired entry may stay in the map but no longer counts: an address found silent at 12:00 is
  // silent at 12:09 and not at 12:10.
  return it != silent_.end() && now - it->second < kSilentFor;
}

bool DeviceInfoQuestions::IsSilent(const std::string& host, Clock::time_point now) const {
  MutexAuto lock(&mutex_);
  return IsSilentLocked(host, now);
}

size_t DeviceInfoQuestions::waiting() const {
  MutexAuto lock(&mutex_);
  return waiting_.size();
}

bool DeviceInfoQuestions::WaitsFor(const std::string& host) const {
  MutexAuto lock(&mutex_);
  return std::any_of(waiting_.begin(), waiting_.end(),
                     [&](const DeviceInfoQuestion& question) { return question.host == host; });
}

bool DeviceInfoQuestions::Add(const DeviceInfoQuestion& question, Clock::time_point now) {
  MutexAuto lock(&mutex_);
  // Only the queue is searched, so a question that a running pass has already taken can be queued
  // again.
  if (std::find(waiting_.begin(), waiting_.end(), question) != waiting_.end()) return false;
  if (waiting_.size() >= kWaitingMax) {
    // A full queue gives no place to a silent address; another one takes the place of the earliest
    // queued silent question.
    if (IsSilentLocked(question.host, now)) return false;
    auto silent = waiting_.begin();
    while (silent != waiting_.end() && !IsSilentLocked(silent->host, now)) ++silent;
    if (silent == waiting_.end()) return false;
    waiting_.erase(silent);
  }
  waiting_.push_back(question);
  return true;
}

bool DeviceInfoQuestions::BeginPass(std::vector<DeviceInfoQuestion>* pass, Clock::time_point now) {
  MutexAuto lock(&mutex_);
  if (in_pass_ || periodic_owed_ || waiting_.empty()) return false;
  in_pass_ = true;
  questions_owed_ = false;
  pass->clear();
  // The addresses not known to be silent, in the order queued; the silent ones only in a pass
  // of their own, so that a pass with an address that answers ends as soon as it does.
  for (int round = 0; round < 2 && pass->empty(); ++round) {
    for (auto it = waiting_.begin(); it != waiting_.end() && pass->size() < kPassMax;) {
      // Round 0 skips silent addresses, round 1 the others. With 100 questions to other addresses
      // and 5 to silent ones, and none added, the passes take 64, 36 and 5.
      if (IsSilentLocked(it->host, now) != (round == 1)) {
        ++it;
        continue;
      }
      pass->push_back(std::move(*it));
      it = waiting_.erase(it);
    }
  }
  return true;
}

bool DeviceInfoQuestions::EndPass(const std::vector<std::string>& answered,
                                  const std::vector<std::string>& silent, Clock::time_point now,
                                  DeviceInfoQuestion* next) {
  MutexAuto lock(&mutex_);
  in_pass_ = false;
  for (const std::string& host : answered) silent_.erase(host);
  for (const std::string& host : silent) {
    // Only a new address needs room; one already in the map just has its time renewed.
    if (silent_.size() >= kSilentMax && silent_.find(host) == silent_.end()) {
      // Full: the expired go first, else the one found silent longest ago.
      for (auto it = silent_.begin(); it != silent_.end();) {
        it = now - it->second >= kSilentFor ? silent_.erase(it) : std::next(it);
      }
      if (silent_.size() >= kSilentMax) {
        silent_.erase(
            std::min_element(silent_.begin(), silent_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
      }
    }
    silent_[host] = now;
  }
  // The question stays queued, since the caller gets a copy. If the periodic pass is owed the
  // slot, BeginPass still refuses after this.
  if (waiting_.empty()) return false;
  *next = waiting_.front();
  return true;
}

bool DeviceInfoQuestions::TakeAskAgain(const std::string& key, Clock::time_point now) {
  MutexAuto lock(&mutex_);
  auto it = asked_again_.find(key);
  if (it != asked_again_.end()) {
    // A refusal leaves the noted time alone: asked at 0 s, refused at 15 s, allowed again at 20 s.
    if (now - it->second < kAskAgainEvery) return false;
    it->second = now;
    return true;
  }
  if (asked_again_.size() >= kPacedMax) {
    for (auto old = asked_again_.begin(); old != asked_again_.end();) {
      old = now - old->second >= kAskAgainEvery ? asked_again_.erase(old) : std::next(old);
    }
    // Unlike the silent map, no unexpired entry is evicted, as that would let its device be asked
    // again too early.
    if (asked_again_.size() >= kPacedMax) return false;
  }
  asked_again_.emplace(key, now);
  return true;
}

bool DeviceInfoQuestions::BeginPeriodicPass() {
  MutexAuto lock(&mutex_);
  if (!in_pass_ && questions_owed_ && !waiting_.empty()) return false;
  // Records the debt when the slot is taken and clears it when the slot is won.
  periodic_owed_ = in_pass_;
  if (in_pass_) return false;
  in_pass_ = true;
  return true;
}

bool DeviceInfoQuestions::CancelPeriodicPass(DeviceInfoQuestion* next) {
  MutexAuto lock(&mutex_);
  periodic_owed_ = false;
  // A running pass is left to its own end call, which reports the waiting questions itself.
  if (in_pass_ || waiting_.empty()) return false;
  *next = waiting_.front();
  return true;
}

bool DeviceInfoQuestions::EndPeriodicPass(DeviceInfoQuestion* next) {
  MutexAuto lock(&mutex_);
  in_pass_ = false;
  // Makes the next BeginPeriodicPass give way until BeginPass has run.
  questions_owed_ = !waiting_.empty();
  if (waiting_.empty()) return false;
  *next = waiting_.front();
  return true;
}

}  // namespace qv
