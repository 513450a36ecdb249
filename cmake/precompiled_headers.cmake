# Precompiled headers for the sanitizer trees (QV_PCH=ON). Most of a file's compile time goes to
# parsing the same third-party headers (the generated protobuf classes, GoogleTest and GoogleMock,
# Qt) again; each family of targets below parses them once. A family shares one precompiled
# header, built by its first target, because every target of a family compiles with the same
# flags (gcc refuses a header precompiled with different ones and would parse the text again).
# Included from the top CMakeLists.txt after every folder has added its targets.

set(qv_pch_std
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
  <deque> <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
  <unordered_map> <unordered_set> <utility> <vector>)
set(qv_pch_core <kernel.pb.h> <transfer.pb.h> <zmq.h> <sqlite3.h>)
set(qv_pch_test <gtest/gtest.h> <gmock/gmock.h>)
set(qv_pch_qt <QtWidgets>)

# Every target of the build: the folders' own, recursively.
function(qv_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    qv_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The family of a target: whether it builds on Qt (the app, its stories and benchmarks) and
# whether it links GoogleTest.
function(qv_pch_family target out)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  set(family core)
  if(rel MATCHES "^(app|tests/integration/ui|bench/ui)(/|$)")
    set(family qt)
  endif()
  get_target_property(links ${target} LINK_LIBRARIES)
  if(links MATCHES "GTest::|qv_test_support|qv_platform_testing|ui_story_support")
    set(family ${family}_test)
  endif()
  set(${out} ${family} PARENT_SCOPE)
endfunction()

# The target that builds each family's header; the others reuse it. The Qt test binaries each
# define QT_TESTCASE_BUILDDIR differently, and gcc refuses a header precompiled under another
# value of a macro, so their header is built by a target of its own without QtTest.
set(qv_pch_owner_core qv_core)
set(qv_pch_owner_core_test qv_test_support)
set(qv_pch_owner_qt qv_platform)
set(qv_pch_owner_qt_test qv_pch_qt_test)
if(TARGET qv_platform_testing)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/qv_pch_qt_test.cpp
       CONTENT "// Builds the precompiled header of the Qt test binaries.\n")
  add_library(qv_pch_qt_test OBJECT ${PROJECT_BINARY_DIR}/qv_pch_qt_test.cpp)
  target_link_libraries(qv_pch_qt_test PRIVATE Qt6::Widgets GTest::gtest)
endif()

set(qv_pch_headers_core ${qv_pch_std} ${qv_pch_core})
set(qv_pch_headers_core_test ${qv_pch_std} ${qv_pch_core} ${qv_pch_test})
set(qv_pch_headers_qt ${qv_pch_std} ${qv_pch_qt})
# Not QtTest: its headers read QT_TESTCASE_BUILDDIR, which differs from one test binary to the next.
set(qv_pch_headers_qt_test ${qv_pch_std} ${qv_pch_qt} ${qv_pch_test})

qv_collect_targets(${PROJECT_SOURCE_DIR} qv_all_targets)
foreach(family core core_test qt qt_test)
  set(owner ${qv_pch_owner_${family}})
  if(TARGET ${owner})
    target_precompile_headers(${owner} PRIVATE ${qv_pch_headers_${family}})
  endif()
endforeach()
foreach(target ${qv_all_targets})
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$" OR target STREQUAL "qv_schema")
    continue()
  endif()
  qv_pch_family(${target} family)
  set(owner ${qv_pch_owner_${family}})
  if(TARGET ${owner} AND NOT target STREQUAL owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endforeach()
