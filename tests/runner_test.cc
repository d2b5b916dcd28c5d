#include "runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "fs.h"
#include "log.h"
#include "test_util.h"

namespace {

// What a call wrote to standard output and standard error, and the status of
// the RunExit it threw (0 when it returned).
struct Outcome {
  int status = 0;
  std::string out, err;
};

template <class F>
Outcome outcome(F&& f) {
  Outcome o;
  CaptureFd out(1), err(2);
  try {
    f();
  } catch (const RunExit& e) {
    o.status = e.status;
  }
  o.out = out.finish();
  o.err = err.finish();
  return o;
}

// Sets (or with nullopt unsets) an environment variable for one scope.
struct ScopedEnv {
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A logger line's message: the text after "YYYY/MM/DD HH:MM:SS ".
std::string log_message(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$)");
  std::smatch m;
  if (!std::regex_match(line, m, stamp)) return "<no log line: " + line + ">";
  return m[1];
}

// A run whose log is a fresh temporary file.
struct LoggedRun {
  TempDir dir;
  ::Run run;
  LoggedRun() { run.log_fd = open((dir / "run.log").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }
  ~LoggedRun() { close(run.log_fd); }
  std::string log() { return read_text(dir / "run.log"); }
};

std::string env_value(const std::vector<std::string>& env, const std::string& name) {
  std::string value = "<unset>";
  for (const auto& e : env)
    if (e.compare(0, name.size() + 1, name + "=") == 0) value = e.substr(name.size() + 1);
  return value;
}

}  // namespace

TEST(RunnerEnv, EntriesExpandedAndLayered) {
  ScopedEnv own("RUVD_T_OWN", "own value");
  ScopedEnv unset("RUVD_T_NEW", std::nullopt);
  const std::string path = getenv("PATH");
  struct {
    std::vector<std::string> list;
    std::string name, want;
  } cases[] = {
      {{"RUVD_T_OWN=list"}, "RUVD_T_OWN", "list"},
      {{"X=1", "X=2"}, "X", "2"},
      {{"X=a   b\t c"}, "X", "a b c"},
      {{"X='a   b'"}, "X", "a   b"},
      {{"PATH=/opt/x/bin:$PATH"}, "PATH", "/opt/x/bin:" + path},
      {{"X=a", "X=$X:b"}, "X", "a:b"},
      {{"X=a", "X=$X:b", "X=$X:c"}, "X", "$X:b:c"},
      {{"RUVD_T_OWN=$RUVD_T_OWN!"}, "RUVD_T_OWN", "own value!"},
      {{"RUVD_T_NEW=x${RUVD_T_NEW}y"}, "RUVD_T_NEW", "xy"},
      // Other names are seen raw, as their last entry holds them.
      {{"A=1", "B=$A", "A=2"}, "B", "2"},
      {{"A=$HOME", "B=[$A]"}, "B", "[$HOME]"},
      {{"X=$(echo sub)", "Y=$X"}, "Y", "$(echo sub)"},
  };
  for (const auto& c : cases) {
    ::Run run;
    run.env_list = c.list;
    EXPECT_EQ(env_value(command_env(run), c.name), c.want) << c.list.back();
  }
}

TEST(RunnerEnv, LastOccurrenceKeepsItsPlace) {
  ScopedEnv own("RUVD_T_OWN", "own");
  ::Run run;
  run.env_list = {"RUVD_T_A=1", "RUVD_T_OWN=2", "RUVD_T_B=3", "RUVD_T_A=4"};
  std::vector<std::string> env = command_env(run);
  auto at = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) - env.begin(); };
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.rfind("RUVD_T_OWN=", 0) == 0; }), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.rfind("RUVD_T_A=", 0) == 0; }), 1);
  EXPECT_EQ(at("RUVD_T_OWN=2") + 1, at("RUVD_T_B=3"));
  EXPECT_EQ(at("RUVD_T_B=3") + 1, at("RUVD_T_A=4"));
  EXPECT_EQ(at("RUVD_T_A=4") + 1, static_cast<long>(env.size()));
  // The command itself gets the same environment.
  Outcome o = outcome([&] { EXPECT_EQ(run_captured(run, "echo $RUVD_T_A$RUVD_T_OWN$RUVD_T_B"), "423\n"); });
  EXPECT_EQ(o.status, 0);
}

TEST(RunnerEnv, FailingEntryEndsRunBeforeCommand) {
  TempDir dir;
  struct {
    std::string entry, text;
  } cases[] = {
      {"X='unclosed", "exit status 2"},
      {"X=a; exit 3", "exit status 3"},
      {"X=${UNSET_RUVD_VAR:?}", "exit status 127"},
  };
  for (const auto& c : cases) {
    ::Run run;
    run.env_list = {"A=1", c.entry, "B=$(touch " + dir.path + "/entry-ran)"};
    Outcome o = outcome([&] { run_streamed(run, "touch " + dir.path + "/command-ran"); });
    EXPECT_EQ(o.status, 1) << c.entry;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(log_message(o.err), c.text) << c.entry;
    EXPECT_FALSE(path_exists(dir / "command-ran"));
    EXPECT_FALSE(path_exists(dir / "entry-ran"));
  }
}

TEST(RunnerEvalsh, Expansion) {
  TempDir dir;
  ::Run run;
  run.env_list = {"V=$HOME", "V2=raw"};
  struct {
    std::string text, want;
  } cases[] = {
      {"a   b", "a b"},
      {"$V/$V2", "$HOME/raw"},
      {"$'x\\n'", "x\n"},
      {"$'x\\n\\n'", "x\n\n"},
      {"$'x\\r'", "x\r"},
      {"\"q  'u\" \\$", "q  'u $"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(evalsh(run, c.text), c.want) << c.text;

  Outcome o = outcome([&] { evalsh(run, "a; echo complaint >&2; exit 3"); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(log_message(o.err), "exit status 3");
  o = outcome([&] { evalsh(run, "a; kill -9 $$"); });
  EXPECT_EQ(log_message(o.err), "signal: killed");
}

TEST(RunnerStream, LinesToStdoutAndLog) {
  struct {
    std::string script, want;
  } cases[] = {
      {"printf 'a\\r\\nb'", "a\nb\n"},
      {"printf 'x\\n\\ny\\n'", "x\n\ny\n"},
      {"printf 'a\\rb\\r\\r\\n'", "a\rb\r\n"},
      {"printf 'z\\r'", "z\n"},
      {"printf '\\n'", "\n"},
      {"true", ""},
      {"echo out; echo err >&2", "out\nerr\n"},
  };
  for (const auto& c : cases) {
    LoggedRun lr;
    Outcome o = outcome([&] { EXPECT_EQ(process_cmd(lr.run, c.script, false, true, false), "OK"); });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.want) << c.script;
    EXPECT_EQ(lr.log(), c.want) << c.script;
  }
}

TEST(RunnerStream, TraceAndLongLines) {
  LoggedRun lr;
  Outcome o = outcome([&] { run_streamed(lr.run, "echo hi; echo  two  words"); });
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "+ echo hi\nhi\n+ echo two words\ntwo words\n");
  EXPECT_EQ(lr.log(), o.out);

  // A 1 MB line, far more than 64 KiB before its line feed, then more output.
  LoggedRun big;
  o = outcome([&] {
    process_cmd(big.run, "head -c 1048576 /dev/zero | tr '\\0' a; echo; echo tail", false, true, false);
  });
  ASSERT_EQ(o.status, 0);
  EXPECT_TRUE(o.out == std::string(1048576, 'a') + "\ntail\n") << o.out.size();
  EXPECT_TRUE(big.log() == o.out);
}

TEST(RunnerStream, FailureWritesLogThenFatal) {
  struct {
    std::string script, text;
  } cases[] = {
      {"echo partial; exit 2", "exit status 2"},
      {"echo partial; kill -9 $$", "signal: killed"},
      {"echo partial; kill -TERM $$", "signal: terminated"},
      {"echo partial; kill -SEGV $$", "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    LoggedRun lr;
    Outcome o = outcome([&] { process_cmd(lr.run, c.script, false, true, false); });
    EXPECT_EQ(o.status, 1);
    ASSERT_EQ(o.out.rfind("partial\n", 0), 0u) << o.out;
    EXPECT_EQ(log_message(o.out.substr(8)), "Çalıştırma betik hatası:" + c.text);
    EXPECT_EQ(lr.log(), o.out);
  }
}

TEST(RunnerCapture, CompleteLinesOnly) {
  ::Run run;
  struct {
    std::string script;
    bool trace;
    std::string want;
  } cases[] = {
      {"printf 'a\\nb\\r\\nc'", false, "a\nb\r\n"},
      {"printf 'abc'", false, ""},
      {"echo x; exit 5", false, "x\n"},
      {"kill -9 $$", false, ""},
      {"echo hi", true, "+ echo hi\nhi\n"},
      {"echo out; echo err >&2", false, "out\nerr\n"},
  };
  for (const auto& c : cases) {
    Outcome o = outcome([&] { EXPECT_EQ(run_captured(run, c.script, c.trace), c.want) << c.script; });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
  }
  std::string big = run_captured(run, "head -c 300000 /dev/zero | tr '\\0' b; echo");
  EXPECT_EQ(big, std::string(300000, 'b') + "\n");
}

TEST(RunnerChild, DescriptorsDirectoryAndStdin) {
  LoggedRun lr;
  int leaky = open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaky, 0);
  std::string fds = run_captured(lr.run, "ls /proc/$$/fd | tr '\\n' ' '; readlink /proc/$$/fd/0");
  close(leaky);
  EXPECT_EQ(fds, "0 1 2 /dev/null\n");

  std::string here = current_dir();
  ASSERT_EQ(chdir(lr.dir.path.c_str()), 0);
  write_text(lr.dir / "match.txt", "");
  lr.run.env_list = {"G=*.txt nomatch*.c"};
  std::string pwd = run_captured(lr.run, "pwd; echo $G");
  ASSERT_EQ(chdir(here.c_str()), 0);
  EXPECT_EQ(pwd, lr.dir.path + "\nmatch.txt nomatch*.c\n");
}

TEST(RunnerChild, BashNotFound) {
  TempDir empty;
  ::Run run;
  Outcome o = outcome([&] {
    ScopedEnv path("PATH", empty.path);
    run_captured(run, "true");
  });
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("No such file or directory"), std::string::npos) << o.err;

  // With entries, their expansion is the first to miss bash.
  run.env_list = {"X=1"};
  o = outcome([&] {
    ScopedEnv path("PATH", empty.path);
    run_captured(run, "true");
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(log_message(o.err).find("No such file or directory"), std::string::npos) << o.err;
}

TEST(RunnerQuote, Words) {
  ::Run run;
  struct {
    std::string in, quoted, path;
  } cases[] = {
      {"plain", "'plain'", "'plain'"},
      {"it's", "'it'\\''s'", "'it'\\''s'"},
      {"-rf /", "'-rf /'", "'./-rf /'"},
      {"", "''", "''"},
      {"$x `y` \"z\"\n", "'$x `y` \"z\"\n'", "'$x `y` \"z\"\n'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.in), c.quoted);
    EXPECT_EQ(shell_path(c.in), c.path);
    EXPECT_EQ(run_captured(run, "printf '%s\\n' " + shell_quote(c.in)), c.in + "\n");
  }
}
