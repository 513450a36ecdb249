// The factors by which screens stretch the constants of their layouts (the appearance's
// scaleAgainstIphone5s), and the layout constants they stretch.
#ifndef QV_APP_SCREENS_SYNC_LIST_SCREEN_SCALE_H_
#define QV_APP_SCREENS_SYNC_LIST_SCREEN_SCALE_H_

#include <QSizeF>

#include "app/shell/qu_appearance_utils.h"

namespace qv::screens {

struct ScreenScale {
  double width = 1.0;
  double height = 1.0;
};

// Thread contract: any thread.
inline ScreenScale CurrentScreenScale() {
  const QSizeF scale = shell::QuAppearanceUtils::getInstance()->scaleAgainstIphone5s();
  return ScreenScale{scale.width(), scale.height()};
}

// A layout constant that a screen scales once when it loads.
struct LayoutConstraint {
  double constant = 0;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_SYNC_LIST_SCREEN_SCALE_H_
