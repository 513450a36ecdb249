// The app test binaries run under a QApplication on the offscreen platform. Listing the tests
// (test discovery at build time) needs no application.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "app/platform/testing/ui_test_harness.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  }
  testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();
  auto app = qv::platform::testing::UiTestHarness::CreateApplication(argc, argv);
  const int rc = RUN_ALL_TESTS();
  qv::platform::testing::UiTestHarness::EndApplication(std::move(app));
  return rc;
}
