/*
 * Shows a placeholder that fades in when it becomes visible inside a platform window and then
 * bounces an arrow. Show and hide events drive didMoveToWindow; a completed fade leads to
 * startAnimations, which does the one-time setup and starts the bounce. Each animation step stores
 * an offset and lays the children out again, so layoutSubviews alone decides their positions.
 * Touching the arrow swaps it for the opposite one and toggles the address label, while a tap on
 * the text area opens the site. Hiding stops everything and resets the opacity for the next fade.
 */
#include "app/screens/sync_list/qu_empty_view.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>

#include "app/platform/animator.h"
#include "app/platform/device.h"
#include "app/platform/images.h"
#include "app/platform/lifecycle.h"
#include "app/platform/notification_center.h"
#include "app/platform/url_opener.h"
#include "app/platform/window.h"
#include "app/shell/qu_debug_utils.h"

namespace qv::screens {

namespace {

const QString kBounceKey = QStringLiteral("bounce");
const QString kAlphaKey = QStringLiteral("alpha");
const QString kSiteText = QStringLiteral("www.quorvel.com");

// Empty unless a test installs a loader, in which case getView uses it instead of constructing the
// view directly.
QuEmptyView::NibLoader& Loader() {
  static QuEmptyView::NibLoader loader;
  return loader;
}

// There and back once per loop: the autoreversing leg of the bounce.
qreal ThereAndBack(qreal t) { return t < 0.5 ? 2 * t : 2 - 2 * t; }

QLabel* MakeImage(QWidget* parent, const QString& name, const QString& image, int side) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setAlignment(Qt::AlignCenter);
  const QPixmap pixmap = platform::Images::PixmapNamed(image);
  // An image that cannot be found leaves the label blank but still valid for layout.
  if (!pixmap.isNull()) {
    label->setPixmap(pixmap.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  return label;
}

}  // namespace

QuEmptyView* QuEmptyView::getView() {
  QuEmptyView* view = Loader() ? Loader()() : new QuEmptyView;
  // A loader may return null, and the caller then gets null too. A view built here has no parent,
  // so the caller has to place or delete it.
  if (view == nullptr) return nullptr;
  view->downarrow->setHidden(true);
  view->urlToOpen->setHidden(true);
  view->setAlpha(0);
  return view;
}

void QuEmptyView::SetNibLoaderForTesting(NibLoader loader) { Loader() = std::move(loader); }

QuEmptyView::QuEmptyView() {
  setObjectName(QStringLiteral("QuEmptyView"));
  setAutoFillBackground(false);
  imageView = MakeImage(this, QStringLiteral("emptyImage"), QStringLiteral("ios-folder-sync"), 96);
  uparrow = new QLabel(QStringLiteral("⬆"), this);
  uparrow->setObjectName(QStringLiteral("emptyUpArrow"));
  downarrow = new QLabel(QStringLiteral("⬇"), this);
  downarrow->setObjectName(QStringLiteral("emptyDownArrow"));
  for (QLabel* arrow : {uparrow, downarrow}) {
    arrow->setAlignment(Qt::AlignCenter);
    QFont font = arrow->font();
    font.setPointSize(22);
    arrow->setFont(font);
    arrow->setStyleSheet(QStringLiteral("color: #3aa0e0"));
  }
  urlToOpen = new QLabel(kSiteText, this);
  urlToOpen->setObjectName(QStringLiteral("emptyUrl"));
  urlToOpen->setTextFormat(Qt::PlainText);
  urlToOpen->setAlignment(Qt::AlignCenter);
  officialSite = new QPushButton(QStringLiteral("还没有同步目录，请在电脑上共享"), this);
  officialSite->setObjectName(QStringLiteral("emptyOfficialSite"));
  officialSite->setFlat(true);
  // Mouse events pass through the button to this view, where mouseReleaseEvent tests a larger area
  // and calls click(), which still emits clicked.
  officialSite->setAttribute(Qt::WA_TransparentForMouseEvents);
  QObject::connect(officialSite, &QPushButton::clicked, [] {
    platform::UrlOpener::Instance().OpenUrl(QUrl(QStringLiteral("https://") + kSiteText));
  });
  arrowSwitch = new QToolButton(this);
  arrowSwitch->setObjectName(QStringLiteral("emptyArrowSwitch"));
  arrowSwitch->setAutoRaise(true);
  // An invisible switch over the arrow: no frame or hover box may cover the arrow.
  arrowSwitch->setStyleSheet(
      QStringLiteral("QToolButton { background: transparent; border: none; }"));
  arrowSwitch->setCursor(Qt::PointingHandCursor);
  QObject::connect(arrowSwitch, &QToolButton::clicked, this, [this] { uparrowTouched(); });
  // Has to come last, because the layout dereferences every child created above.
  layoutSubviews();
}

QuEmptyView::~QuEmptyView() {
  // The observers capture a raw this, so they must be gone before the view is.
  platform::NotificationCenter::Default().RemoveObserver(this);
  platform::Animator::instance().cancel(this, kAlphaKey);
  if (uparrow != nullptr) platform::Animator::instance().cancel(uparrow, kBounceKey);
  if (downarrow != nullptr) platform::Animator::instance().cancel(downarrow, kBounceKey);
}

void QuEmptyView::setAlpha(double alpha) {
  // Kept as the starting value of the next fade; the effect is created once and then reused.
  alpha_ = alpha;
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
  if (effect == nullptr) {
    effect = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(effect);
  }
  effect->setOpacity(alpha);
}

bool QuEmptyView::isInWindow() const {
  return isVisible() && qobject_cast<platform::Window*>(window()) != nullptr;
}

void QuEmptyView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // in_window_ lets through only real changes, so a repeated show event does not restart the fade.
  if (!in_window_ && isInWindow()) didMoveToWindow(true);
}

void QuEmptyView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (in_window_) didMoveToWindow(false);
}

void QuEmptyView::didMoveToWindow(bool in_window) {
  in_window_ = in_window;
  if (!in_window) {
    stopAllAnimations();
    platform::Animator::instance().cancel(this, kAlphaKey);
    // Returning to zero makes the next appearance fade in from the start.
    setAlpha(0);
    return;
  }
  QPointer<QuEmptyView> self(this);
  platform::Animator::instance().animate(
      this, kAlphaKey, alpha_, 1.0, 200,
      [self](const QVariant& v) {
        if (self) self->setAlpha(v.toDouble());
      },
      [self](bool finished) {
        // A cancelled fade must not start the bounce, as the view may already be hidden.
        if (self && finished) self->startAnimations();
      });
}

void QuEmptyView::startAnimations() {
  // Setup runs once per view, so observers are not registered twice and a later show keeps the
  // arrow the user last chose.
  if (!onceInLife_) {
    setupView();
    onceInLife_ = true;
  }
  stopAllAnimations();
  resumeAnimationIfNeeded();
}

void QuEmptyView::setupView() {
  ++setup_count_;
  // Scaling comes before setupRecognizeArea, which derives the tap area from the scaled layout.
  scaleConstraints();
  platform::NotificationCenter& center = platform::NotificationCenter::Default();
  center.AddObserver(this, platform::kApplicationDidBecomeActive,
                     [this](const platform::Notification&) { handleBecomeActive(); });
  center.AddObserver(this, platform::kApplicationDidEnterBackground,
                     [this](const platform::Notification&) { handleEnterBackground(); });
  tap_recognizer_ = true;
  setupRecognizeArea();
  uparrow->setHidden(false);
  downarrow->setHidden(true);
  urlToOpen->setHidden(true);
  // Seconds for one leg of the bounce, out or back.
  animDur1_ = static_cast<double>(0.8f);
  // A phone never rotates its status bar here; only the tablet idiom watches rotation.
  whichViewAnimating_ = uparrow;
}

void QuEmptyView::scaleConstraints() {
  // The empty list marks constants that are still unscaled. They are multiplied in place, so a
  // second pass would compound: 100 at a factor of 1.5 becomes 150, then 225.
  if (verticalConstraintsToAdjust.isEmpty()) {
    ++scale_count_;
    const ScreenScale scale = CurrentScreenScale();
    verticalConstraintsToAdjust = {&centerOffsetY, &vspace1, &vspace2, &vdim1};
    for (LayoutConstraint* c : verticalConstraintsToAdjust) c->constant *= scale.height;
    horizonalConstraintsToAdjust = {&width0, &width1};
    for (LayoutConstraint* c : horizonalConstraintsToAdjust) c->constant *= scale.width;
  }
  layoutSubviews();
}

void QuEmptyView::layoutSubviews() {
  // Before the view has a size, the screen size stands in for it.
  const int w = width() > 0 ? width() : platform::Device::ScreenSize().width();
  const int h = height() > 0 ? height() : platform::Device::ScreenSize().height();
  const int image_side = static_cast<int>(vdim1.constant);
  // Everything below is stacked from this value. With a height of 600, no offset and an image side
  // of 96, the image starts at 300 - 48 = 252; a vspace1 of 10 puts the button at 358, and a
  // vspace2 of 10 puts the address at 396.
  const int image_top = h / 2 + static_cast<int>(centerOffsetY.constant) - image_side / 2;
  imageView->setGeometry((w - image_side) / 2, image_top, image_side, image_side);
  const int site_width = static_cast<int>(width1.constant);
  const int site_top = image_top + image_side + static_cast<int>(vspace1.constant);
  officialSite->setGeometry((w - site_width) / 2, site_top, site_width, 28);
  const int url_width = static_cast<int>(width0.constant);
  const int url_top = site_top + 28 + static_cast<int>(vspace2.constant);
  urlToOpen->setGeometry((w - url_width) / 2, url_top, url_width, 20);
  const int arrow_top = url_top + 28;
  uparrow->setGeometry(w / 2 - 20,
                       arrow_top + (whichViewAnimating_ == uparrow ? bounce_offset_ : 0), 40, 40);
  downarrow->setGeometry(
      w / 2 - 20, arrow_top + (whichViewAnimating_ == downarrow ? bounce_offset_ : 0), 40, 40);
  // The switch ignores the bounce offset, so the touch target stays still while the arrow moves.
  // It extends 4 pixels beyond the resting arrow on each side and is raised to receive the clicks.
  arrowSwitch->setGeometry(w / 2 - 24, arrow_top - 4, 48, 48);
  arrowSwitch->raise();
}

void QuEmptyView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutSubviews();
  if (onceInLife_) setupRecognizeArea();
}

void QuEmptyView::setupRecognizeArea() {
  layoutSubviews();
  const QRect s = officialSite->geometry();
  const QRect u = urlToOpen->geometry();
  // Spans from the top of the button to the bottom of the address label, even while that label is
  // hidden. With tops at 358 and 396 and a label height of 20, the height is 20 + 38 = 58.
  areaToRecognize_ = QRect(s.x(), s.y(), s.width(), u.height() + (u.y() - s.y()));
}

void QuEmptyView::performAnimation(QWidget* arrow) {
  if (arrow == nullptr) return;
  // Up is negative: a 40 pixel arrow travels to -30 for uparrow and to +30 for downarrow.
  const double delta = 0.75 * arrow->height() * (arrow == uparrow ? -1 : 1);
  animationOnGoing_ = true;
  QU_UI_LOG("delta: %f, self.whichViewAnimating: %@",
            {delta, QVariant(whichViewAnimating_ ? whichViewAnimating_->objectName() : QString())});
  QEasingCurve curve;
  // The curve ends each loop back at zero, so the arrow does not jump between loops. A quarter of
  // the way through it gives 0.5, an offset of -15 for uparrow.
  curve.setCustomType(&ThereAndBack);
  QPointer<QuEmptyView> self(this);
  QPointer<QWidget> target(arrow);
  // The duration covers both legs in milliseconds: 0.8 s gives 1600.
  platform::Animator::instance().animate(
      arrow, kBounceKey, 0.0, delta, static_cast<int>(animDur1_ * 2000),
      [self, target](const QVariant& v) {
        if (!self || !target) return;
        self->bounce_offset_ = static_cast<int>(v.toDouble());
        self->layoutSubviews();
      },
      [self](bool) {
        if (!self) return;
        // Puts the arrow back at its resting place however the animation ended.
        self->bounce_offset_ = 0;
        self->layoutSubviews();
        self->animationOnGoing_ = false;
      },
      curve, -1);
}

void QuEmptyView::resumeAnimation() { performAnimation(whichViewAnimating_); }

void QuEmptyView::resumeAnimationIfNeeded() {
  // The flag prevents a second bounce on top of a running one; callers that want a restart call
  // stopAllAnimations first, which clears it.
  if (isInWindow() && !animationOnGoing_) resumeAnimation();
}

void QuEmptyView::stopAllAnimations() {
  // Cancels only the current arrow's bounce, so call this before changing whichViewAnimating_.
  if (whichViewAnimating_) platform::Animator::instance().cancel(whichViewAnimating_, kBounceKey);
  animationOnGoing_ = false;
}

void QuEmptyView::uparrowTouched() {
  stopAllAnimations();
  whichViewAnimating_ = whichViewAnimating_ == uparrow ? downarrow : uparrow;
  // isHidden reads the label's own flag, whereas isVisible would also depend on its ancestors.
  // setupView starts both this state and whichViewAnimating_ at the up arrow, so the two toggles
  // then stay in step.
  if (downarrow->isHidden()) {
    uparrow->setHidden(true);
    downarrow->setHidden(false);
    urlToOpen->setHidden(false);
  } else {
    uparrow->setHidden(false);
    downarrow->setHidden(true);
    urlToOpen->setHidden(true);
  }
  performAnimation(whichViewAnimating_);
}

void QuEmptyView::handleTap(const QPoint& point) {
  // Taps do nothing until setupView has enabled the recognizer and computed the area.
  if (tap_recognizer_ && areaToRecognize_.contains(point)) officialSite->click();
}

void QuEmptyView::mouseReleaseEvent(QMouseEvent* event) {
  handleTap(event->position().toPoint());
  // Accepting the event keeps the release from propagating to the parent widget.
  event->accept();
}

void QuEmptyView::handleBecomeActive() {
  // Stopping first clears the running flag, without which the resume below could be skipped.
  stopAllAnimations();
  resumeAnimationIfNeeded();
}

void QuEmptyView::handleEnterBackground() {
  layoutSubviews();
  // whichViewAnimating_ is left alone, so handleBecomeActive resumes with the same arrow.
  stopAllAnimations();
}

void QuEmptyView::handleWillRotate() { stopAllAnimations(); }

}  // namespace qv::screens
