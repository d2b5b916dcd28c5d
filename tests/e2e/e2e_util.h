// Shared pieces of the end-to-end tests: a work directory prepared like the
// example distribution's, and small checks on what a run leaves.
#ifndef RUVD_E2E_UTIL_H_
#define RUVD_E2E_UTIL_H_

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace e2e {

inline const std::string kBin = RUVD_BIN;
inline const std::string kExamples = std::string(RUVD_SOURCE_DIR) + "/examples";

struct Distro {
  TempDir tmp;
  std::string work = tmp / "work";
  Distro() { sh("'" + kExamples + "/setup.sh' '" + work + "'"); }

  // A SOURCE_DATE_EPOCH of the caller's environment is left out, so that a
  // build farm that sets it sees the same runs; `env` can set it again.
  ProcResult ruvd(const std::string& recipe, const std::string& mode = "-b",
                  const std::vector<std::string>& env = {}) {
    std::vector<std::string> all{"PWD", "SOURCE_DATE_EPOCH"};
    all.insert(all.end(), env.begin(), env.end());
    return run_proc({kBin, recipe, mode}, work, all);
  }
  // A recipe of the test's own, in a directory beside the work directory.
  std::string recipe(const std::string& dir, const std::string& talimat) {
    std::string d = tmp / "recipes/" + dir;
    write_text(d + "/talimat", talimat);
    return d;
  }
  std::string store() const { return work + "/kaynaklar"; }
};

inline std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

inline std::string sha256(const std::string& path) {
  std::vector<std::string> f = fields(run_proc({"/usr/bin/sha256sum", "--", path}, "/").out);
  return f.empty() ? "" : f[0];
}

inline bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

inline const std::regex kStampLine("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");

}  // namespace e2e

#endif  // RUVD_E2E_UTIL_H_
