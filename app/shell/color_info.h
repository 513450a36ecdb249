// Small helpers for colours and the main thread.
#ifndef QV_APP_SHELL_COLOR_INFO_H_
#define QV_APP_SHELL_COLOR_INFO_H_

#include <QColor>
#include <QString>
#include <functional>

namespace qv::shell {

// "red(%f), green(%f), blue(%f), alpha(%f)" of the colour's components. Any thread.
QString colorInRGB(const QColor& color);

// An empty block does nothing; on the main thread the block runs before the call returns,
// elsewhere it is queued on the main thread.
void doAsyncOnMainThread(const std::function<void()>& block);

}  // namespace qv::shell

#endif  // QV_APP_SHELL_COLOR_INFO_H_
