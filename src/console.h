// Writing to standard output and error, in a way an interrupted run can
// always finish.
#ifndef RUVD_CONSOLE_H_
#define RUVD_CONSOLE_H_

#include <string_view>

// Writes `data` to standard output or error (`fd`) as write_all does, except
// that once an interrupt signal has arrived it never waits for a reader: what
// cannot be written at once is dropped (false), so a full pipe cannot keep
// an interrupted run from ending.
bool write_out(int fd, std::string_view data);

// A standard output line: no time stamp, never in the run log.
void out_line(std::string_view msg);

#endif  // RUVD_CONSOLE_H_
