#ifndef QV_APP_PLATFORM_PREVIEW_CONTROLLER_H_
#define QV_APP_PLATFORM_PREVIEW_CONTROLLER_H_

#include <QPointer>
#include <QString>

#include "app/platform/view_controller.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace qv::platform {

class PreviewController;

class IPreviewControllerDataSource {
 public:
  virtual ~IPreviewControllerDataSource() = default;
  virtual int numberOfPreviewItemsInPreviewController(PreviewController*) = 0;
  // The item's local file path; empty for no item.
  virtual QString previewControllerPreviewItemAtIndex(PreviewController*, int index) = 0;
};

// A preview of local files, one at a time, paged with "previewPrevious" and "previewNext":
// images (scaled to the view as they are decoded; GIFs animated), text (up to kTextCap bytes,
// plain), PDF (pages rendered with poppler, up to kPdfPageCap), a facts page for any other file
// (name, size, modification time, type icon) and a "missing" page for a path with no file.
//
// Thread contract: main thread only. The data source is borrowed (held weakly when a QObject).
class PreviewController : public ViewController {
  Q_OBJECT

 public:
  enum class Kind { kNone, kImage, kAnimatedImage, kText, kPdf, kFacts, kMissing };
  static constexpr qint64 kTextCap = 512 * 1024;
  static constexpr int kPdfPageCap = 20;

  explicit PreviewController(QObject* parent = nullptr);

  void setDataSource(IPreviewControllerDataSource* source);
  // Asks the data source again and shows the current item.
  void reloadData();
  int currentPreviewItemIndex() const { return index_; }
  void setCurrentPreviewItemIndex(int index);

  Kind currentKind() const { return kind_; }
  QString currentPath() const { return path_; }
  // The kind a file would be shown as.
  static Kind kindForPath(const QString& path);

 protected:
  void loadView() override;
  void viewWillAppear(bool animated) override;

 private:
  IPreviewControllerDataSource* dataSource() const;
  void showCurrent();
  QWidget* makePage(const QString& path, Kind kind);

  IPreviewControllerDataSource* source_ = nullptr;
  QPointer<QObject> source_object_;
  bool source_is_object_ = false;
  int index_ = 0;
  int count_ = 0;
  Kind kind_ = Kind::kNone;
  QString path_;
  QVBoxLayout* layout_ = nullptr;
  QPointer<QWidget> page_;
  QToolButton* previous_ = nullptr;
  QToolButton* next_ = nullptr;
  QLabel* position_ = nullptr;
};

}  // namespace qv::platform

#endif  // QV_APP_PLATFORM_PREVIEW_CONTROLLER_H_
