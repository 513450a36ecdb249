#ifndef QV_APP_PLATFORM_BAR_ITEMS_H_
#define QV_APP_PLATFORM_BAR_ITEMS_H_

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

namespace qv::platform {

// A button of a navigation bar or a toolbar. The bar that shows it makes a QToolButton whose
// objectName is the item's objectName. Titles are shown as plain text.
//
// Thread contract: main thread only.
class BarButtonItem : public QObject {
  Q_OBJECT

 public:
  explicit BarButtonItem(const QString& title = {}, std::function<void()> action = {},
                         QObject* parent = nullptr);

  QString title() const { return title_; }
  void setTitle(const QString& title);
  QPixmap image() const { return image_; }
  void setImage(const QPixmap& image);
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  void setAction(std::function<void()> action) { action_ = std::move(action); }

  // What a press does.
  void trigger();

 signals:
  void changed();

 private:
  QString title_;
  QPixmap image_;
  bool enabled_ = true;
  std::function<void()> action_;
};

// What a controller shows in a navigation bar while it is on top of the stack.
class NavigationItem : public QObject {
  Q_OBJECT

 public:
  explicit NavigationItem(QObject* parent = nullptr) : QObject(parent) {}

  QString title() const { return title_; }
  void setTitle(const QString& title);
  // A view shown in place of the title; owned by the bar while shown.
  QWidget* titleView() const { return title_view_; }
  void setTitleView(QWidget* view);
  // Items are owned by this navigation item (reparented).
  BarButtonItem* leftBarButtonItem() const { return left_; }
  void setLeftBarButtonItem(BarButtonItem* item);
  BarButtonItem* rightBarButtonItem() const { return right_; }
  void setRightBarButtonItem(BarButtonItem* item);
  // The item whose title the back button shows when a controller is pushed over this one.
  BarButtonItem* backBarButtonItem() const { return back_; }
  void setBackBarButtonItem(BarButtonItem* item);
  bool hidesBackButton() const { return hides_back_button_; }
  void setHidesBackButton(bool hides);

 signals:
  void changed();

 private:
  void adopt(QPointer<BarButtonItem>& slot, BarButtonItem* item);

  QString title_;
  QPointer<QWidget> title_view_;
  QPointer<BarButtonItem> left_;
  QPointer<BarButtonItem> right_;
  QPointer<BarButtonItem> back_;
  bool hides_back_button_ = false;
};

// What a controller shows in a tab bar.
class TabBarItem : public QObject {
  Q_OBJECT

 public:
  TabBarItem(const QString& title, const QPixmap& image, const QPixmap& selectedImage,
             QObject* parent = nullptr)
      : QObject(parent), title_(title), image_(image), selected_image_(selectedImage) {}

  QString title() const { return title_; }
  QPixmap image() const { return image_; }
  QPixmap selectedImage() const { return selected_image_; }
  void setTitle(const QString& title) {
    title_ = title;
    emit changed();
  }

 signals:
  void changed();

 private:
  QString title_;
  QPixmap image_;
  QPixmap selected_image_;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_BAR_ITEMS_H_
