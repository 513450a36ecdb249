// The command line of the benchmarks that take only counts: `--help` prints the usage, anything
// else that is not a whole number above zero is refused with the usage, so that a mistyped option
// never runs a benchmark with a count of zero or a folder named after the option.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

namespace qv::bench {

// Fills `counts` (in order, each keeping its default when its argument is absent) from argv.
// Returns -1 when the benchmark should run, otherwise the exit code to end with: 0 after
// `--help`, 2 after a wrong command line.
inline int ReadCounts(int argc, char** argv, const char* usage,
                      std::initializer_list<int*> counts) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(usage, stdout);
      return 0;
    }
  }
  if (argc - 1 > static_cast<int>(counts.size())) {
    fputs(usage, stderr);
    return 2;
  }
  int i = 1;
  for (int* count : counts) {
    if (i >= argc) break;
    char* end = nullptr;
    const long value = strtol(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || value < 1 || value > 1000000000) {
      fprintf(stderr, "not a count: %s\n", argv[i]);
      fputs(usage, stderr);
      return 2;
    }
    *count = static_cast<int>(value);
    ++i;
  }
  return -1;
}

}  // namespace qv::bench
