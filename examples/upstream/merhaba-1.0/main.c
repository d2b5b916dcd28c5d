/*
 * Greets the first argument, or passes NULL for the default greeting.
 */
#include <stdio.h>
#include "merhaba.h"

int main(int argc, char **argv) {
  puts(merhaba(argc > 1 ? argv[1] : NULL));
  return 0;
}
