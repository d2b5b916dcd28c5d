// What the commands print, as it reaches standard output and the run log:
// line by line, a carriage return before a line feed dropped.
#ifndef RUVD_OUTPUT_H_
#define RUVD_OUTPUT_H_

#include <string>
#include <string_view>

#include "child.h"
#include "run.h"

// Reads the child's one output to its end, line by line to standard output
// and the run log (or, for work held back, into run.held in the same form),
// then waits for it. False with *err the failure's text when it failed;
// *tail, when given, gets the end of what it printed.
bool stream_output_ok(const Run& run, Child* c, std::string* err, std::string* tail);

// The same, a failure ending the run.
void stream_output(const Run& run, Child* c);

// What stream_output writes for a child whose output was read in full.
void write_output(const Run& run, std::string_view output);

#endif  // RUVD_OUTPUT_H_
