// Times calculate_hash on one file, for comparison with sha256sum.
#include <stdio.h>
#include <time.h>

#include "log.h"
#include "sources.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: ruvd_hash_bench sha256|sha512 FILE\n");
    return 2;
  }
  Run run;
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  std::string digest;
  try {
    digest = calculate_hash(run, argv[1], argv[2]);
  } catch (const RunExit& e) {
    // A run ended inside calculate_hash passes on its status, and no timing is printed.
    return e.status;
  }
  clock_gettime(CLOCK_MONOTONIC, &b);
  // The nanosecond difference may be negative: 1.9 s to 3.1 s gives 2 - 0.8 = 1.200.
  printf("%s %.3f\n", digest.c_str(), (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9);
  return 0;
}
