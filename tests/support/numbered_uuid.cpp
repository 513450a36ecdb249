/*
 * Formats n into the last group of a fixed uuid: 42 gives 000000000042.
 */
#include "tests/support/numbered_uuid.h"

#include <stdio.h>

namespace qv::test {

std::string Uuid(int n) {
  char text[40];
  snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012d", n);
  return text;
}

}  // namespace qv::test
