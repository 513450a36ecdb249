// The preview over local files: the favourite files of one folder, paged from the tapped one.
#ifndef QV_APP_SCREENS_PREVIEW_QU_QL_PREVIEW_CONTROLLER_H_
#define QV_APP_SCREENS_PREVIEW_QU_QL_PREVIEW_CONTROLLER_H_

#include <QStringList>

#include "app/platform/preview_controller.h"

namespace qv::screens {

// Thread contract: main thread only.
class QuQLPreviewController : public platform::PreviewController,
                              public platform::IPreviewControllerDataSource {
  Q_OBJECT

 public:
  explicit QuQLPreviewController(QObject* parent = nullptr);

  // Absolute paths of the files, in paging order.
  QStringList dataModel;

  int numberOfPreviewItemsInPreviewController(platform::PreviewController*) override;
  QString previewControllerPreviewItemAtIndex(platform::PreviewController*, int index) override;

 protected:
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
};

// Switches the tab bar's transfer-speed bar off (forbidden) or on again for the screen.
void SetSpeedBarForbidden(platform::ViewController* screen, bool forbidden);

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_PREVIEW_QU_QL_PREVIEW_CONTROLLER_H_
