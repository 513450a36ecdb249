/*
 * Writes a colour's components as text with six decimals each, and runs a block on the main
 * thread, directly or through its queue.
 */
#include "app/shell/color_info.h"

#include "app/platform/dispatch.h"

namespace qv::shell {

QString colorInRGB(const QColor& color) {
  return QString::asprintf("red(%f), green(%f), blue(%f), alpha(%f)", color.redF(), color.greenF(),
                           color.blueF(), color.alphaF());
}

void doAsyncOnMainThread(const std::function<void()>& block) {
  if (!block) return;
  if (platform::IsMainThread()) {
    block();
  } else {
    platform::DispatchMainAsync(block);
  }
}

}  // namespace qv::shell
