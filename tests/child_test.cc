#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "test_util.h"

namespace {

extern "C" char** environ;

std::vector<std::string> own_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

bool running(pid_t pid) {
  std::vector<pid_t> r = running_children();
  return std::find(r.begin(), r.end(), pid) != r.end();
}

std::string path() { return program_search_path(getenv("PATH") ? std::optional<std::string>(getenv("PATH")) : std::nullopt); }

TEST(Child, SeveralAtOnceKeepTheirOutputsApart) {
  // Each writes more than a pipe holds to both of its outputs, so reading
  // them one after the other would block.
  std::vector<Child> kids;
  for (int k = 0; k < 3; ++k) {
    kids.push_back(bash_child("head -c 200000 /dev/zero | tr '\\0' " + std::string(1, char('a' + k)) +
                                  "; echo err" + std::to_string(k) + " >&2; exit " + std::to_string(k),
                              own_env(), path()));
    kids.back().fds = {{ChildFd::Capture}, {ChildFd::Capture}};
  }
  std::string err;
  for (Child& c : kids) ASSERT_EQ(start_child(&c, &err), ChildStart::Started) << err;
  for (Child& c : kids) {
    EXPECT_EQ(getpgid(c.pid), c.pid);  // a process group of its own
    EXPECT_TRUE(running(c.pid));
  }
  collect_outputs({&kids[0], &kids[1], &kids[2]});
  for (int k = 0; k < 3; ++k) {
    Child& c = kids[k];
    pid_t pid = c.pid;
    EXPECT_EQ(c.output[0], std::string(200000, char('a' + k)));
    EXPECT_EQ(c.output[1], "err" + std::to_string(k) + "\n");
    bool ok = finish_child(&c, &err);
    EXPECT_EQ(ok, k == 0);
    if (k) {
      EXPECT_EQ(err, "exit status " + std::to_string(k));
    }
    EXPECT_FALSE(running(pid));
  }
}

// A process the child leaves behind holds the pipe on; the reading ends
// once the child has, with everything the child wrote (more than a pipe
// holds) and what the process wrote before the child ended. The child waits
// for the process's line, so a busy machine cannot put it past the grace.
TEST(Child, ReadingEndsWithTheChildNotWithWhatItLeftBehind) {
  TempDir tmp;
  const std::string said = tmp / "said";
  Child c = bash_child("(echo early; : > '" + said + "'; exec sleep 300) & echo $!; head -c 300000 /dev/zero | tr "
                       "'\\0' z; until [ -e '" + said + "' ]; do sleep 0.01; done; echo",
                       own_env(), path());
  c.fds = {{ChildFd::Capture}, {ChildFd::Shared}};
  std::string err;
  ASSERT_EQ(start_child(&c, &err), ChildStart::Started) << err;
  collect_outputs({&c});
  EXPECT_TRUE(finish_child(&c, &err)) << err;
  for (const std::string& l : lines_of(c.output[0]))
    if (!l.empty() && l.size() < 12 && l.find_first_not_of("0123456789") == std::string::npos)
      kill(static_cast<pid_t>(std::stol(l)), SIGKILL);
  // "early" may fall anywhere between the others.
  EXPECT_EQ(std::count(c.output[0].begin(), c.output[0].end(), 'z'), 300000);
  EXPECT_NE(c.output[0].find("early\n"), std::string::npos);
}

TEST(Child, DescriptorsWiredAndKept) {
  TempDir tmp;
  int given = open((tmp / "given").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  int kept = open((tmp / "kept").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(given, 0);
  ASSERT_GE(kept, 0);
  // 1: captured, 2: with 1, 3: ours, 200: kept; nothing else of ours is open.
  Child c = bash_child("echo out; echo err >&2; echo three >&3; echo kept >&" + std::to_string(kKeptFdBase) +
                           "; ls /proc/self/fd | tr '\\n' ' '",
                       own_env(), path());
  c.fds = {{ChildFd::Capture}, {ChildFd::Shared}, {ChildFd::Given, given}};
  c.keep_fds = {kept};
  std::string err;
  ASSERT_EQ(start_child(&c, &err), ChildStart::Started) << err;
  collect_outputs({&c});
  EXPECT_TRUE(finish_child(&c, &err)) << err;
  // ls sees 0-3, 200 and its own directory descriptor.
  EXPECT_EQ(c.output[0], "out\nerr\n0 1 2 200 3 4 ");
  close(given);
  close(kept);
  EXPECT_EQ(read_text(tmp / "given"), "three\n");
  EXPECT_EQ(read_text(tmp / "kept"), "kept\n");
}

// A jobserver's descriptors reach the child at their own numbers, beside the
// kept ones; one that clashes with a wired descriptor is left out.
TEST(Child, PassedDescriptorsKeepTheirNumbers) {
  TempDir tmp;
  int kept = open((tmp / "kept").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // The pipe's write end at a free number of its own above 100.
  const int slot = fcntl(p[1], F_DUPFD_CLOEXEC, 100);
  ASSERT_GE(slot, 100);
  const std::string n = std::to_string(slot);
  Child c = bash_child("echo slot >&" + n + "; ls /proc/self/fd | tr '\\n' ' '", own_env(), path());
  c.fds = {{ChildFd::Capture}, {ChildFd::Shared}};
  c.keep_fds = {kept};
  c.pass_fds = {slot, 2};
  std::string err;
  ASSERT_EQ(start_child(&c, &err), ChildStart::Started) << err;
  collect_outputs({&c});
  EXPECT_TRUE(finish_child(&c, &err)) << err;
  EXPECT_EQ(c.output[0], "0 1 " + n + " 2 200 3 ");  // ls sorts by name
  close(slot);
  close(p[1]);
  char buf[16] = {};
  EXPECT_EQ(read(p[0], buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "slot\n");
  close(p[0]);
  close(kept);
}

TEST(Child, StartFailuresAndSearch) {
  TempDir tmp;
  write_text(tmp / "bin/tool", "#!/bin/sh\n");
  write_text(tmp / "noexec/tool", "#!/bin/sh\n");
  ASSERT_EQ(chmod((tmp / "bin/tool").c_str(), 0755), 0);
  struct {
    std::string search_path, name;
    bool found;
    std::string path_or_err;
  } cases[] = {
      {tmp / "noexec:" + tmp / "bin", "tool", true, tmp / "bin/tool"},
      {tmp / "noexec", "tool", false, "tool: Permission denied"},
      {tmp.path, "tool", false, "tool: No such file or directory"},
      {tmp.path, "./rel/tool", true, "./rel/tool"},  // a path is taken as it is
  };
  for (const auto& c : cases) {
    std::string found, err;
    EXPECT_EQ(find_program(c.search_path, c.name, &found, &err), c.found) << c.search_path;
    EXPECT_EQ(c.found ? found : err, c.path_or_err) << c.search_path;
  }

  Child c = bash_child("true", own_env(), tmp.path);
  std::string text;
  EXPECT_EQ(start_child(&c, &text), ChildStart::NotStarted);
  EXPECT_EQ(text, "bash: No such file or directory");
  Child nul = bash_child(std::string("echo a\0b", 8), own_env(), path());
  EXPECT_EQ(start_child(&nul, &text), ChildStart::NotStarted);
  EXPECT_NE(text.find(": NUL byte in the command"), std::string::npos) << text;
}

// run_child starts, reads and waits in one; the child starts in its own
// directory without moving ours, and a program found relative to ours is
// still the one run.
TEST(Child, RunChildInItsDirectory) {
  TempDir tmp;
  write_text(tmp / "in/here", "");
  write_text(tmp / "bin/tool", "#!/bin/sh\npwd\n");
  ASSERT_EQ(chmod((tmp / "bin/tool").c_str(), 0755), 0);
  const std::string here = current_dir();
  Child c = bash_child("pwd; ls; exit 3", own_env(), path());
  c.dir = tmp / "in";
  c.fds = {{ChildFd::Capture}, {ChildFd::Shared}};
  std::string err;
  ChildStart started;
  EXPECT_FALSE(run_child(&c, &err, nullptr, &started));
  EXPECT_EQ(started, ChildStart::Started);
  EXPECT_EQ(err, "exit status 3");
  EXPECT_EQ(c.output[0], tmp / "in" + "\nhere\n");
  EXPECT_EQ(current_dir(), here);

  ASSERT_EQ(chdir(tmp.path.c_str()), 0);
  Child tool;
  tool.argv = {"tool"};
  tool.search_path = "bin";
  tool.dir = tmp / "in";
  std::string seen;
  bool ok = run_child(&tool, &err, [&](size_t, size_t, std::string_view d) { seen.append(d); });
  ASSERT_EQ(chdir(here.c_str()), 0);
  EXPECT_TRUE(ok) << err;
  EXPECT_EQ(seen, tmp / "in" + "\n");

  Child nowhere = bash_child("true", own_env(), path());
  nowhere.dir = tmp / "missing";
  EXPECT_FALSE(run_child(&nowhere, &err, nullptr, &started));
  EXPECT_EQ(started, ChildStart::NotStarted);
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
}

}  // namespace

// Programs of ours are never looked for in the working directory or a tree:
// empty and relative pieces go, and so do pieces inside a tree, as written
// or through a link.
TEST(Child, TrustedSearchPath) {
  TempDir tmp;
  sh("mkdir -p '" + tmp / "pkg/usr/bin" + "' '" + tmp / "tools" + "' && ln -s pkg/usr/bin '" + tmp / "via" + "'");
  const std::vector<std::string> trees = {tmp / "pkg", tmp / "src"};
  struct { std::string in, out; } cases[] = {
      {"/usr/bin:/bin:", "/usr/bin:/bin"},
      {":/usr/bin::.:bin:./x", "/usr/bin"},
      {tmp / "pkg/usr/bin" + ":/bin", "/bin"},
      {tmp / "pkg" + ":" + tmp / "pkg/../pkg/usr" + ":" + tmp / "src/new", ""},
      {tmp / "via" + ":" + tmp / "tools", tmp / "tools"},
      {tmp / "pkgx" + ":/usr/local/bin", tmp / "pkgx" + ":/usr/local/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_search_path(c.in, trees), c.out) << c.in;
}
