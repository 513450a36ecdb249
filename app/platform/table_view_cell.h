#ifndef QV_APP_PLATFORM_TABLE_VIEW_CELL_H_
#define QV_APP_PLATFORM_TABLE_VIEW_CELL_H_

#include <QLine>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace qv::platform {

// One row of a TableView. The default styles lay out an image, a text label and a detail label
// (all plain text) in the content view; custom cells add their own widgets to contentView().
// A separator is drawn along the bottom edge with the cell's separator inset.
//
// Thread contract: main thread only.
class TableViewCell : public QWidget {
  Q_OBJECT

 public:
  enum Style { kStyleDefault, kStyleSubtitle, kStyleValue1 };

  explicit TableViewCell(Style style = kStyleDefault, const QString& reuse_identifier = {},
                         QWidget* parent = nullptr);

  QString reuseIdentifier() const { return reuse_identifier_; }
  QWidget* contentView() const { return content_; }
  QLabel* textLabel();
  QLabel* detailTextLabel();
  QLabel* imageView();
  void setAccessoryView(QWidget* view);
  QWidget* accessoryView() const { return accessory_; }

  bool isSelected() const { return selected_; }
  virtual void setSelectedAnimated(bool selected, bool animated);
  QMargins separatorInset() const { return separator_inset_; }
  void setSeparatorInset(const QMargins& inset);
  void setBackgroundView(QWidget* view);
  QWidget* backgroundView() const { return background_; }

  // Called before a reused cell is handed out again.
  virtual void prepareForReuse() {}
  // Called once after a registered factory made the cell (as a cell loaded from a storyboard).
  virtual void awakeFromNib() {}

  // Set by the table.
  void setSeparatorVisible(bool visible);
  // The separator's pixels on the bottom row, both ends included; none when the insets leave no
  // room (insets of half the width each hide it) or the table hides it.
  std::optional<QLine> separatorLine() const;

 signals:
  void tapped(TableViewCell* cell);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void ensureDefaultLayout();

  Style style_;
  QString reuse_identifier_;
  QWidget* content_ = nullptr;
  QHBoxLayout* row_layout_ = nullptr;
  QVBoxLayout* text_layout_ = nullptr;
  QLabel* text_label_ = nullptr;
  QLabel* detail_label_ = nullptr;
  QLabel* image_view_ = nullptr;
  QPointer<QWidget> accessory_;
  QPointer<QWidget> background_;
  QMargins separator_inset_ = QMargins(15, 0, 0, 0);
  bool selected_ = false;
  bool separator_visible_ = true;
  bool pressed_ = false;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_TABLE_VIEW_CELL_H_
