/*
 * Drives truncate, mkfs and losetup through the shell and judges them by exit status or by the
 * first line they print. Attach records in devices_ what it got, Detach takes it out, and the
 * destructor detaches whatever is left. Make touches no object state, so an image can be made
 * before any LoopDisks exists.
 */
#include "tests/support/loop_disks.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

namespace qv::test {

namespace {

// The first line a command prints, without its line end.
std::string FirstLineOf(const std::string& command) {
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return "";
  char line[256] = {};
  const bool read = fgets(line, sizeof(line), out) != nullptr;
  pclose(out);
  std::string text = read ? line : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

LoopDisks::~LoopDisks() {
  for (const std::string& device : devices_) {
    (void)system(("losetup -d " + device + " 2>/dev/null").c_str());
  }
}

bool LoopDisks::Make(const std::string& path, const std::string& fstype, int mib) {
  std::string mkfs;
  if (fstype == "ext4") {
    mkfs = "mkfs.ext4 -q -F ";
  } else if (fstype == "xfs") {
    mkfs = "mkfs.xfs -q -f ";
  } else {
    return false;
  }
  const std::string make =
      "truncate -s " + std::to_string(mib) + "M " + path + " && " + mkfs + path + " >/dev/null";
  return system(make.c_str()) == 0;
}

std::string LoopDisks::Attach(const std::string& image, const std::string& device) {
  std::string attached;
  if (device.empty()) {
    attached = FirstLineOf("losetup --find --show " + image + " 2>/dev/null");
  } else if (system(("losetup " + device + " " + image + " 2>/dev/null").c_str()) == 0) {
    attached = device;
  }
  // A failed losetup leaves attached empty, which the prefix test turns away, so only a loop
  // device path is recorded for the destructor.
  if (attached.rfind("/dev/loop", 0) != 0) return "";
  devices_.push_back(attached);
  return attached;
}

bool LoopDisks::Detach(const std::string& device) {
  const bool detached = system(("losetup -d " + device).c_str()) == 0;
  // The device is forgotten even when losetup failed, so the destructor does not try it again.
  devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
  return detached;
}

}  // namespace qv::test
