// What a failed download or git command means, told in words for the line
// before the fatal one, and whether trying again may help.
#ifndef RUVD_FETCH_FAILURE_H_
#define RUVD_FETCH_FAILURE_H_

#include <string>
#include <string_view>

struct FetchFailure {
  std::string words;       // e.g. "bulunamadı (HTTP 404)"
  bool transient = false;  // a timeout, a refused or reset connection, an HTTP 5xx
};

// `fail` is the runner's failure text ("exit status N", "signal: ..."),
// `output` what the command printed, `stall` the seconds without data after
// which the transfer was given up.
FetchFailure curl_failure(std::string_view fail, std::string_view output, int stall);
FetchFailure git_failure(std::string_view fail, std::string_view output, int stall);

#endif  // RUVD_FETCH_FAILURE_H_
