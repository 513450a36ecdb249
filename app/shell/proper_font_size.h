// A font size that fits a height, and the bounds of a text set in it.
#ifndef QV_APP_SHELL_PROPER_FONT_SIZE_H_
#define QV_APP_SHELL_PROPER_FONT_SIZE_H_

#include <QRectF>
#include <QString>

namespace qv::shell {

// Thread contract: main thread (font metrics need the GUI application).
class ProperFontSize {
 public:
  // Down from 32 by one until "hello" fits the height; the answer is one less than the first size
  // that fitted (31 when 32 fits). A height to which adding 10 changes nothing answers 32. The
  // search stops at size 1: a height below that line answers 1.
  static double getProperFontSizeFitInRectWithHeight(double height);
  // The bounds of the text in the system font of the size found for the height, laid out in a
  // 300 by 300 box.
  static QRectF getBoundForTextFitingHeight(const QString& text, double height);
  // With height / ratio when the ratio is below 1.
  static QRectF getBoundForTextFitingHeightWithContentRatio(const QString& text, double height,
                                                            double ratio);
  // The height of the text in the system font of that size, in a box of that side.
  static double MeasuredHeight(const QString& text, int size, int box);
};

}  // namespace qv::shell

#endif  // QV_APP_SHELL_PROPER_FONT_SIZE_H_
