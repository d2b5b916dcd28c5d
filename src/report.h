// The closing summary of a build: where the package is, how big it is, and
// where the time went.
#ifndef RUVD_REPORT_H_
#define RUVD_REPORT_H_

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "run.h"

// Stage times: each lap is the time since the previous lap (or the start).
struct StageClock {
  using clock = std::chrono::steady_clock;
  clock::time_point start = clock::now();
  clock::time_point last = start;
  std::vector<std::pair<std::string, double>> laps;  // name, seconds
  void lap(const std::string& name);
  double total() const;
};

// "0,4 sn", "12,0 sn", "3 dk 07 sn".
std::string duration_text(double seconds);

// How many entries the package archive holds: every path below the package
// tree's top-level entries that do not begin with "." and below .meta and
// .icbilgi, themselves included, as tar packs them.
size_t package_entries(const std::string& pkg_dir);

// The summary's lines: the package file's path, its size and entry count,
// the number of the package checks' findings, the time of each stage and of the whole run, the run log's path.
std::vector<std::string> closing_summary(const Run& run, const std::string& package_path, const StageClock& clock);

// The summary of a run that stops once the sources are unpacked (-a): the
// directory the scripts start in, the time of each stage and of the whole
// run, the run log's path.
std::vector<std::string> unpack_summary(const Run& run, const std::string& archive, const StageClock& clock);

#endif  // RUVD_REPORT_H_
