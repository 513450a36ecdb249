/*
 * Finds a font size by measuring a sample word at sizes from 32 downwards, then lays the caller's
 * text out in that size.
 */
#include "app/shell/proper_font_size.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <cmath>

namespace qv::shell {

namespace {

QFont SystemFont(int size) {
  QFont font = QGuiApplication::font();
  font.setPixelSize(std::max(1, size));
  return font;
}

QRectF Bound(const QString& text, int size, int box) {
  return QFontMetricsF(SystemFont(size))
      .boundingRect(QRectF(0, 0, box, box), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text);
}

}  // namespace

double ProperFontSize::MeasuredHeight(const QString& text, int size, int box) {
  return Bound(text, size, box).height();
}

double ProperFontSize::getProperFontSizeFitInRectWithHeight(double height) {
  // Infinite, not a number or too large for 10 to matter: no measuring.
  if (!(height + 10 > height)) return 32;
  int size = 32;
  for (;;) {
    const double measured = MeasuredHeight(QStringLiteral("hello"), size, 600);
    // Lowered before the test, so a fit at 20 answers 19; when even 1 is too tall, size is 0 and
    // the loop returns 1.
    --size;
    if (measured <= height) break;
    if (size < 1) return 1;
  }
  // A fit at size 1 leaves 0 here.
  return std::max(size, 1);
}

QRectF ProperFontSize::getBoundForTextFitingHeight(const QString& text, double height) {
  const int size = static_cast<int>(getProperFontSizeFitInRectWithHeight(height));
  return Bound(text, size, 300);
}

QRectF ProperFontSize::getBoundForTextFitingHeightWithContentRatio(const QString& text,
                                                                   double height, double ratio) {
  // Height 20 with ratio 0.5 searches for 40; a positive height over ratio 0 is infinite and gets
  // size 32.
  return getBoundForTextFitingHeight(text, ratio < 1 ? height / ratio : height);
}

}  // namespace qv::shell
