// Shared pieces of the end-to-end tests: a work directory prepared like the
// example distribution's, and small checks on what a run leaves.
#ifndef RUVD_E2E_UTIL_H_
#define RUVD_E2E_UTIL_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A loopback HTTP server that answers HEAD at once and sends half of every
// other answer, then stalls: a download that never ends on its own.
struct StallingServer {
  pid_t pid = -1;
  std::string port;
  explicit StallingServer(const TempDir& tmp) {
    write_text(tmp / "stall.py",
               "import socket,sys,os\n"
               "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(5)\n"
               "open(sys.argv[1]+'.tmp','w').write(str(s.getsockname()[1])); os.rename(sys.argv[1]+'.tmp', sys.argv[1])\n"
               "conns=[]\n"
               "while True:\n"
               "  c,_=s.accept(); req=c.recv(65536); conns.append(c)\n"
               "  c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Length: 100000\\r\\n\\r\\n')\n"
               "  if not req.startswith(b'HEAD'): c.sendall(b'x'*50000)\n"
               "  else: c.close()\n");
    std::string portfile = tmp / "stall.port";
    pid = fork();
    if (pid == 0) {
      execlp("python3", "python3", (tmp / "stall.py").c_str(), portfile.c_str(), (char*)nullptr);
      _exit(127);
    }
    if (wait_until([&] { return access(portfile.c_str(), F_OK) == 0; })) port = read_text(portfile);
  }
  ~StallingServer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + port + "/" + name; }
};

// The loopback server of data/http_server.py, serving the files of `root`
// (its kinds of failing answers are told there).
struct HttpSite {
  pid_t pid = -1;
  std::string base;  // "http://127.0.0.1:PORT", "" when it did not start
  explicit HttpSite(const std::string& root) {
    std::string portfile = root + ".port";
    pid = fork();
    if (pid == 0) {
      execlp("python3", "python3", (std::string(RUVD_SOURCE_DIR) + "/tests/e2e/data/http_server.py").c_str(),
             root.c_str(), portfile.c_str(), (char*)nullptr);
      _exit(127);
    }
    if (wait_until([&] { return access(portfile.c_str(), F_OK) == 0; }))
      base = "http://127.0.0.1:" + read_text(portfile);
  }
  ~HttpSite() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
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
