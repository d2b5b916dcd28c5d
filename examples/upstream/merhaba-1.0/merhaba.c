/*
 * Formats a greeting into a static buffer that the next call overwrites.
 */
#include <stdio.h>
#include "merhaba.h"

const char *merhaba(const char *kime) {
  static char buf[256];
  snprintf(buf, sizeof buf, "Merhaba, %s!", kime ? kime : "dünya");
  return buf;
}
