# The test command builds its sanitizer trees in batches (CMAKE_UNITY_BUILD): each batch of a
# target's files is compiled as one, which parses the shared headers and instantiates the shared
# templates once per batch instead of once per file, the larger part of these trees' build time.
# The files below give file-local names (anonymous namespaces, static helpers) that another file
# of their target gives too, so each is compiled on its own. A build that fails with a
# redefinition in a Unity/unity_*.cxx file names the next one to list here.
set(qv_unity_apart
  core/sync/sync_file_test.cpp
  core/store/models/sync.cpp
  core/store/models/device.cpp
  core/discover/discover_worker_test.cpp
  core/discover/dht/dht_message_writer_test.cpp
  core/discover/dht/dht_message_reader_test.cpp
  core/service/router_test.cpp
  core/service/quorvel_kernel_api_test.cpp
  core/discover/discover_data_store_test.cpp
  core/discover/dht/dht_test.cpp
  schema/round_trip_test.cpp
  schema/descriptor_test.cpp
  core/sync/tree_rebuild.cpp
  core/sync/sync_worker.cpp
  core/sync/sync_file_task_test.cpp
  core/store/sqlite/store_fault_test.cpp
  core/store/peers/store_device_test.cpp
  core/store/peers/device_report_test.cpp
  core/store/content/content_framework_test.cpp
  core/service/push_handlers_test.cpp
  core/service/outer_worker_test.cpp
  core/discover/discover_device_thread.cpp
  core/discover/discover_data_store.cpp
  core/discover/dht/dht_search.cpp
  core/discover/dht/dht_routing.cpp
  core/store/peers/device_report.cpp
  core/sync/tree_rebuild_test.cpp
  core/sync/sync_task_test.cpp
  app/screens/preview/ring_test.cpp
  app/screens/preview/qu_ql_preview_download_controller_test.cpp
  tests/integration/e2e_stories_test.cpp
  tests/integration/e2e_store_fault_test.cpp
  tests/integration/e2e_recovery_test.cpp
  tests/integration/e2e_peer_identity_test.cpp
  tests/integration/e2e_folder_mount_test.cpp
  tests/integration/e2e_descriptor_flood_test.cpp
  tests/integration/e2e_convergence_test.cpp
  app/shell/smart_debugger.cpp
  app/shell/qu_kernel.cpp
  app/shell/qu_global_persist.cpp
  core/foundation/account/aes_cipher.cpp
)
foreach(file IN LISTS qv_unity_apart)
  # The property is read in the folder of the target that compiles the file: the core library's
  # (the top folder) or the nearest folder with a CMakeLists.txt (its test binary's).
  get_filename_component(dir ${PROJECT_SOURCE_DIR}/${file} DIRECTORY)
  while(NOT EXISTS ${dir}/CMakeLists.txt)
    get_filename_component(dir ${dir} DIRECTORY)
  endwhile()
  set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} DIRECTORY ${PROJECT_SOURCE_DIR} ${dir}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endforeach()
