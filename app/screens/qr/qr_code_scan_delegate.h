// What the QR scanner hands its result to.
#ifndef QV_APP_SCREENS_QR_QR_CODE_SCAN_DELEGATE_H_
#define QV_APP_SCREENS_QR_QR_CODE_SCAN_DELEGATE_H_

#include <QString>

namespace qv::screens {

// The receiver of a scanned code's text. It is called on the receiver's own thread (queued
// there), never on the scanner's queue.
class QrCodeScanDelegate {
 public:
  virtual ~QrCodeScanDelegate() = default;
  virtual void qrScannerFinishedWithData(const QString& data) = 0;
};

// A receiver that also takes typed text when the scanner closes without a read code.
class QrInputReceiver {
 public:
  virtual ~QrInputReceiver() = default;
  virtual void inputFinishedWithString(const QString& text) = 0;
};

}  // namespace qv::screens

#endif  // QV_APP_SCREENS_QR_QR_CODE_SCAN_DELEGATE_H_
