/*
 * Answers questions about the screen, the operating system and the network. SetScreenSize leaves
 * the size in two process-wide atomics for ScreenSize to read; the other answers come from the
 * system and keep nothing here.
 */
#include "app/platform/device.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <QSysInfo>
#include <atomic>

namespace qv::platform {

namespace {
// Each half is atomic but the pair is not, so the size is set before other threads read it.
std::atomic<int> g_width{320};
std::atomic<int> g_height{568};
}  // namespace

QSize Device::ScreenSize() { return QSize(g_width.load(), g_height.load()); }

void Device::SetScreenSize(QSize size) {
  g_width.store(size.width());
  g_height.store(size.height());
}

QString Device::SystemVersion() { return QSysInfo::productVersion(); }

QString Device::Name() { return QSysInfo::machineHostName(); }

QString Device::FirstIpv4Address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  QString found;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
      found = QString::fromLatin1(text);
      // Leaves the loop rather than the function, so the interface list is still freed.
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

}  // namespace qv::platform
