# The threaded suites the test command runs under ThreadSanitizer (scripts/test.sh), and the
# cases among them left to the ASan run; scripts/stress.sh repeats the same set. Sourced: sets
# tsan_suites, tsan_regex and tsan_exclude.
tsan_suites=(
  OsTimerTest EventNotifierTest OsThreadTest WorkerTest ZmqSocketTest ZmqPollTest
  QueryCacheTest
  TransferServerTest TaskMonitorTest DownloadMonitorTest TransferTasksManagerTest
  RefreshWorkerTest SyncTaskTest SyncRunTest SyncRunStopTest JoinAgainTest JoinByContentTest
  TreeCopyAskerTest TreeCopyAskerMovedTest
  RouterTest KnownAddressesTest KnownAddressesStoreTest InnerExchangeTest OuterWorkerTest
  KernelTimersTest
  BridgeTest
)
# ctest names a case Suite.Case, or Prefix/Suite.Case/N when parameterised.
tsan_regex="(^|/)($(
  IFS='|'
  echo "${tsan_suites[*]}"
))\\."
# Left to the ASan run: a volume case whose peer timeouts do not hold at ThreadSanitizer's
# slowdown, and a case that races the kernel's own background passes when everything runs slower.
tsan_exclude='SyncRunTest\.PushedMetadataTravelsInFilesOf10001Stats$'
tsan_exclude+='|OuterWorkerTest\.AnnouncementsActOnlyFromTheDevicesOwnAddress$'
# A story that changes the passphrase inside the 5 s a pass waits for a silent address: at
# ThreadSanitizer's slowdown the window does not hold.
tsan_exclude+='|InnerExchangeTest\.AnAnswerToTheOldAccountIsNotTakenAfterThePassphraseChanged$'
