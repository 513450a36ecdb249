#ifndef QV_APP_PLATFORM_ANIMATOR_H_
#define QV_APP_PLATFORM_ANIMATOR_H_

#include <QEasingCurve>
#include <QHash>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QVariant>
#include <QVariantAnimation>
#include <functional>

namespace qv::platform {

// Animations of one value per (owner, key). A new animation of a key that is running starts from
// the value on screen, not from the old target; the interrupted one completes with finished ==
// false. Tests drive every running animation to its end with finishAll.
//
// Thread contract: main thread only.
class Animator {
 public:
  using Apply = std::function<void(const QVariant&)>;
  using Completion = std::function<void(bool finished)>;

  static Animator& instance();

  // from is used only when no animation of the key runs. loop_count -1 repeats until cancelled
  // (finishAll ends it at its end value).
  void animate(QObject* owner, const QString& key, const QVariant& from, const QVariant& to,
               int duration_ms, Apply apply, Completion completion = {},
               QEasingCurve easing = QEasingCurve::OutCubic, int loop_count = 1);
  bool isRunning(QObject* owner, const QString& key) const;
  // The value on screen of a running animation; invalid when none runs.
  QVariant currentValue(QObject* owner, const QString& key) const;
  void cancel(QObject* owner, const QString& key);
  int runningCount() const;
  void finishAll();

 private:
  struct Running {
    QPointer<QVariantAnimation> animation;
    Apply apply;
    Completion completion;
  };
  using Key = QPair<QObject*, QString>;

  void end(const Key& key, bool finished, bool jump_to_end);

  QHash<Key, Running> running_;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_ANIMATOR_H_
