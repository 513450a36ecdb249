/*
 * Runs one QVariantAnimation per owner and key and keeps it in running_ with its callbacks.
 * animate replaces a running animation of the same key, and steps go to apply. A natural finish, a
 * cancel, a replacement and finishAll go through end, which removes the entry and reports to the
 * completion. The destruction of the owner bypasses end and just drops the entry, so the
 * completion does not run then.
 */
#include "app/platform/animator.h"

namespace qv::platform {

Animator& Animator::instance() {
  static Animator* animator = new Animator;
  return *animator;
}

void Animator::animate(QObject* owner, const QString& key, const QVariant& from, const QVariant& to,
                       int duration_ms, Apply apply, Completion completion, QEasingCurve easing,
                       int loop_count) {
  if (owner == nullptr) return;
  const Key k(owner, key);
  QVariant start = from;
  if (isRunning(owner, key)) {
    // Read before end removes the entry: a run from 0 to 100 interrupted at 40 continues from 40.
    start = currentValue(owner, key);
    end(k, false, false);
  }
  auto* animation = new QVariantAnimation(owner);
  animation->setStartValue(start);
  animation->setEndValue(to);
  animation->setDuration(std::max(duration_ms, 1));
  animation->setEasingCurve(easing);
  animation->setLoopCount(loop_count);
  running_.insert(k, Running{animation, apply, std::move(completion)});
  QObject::connect(animation, &QVariantAnimation::valueChanged, animation,
                   [apply](const QVariant& v) {
                     if (apply) apply(v);
                   });
  QObject::connect(animation, &QVariantAnimation::finished, animation,
                   [this, k] { end(k, true, false); });
  QObject::connect(owner, &QObject::destroyed, animation, [this, k] { running_.remove(k); });
  if (apply) apply(start);
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

bool Animator::isRunning(QObject* owner, const QString& key) const {
  auto it = running_.constFind(Key(owner, key));
  return it != running_.constEnd() && it->animation;
}

QVariant Animator::currentValue(QObject* owner, const QString& key) const {
  auto it = running_.constFind(Key(owner, key));
  if (it == running_.constEnd() || !it->animation) return {};
  return it->animation->currentValue();
}

void Animator::cancel(QObject* owner, const QString& key) {
  const Key k(owner, key);
  if (running_.contains(k)) end(k, false, false);
}

int Animator::runningCount() const {
  int n = 0;
  for (const Running& r : running_) n += r.animation ? 1 : 0;
  return n;
}

void Animator::finishAll() {
  // Completions may start new animations; those are finished too, within a bound.
  for (int round = 0; round < 16 && !running_.isEmpty(); ++round) {
    const QList<Key> keys = running_.keys();
    for (const Key& k : keys) {
      // A completion run earlier in this loop may have removed the key since the snapshot.
      if (running_.contains(k)) end(k, true, true);
    }
  }
}

void Animator::end(const Key& key, bool finished, bool jump_to_end) {
  auto it = running_.find(key);
  if (it == running_.end()) return;
  Running r = *it;
  // Removed before the callbacks run, so they can start or cancel this key without meeting the old
  // entry.
  running_.erase(it);
  if (r.animation) {
    if (jump_to_end && r.apply) r.apply(r.animation->endValue());
    // Keeps stop from sending a finished signal back into end.
    QObject::disconnect(r.animation, nullptr, nullptr, nullptr);
    r.animation->stop();
  }
  if (r.completion) r.completion(finished);
}

}  // namespace qv::platform
