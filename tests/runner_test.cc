#include "runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "expand.h"
#include "fs.h"
#include "log.h"
#include "shell.h"
#include "test_util.h"

namespace {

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
    run.environment = program_env();
    run.env_list = env_entries(c.list);
    EXPECT_EQ(env_value(command_env(run), c.name), c.want) << c.list.back();
  }
}

TEST(RunnerEnv, LastOccurrenceKeepsItsPlace) {
  ScopedEnv own("RUVD_T_OWN", "own");
  ::Run run;
  run.env_list = env_entries({"RUVD_T_A=1", "RUVD_T_OWN=2", "RUVD_T_B=3", "RUVD_T_A=4"});
  std::vector<std::string> env = command_env(run);
  auto at = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) - env.begin(); };
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.rfind("RUVD_T_OWN=", 0) == 0; }), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.rfind("RUVD_T_A=", 0) == 0; }), 1);
  EXPECT_EQ(at("RUVD_T_OWN=2") + 1, at("RUVD_T_B=3"));
  EXPECT_EQ(at("RUVD_T_B=3") + 1, at("RUVD_T_A=4"));
  EXPECT_EQ(at("RUVD_T_A=4") + 1, static_cast<long>(env.size()));
  // The command itself gets the same environment.
  Outcome o = run_stage([&] { EXPECT_EQ(run_captured(run, "echo $RUVD_T_A$RUVD_T_OWN$RUVD_T_B"), "423\n"); });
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
    run.env_list = env_entries({"A=1", c.entry, "B=$(touch " + dir.path + "/entry-ran)"});
    Outcome o = run_stage([&] { run_streamed(run, "touch " + dir.path + "/command-ran"); });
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
  run.environment = program_env();
  run.env_list = env_entries({"V=$HOME", "V2=raw", "PATH=/yok:$PATH"});
  struct {
    std::string text, want;
  } cases[] = {
      {"a   b", "a b"},
      // The entries as a command sees them, expanded.
      {"$V/$V2", std::string(getenv("HOME")) + "/raw"},
      {"$PATH", "/yok:" + std::string(getenv("PATH"))},
      {"$(echo a | tr a b)", "b"},
      {"$'x\\n'", "x\n"},
      {"$'x\\n\\n'", "x\n\n"},
      {"$'x\\r'", "x\r"},
      {"\"q  'u\" \\$", "q  'u $"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(evalsh(run, c.text), c.want) << c.text;

  Outcome o = run_stage([&] { evalsh(run, "a; echo complaint >&2; exit 3"); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(log_message(o.err), "exit status 3");
  o = run_stage([&] { evalsh(run, "a; kill -9 $$"); });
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
    Outcome o = run_stage([&] { run_streamed(lr.run, c.script, false); });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.want) << c.script;
    EXPECT_EQ(lr.log(), c.want) << c.script;
  }
}

TEST(RunnerStream, TraceAndLongLines) {
  LoggedRun lr;
  Outcome o = run_stage([&] { run_streamed(lr.run, "echo hi; echo  two  words"); });
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "+ echo hi\nhi\n+ echo two words\ntwo words\n");
  EXPECT_EQ(lr.log(), o.out);

  // A 1 MB line, far more than 64 KiB before its line feed, then more output.
  LoggedRun big;
  o = run_stage([&] {
    run_streamed(big.run, "head -c 1048576 /dev/zero | tr '\\0' a; echo; echo tail", false);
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
    Outcome o = run_stage([&] { run_streamed(lr.run, c.script, false); });
    EXPECT_EQ(o.status, 1);
    ASSERT_EQ(o.out.rfind("partial\n", 0), 0u) << o.out;
    EXPECT_EQ(log_message(o.out.substr(8)), "Çalıştırma betik hatası:" + c.text);
    EXPECT_EQ(lr.log(), o.out);
  }
}

// A script longer than exec takes as one argument runs all the same, read
// from a memory file: the same output and trace, the same failure, its line
// numbers its own, and no descriptor of it left to the commands. Shorter
// ones stay `bash -c TEXT`.
TEST(RunnerStream, ScriptsOfAnySize) {
  std::string body;
  for (int i = 1; i <= 4000; ++i) body += "x=" + std::to_string(i) + "  # " + std::string(40, 'y') + "\n";
  ASSERT_GT(body.size(), size_t{128} << 10);
  struct {
    std::string tail;
    bool trace;
    int status;
    std::string want;
  } cases[] = {
      {"echo $x; ls /proc/self/fd | wc -l", false, 0, "4000\n4\n"},
      {"echo $LINENO", false, 0, "4001\n"},
      {"echo last", true, 0, "+ echo last\nlast\n"},
      {"exit 3", false, 1, ""},
  };
  for (const auto& c : cases) {
    LoggedRun lr;
    Outcome o = run_stage([&] { run_streamed(lr.run, body + c.tail, c.trace); });
    EXPECT_EQ(o.status, c.status) << c.tail;
    std::string out = o.out;
    if (c.trace) out = out.substr(out.find("+ echo last"));
    if (c.status == 0) {
      EXPECT_EQ(out, c.want) << c.tail;
    } else {
      EXPECT_EQ(log_message(o.out), "Çalıştırma betik hatası:exit status 3") << o.out;
    }
  }
  // Below the limit the command is bash's argument, as always.
  LoggedRun lr;
  Outcome o = run_stage([&] { run_streamed(lr.run, "echo $0; ls /proc/self/fd | wc -l", false); });
  EXPECT_EQ(o.out, "bash\n4\n");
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
    Outcome o = run_stage([&] { EXPECT_EQ(run_captured(run, c.script, c.trace), c.want) << c.script; });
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
  // A simple command, not a pipeline: while bash sets up a pipeline it holds
  // the pipe's own descriptors, and ls would see them.
  std::string fds = run_captured(lr.run, "ls /proc/$$/fd; readlink /proc/$$/fd/0");
  close(leaky);
  EXPECT_EQ(fds, "0\n1\n2\n/dev/null\n");

  write_text(lr.dir / "match.txt", "");
  lr.run.env_list = env_entries({"G=*.txt nomatch*.c"});
  std::string pwd = run_captured(lr.run, "pwd; echo $G", false, {}, lr.dir.path);
  EXPECT_EQ(pwd, lr.dir.path + "\nmatch.txt nomatch*.c\n");
}

TEST(RunnerChild, SignalsAtDefault) {
  // Even when this process ignores SIGPIPE, a pipeline's writer dies of it.
  ::Run run;
  auto old = signal(SIGPIPE, SIG_IGN);
  std::string out = run_captured(run, "yes | head -n 1; echo ${PIPESTATUS[0]}");
  signal(SIGPIPE, old);
  EXPECT_EQ(out, "y\n141\n");
}

TEST(RunnerChild, BashNotFound) {
  TempDir empty;
  ::Run run;
  Outcome o = run_stage([&] {
    ScopedEnv path("PATH", empty.path);
    run.switches = read_switches(program_env());
    run_captured(run, "true");
  });
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("No such file or directory"), std::string::npos) << o.err;

  // With entries, their expansion is the first to miss bash.
  run.env_list = env_entries({"X=1"});
  o = run_stage([&] {
    ScopedEnv path("PATH", empty.path);
    run.switches = read_switches(program_env());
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

namespace {

// One way of expanding an environment list, as a test sees it: the values,
// or the status and fatal message, and what the entries left on disk.
struct Expansion {
  int status = 0;
  std::string message;
  std::vector<std::string> values;
  std::string disk;
  size_t processes = 0;
  bool operator==(const Expansion& o) const {
    return status == o.status && message == o.message && values == o.values && disk == o.disk;
  }
};

std::ostream& operator<<(std::ostream& os, const Expansion& e) {
  os << "status " << e.status << " [" << e.message << "] disk [" << e.disk << "] values:";
  for (const auto& v : e.values) os << " [" << v << "]";
  return os;
}

// Expands `list` in `dir`, which is emptied and given the same few files first.
Expansion expand_in(const TempDir& dir, const std::vector<std::string>& list, bool fast) {
  sh("rm -rf ./* ./.[!.]* && touch a.txt b.txt c.md", dir.path);
  ::Run run;
  run.environment = program_env();
  run.env_list = env_entries(list);
  Expansion e;
  std::atomic<size_t> started{0};
  run.children_started = &started;
  Outcome o = run_stage([&] { e.values = fast ? expand_env_fast(run, dir.path) : expand_env_each(run, dir.path); });
  e.processes = started.load();
  e.status = o.status;
  if (o.status != 0) e.message = log_message(o.err);
  e.disk = sh("ls -A; cat side 2>/dev/null || true", dir.path);
  return e;
}

}  // namespace

TEST(RunnerFastExpand, SameAsEachEntryAlone) {
  ScopedEnv unset1("UNSET_RUVD_X", std::nullopt);
  ScopedEnv unset2("NEW_RUVD", std::nullopt);
  ScopedEnv own("OWN_RUVD", "own  value");
  ScopedEnv tabs("TABS_RUVD", " a\tb\n\nc  ");
  ScopedEnv empty("EMPTY_RUVD", "");
  ScopedEnv glob("GLOB_RUVD", "*.txt");
  ScopedEnv dash("DASH_RUVD", "-e");
  ScopedEnv hash("HASH_RUVD", "#a /tmp/p#1.0-1 #");
  const std::vector<std::vector<std::string>> lists = {
      {"Q='a  b'  \"c   d\" e\\ \\ f", "Q2=\"$OWN_RUVD\" $OWN_RUVD"},
      {"G=*.txt", "N=*.none", "C=[ab]*.txt ?.md", "DOT=.*"},
      {"S=$(echo sub   out)", "B=`echo tick`"},
      {"D=${UNSET_RUVD_X:=y} $UNSET_RUVD_X", "E=[$UNSET_RUVD_X]"},
      {"T=~ ~/x a=~ ~root"},
      {"BR={a,b}c {1..3}", "H=a #comment", "H2=a#b"},
      {"H3=#start", "H4=x\t#c d", "H5=$OWN_RUVD#x ${OWN_RUVD}# $EMPTY_RUVD#e", "H6=a#$(echo s)# b#`echo t`",
       "H7=$(echo s) #c", "#H8=x", "H9=a $(echo '#')#", "$HASH_RUVD", "HV=$HASH_RUVD/x"},
      {"-n NOLF=x", "-e X=a\\tb", " -n Y=1"},
      {"SE=$(echo ran >> side; echo ok)", "SE2=$(echo again >> side)", "plain"},
      {"U=çalış  ğüşİ\t\tÖ", "U2=$(printf 'ç%s' ı)"},
      {"X=  a   b\t\tc  ", "  ", "", "a=b,c:d@e%f+g/h.i-j_k"},
      {"A=1", "B=$A", "A=2", "C=$A$B"},
      {"PATH=/opt/x/bin:$PATH", "Y=a", "Y=$Y:b", "Y=$Y:c", "NEW_RUVD=[$NEW_RUVD]", "OWN_RUVD=<$OWN_RUVD>"},
      {"L=$LINENO $BASH_SUBSHELL", "P=${PIPESTATUS[*]}", "U=$_"},
      {"K=$(exit 4)x", "E=a; echo noise >&2"},
      {"M=a\necho b", "NUL=a; printf 'b\\0c'"},
      {"BG=x; (sleep 0.2; echo late) &", "AFTER=y$(true)"},
      {"X=$((1+2)) ${HOME:0:1} \"$(printf 'a\\n\\n')\"", "P=a|tr a b", "R=a > redirected"},
      {"9X=$(echo bad name)", "IFS=$(printf :)", "HOME_RUVD=$HOME", "NOEQ"},
      {"X=a\\", "X=$'a\\tb'", "X=it\\'s", "X=$X"},
      {"Z=$(set -e; false; echo no)", "Z=$(shopt -s nullglob; echo *.none)", "Z=*.none", "Z=$(cd /; pwd)", "W=$PWD"},
      // References alone, expanded in process where their values are plain.
      {"R=$OWN_RUVD/x ${OWN_RUVD}y", "R2=a$UNSET_RUVD_X  b", "R3=$UNSET_RUVD_X", "R4=-$OWN_RUVD", "R5=$TABS_RUVD."},
      {"P=base", "P=$P:more", "P=${P}:again", "Q=$P", "PP=$PATH:x", "HOME_RUVD=${HOME}"},
      {"$EMPTY_RUVD -n x", "$EMPTY_RUVD $OWN_RUVD", "E=$EMPTY_RUVD", "$EMPTY_RUVD"},
      {"G=$GLOB_RUVD", "D=$DASH_RUVD x", "N=$OWN_RUVD\u00e9", "S=$SHLVL $PWD $_", "V=${OWN_RUVD}${TABS_RUVD}"},
      {"NEW_RUVD=[$NEW_RUVD]", "NEW_RUVD=$NEW_RUVD$OWN_RUVD", "X=${OWN_RUVD"},
      // Command substitutions run by the batch shell itself: what they set,
      // change or define stays in their own process; earlier entries and
      // the entry's own name as the per-entry child sees them.
      {"V=$(V=inner; echo $V) $V", "V=$(echo $V)x", "W=$V `echo $W`", "W=`${V:-none} $(echo sub)`",
       "X=${V:-none} $(echo sub) ${UNSET_RUVD_X-u} ${V:+a b} ${UNSET_RUVD_X:=no}$(echo x)"},
      {"C=$(cd /tmp; pwd) $PWD", "D=$(pwd)", "E=$(exit 5)e", "F=`exit 0`$(true)", "G=$(pwd)"},
      {"A=$(A=1; export A; echo $A) $A", "B=$(echo $A)", "F=$(f() { echo fn; }; f)", "G=$(f 2>/dev/null)g"},
      {"A=$(x=1) $x", "X=a; cd /tmp", "Y=$(pwd)", "Z=$(pwd)", "F=f() { :; }", "G=$(type -t f)"},
      {"P=$(echo p)", "Q=$P-$(echo $P)", "P=$(echo $P)2", "R=${P}$(echo ${P:-none} ${Q:+q})", "P=$P"},
      {"M1=$(echo 1)", "M2='q'", "M3=$(echo 3)", "M4=`echo 4`", "M5=$(echo 5 | tr 5 6)", "M6=\"$M5\"",
       "M7=$(echo 7)"},
      // What the substitutions' processes have open: the same as in the
      // per-entry child, and a process left behind holds nothing of ours.
      {"A=$(echo a)", "F=$(sh -c 'ls /pro''c/self/fd')", "G=`sh -c 'ls /pro''c/self/fd'`", "H=$(echo h)"},
      {"BG=$(sleep 0.3 >/dev/null &)x", "N=$(echo n) $(echo a && echo b; echo c)", "T=$(echo t 2>&1 >/dev/null)"},
      // Failures: the first failing entry ends the expansion.
      {"A=$(echo one >> side)", "B=$(echo two >> side)", "C=$(echo a |)", "D=$(echo never >> side)"},
      {"A=$(echo one >> side)", "B=$(echo two >> side)", "C=$(echo c", "D=$(echo never >> side)"},
      {"A=$(echo one >> side)", "B=`echo b", "D=$(echo never >> side)"},
      {"A=$(echo one >> side)", "B=$(kill $$)$(echo b)", "C=$(echo c)", "D=$(echo d)"},
      {"A=$(echo ok >> side)", "X='unclosed", "Z=$(echo never >> side)"},
      {"A=$(echo ok >> side)", "X=a; exit 3", "Z=$(echo never >> side)"},
      {"A=plain", "X=${UNSET_RUVD_X:?}"},
      {"X=a; kill -9 $$"},
      {"A=$(echo ok >> side)", "X=$(kill $$)", "Z=$(echo never >> side)"},
      {"X=a; false"},
      // A NUL cannot reach a shell: the first shell that would get it refuses.
      {"A=plain", std::string("N=a\0b", 5), "Z=$(echo never >> side)"},
      {"A=$(echo ok >> side)", std::string("N=$(echo a)\0b", 14)},
  };
  TempDir dir;
  std::vector<std::string> all;
  for (const auto& list : lists) {
    Expansion each = expand_in(dir, list, false), fast = expand_in(dir, list, true);
    EXPECT_EQ(fast, each) << list.back();
    if (each.status == 0) all.insert(all.end(), list.begin(), list.end());
  }
  // All of them in one list: one shell for all but the plain and the
  // introspecting entries.
  Expansion each = expand_in(dir, all, false), fast = expand_in(dir, all, true);
  EXPECT_EQ(fast, each);
  EXPECT_LT(fast.processes, each.processes / 2);
}

TEST(RunnerFastExpand, LocaleAndManyEntries) {
  TempDir dir;
  {
    ScopedEnv utf8("LC_ALL", "C.UTF-8");
    std::vector<std::string> list = {"W=a\u00a0b  c\u3000d", "W2=$(echo \u00e7 | tr -d '\\n')"};
    EXPECT_EQ(expand_in(dir, list, true), expand_in(dir, list, false));
  }
  std::vector<std::string> list;
  for (int i = 0; i < 70; ++i) list.push_back("N" + std::to_string(i) + "=$(echo " + std::to_string(i) + ")");
  Expansion fast = expand_in(dir, list, true);
  EXPECT_EQ(fast, expand_in(dir, list, false));
  EXPECT_EQ(fast.processes, 2u);  // two batches
}

// The stack limit of this process, lowered for a while: exec's room for a
// new program's environment follows it.
struct ScopedStackLimit {
  struct rlimit old;
  explicit ScopedStackLimit(rlim_t bytes) {
    getrlimit(RLIMIT_STACK, &old);
    struct rlimit rl = old;
    rl.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_STACK, &rl), 0);
  }
  ~ScopedStackLimit() { setrlimit(RLIMIT_STACK, &old); }
};

TEST(RunnerFastExpand, LargeListsAndExecLimits) {
  TempDir dir;
  // Far past what the command line of one shell could carry: plain entries
  // stay in process and the others share one shell.
  std::vector<std::string> list;
  const std::string pad(3000, 'y');
  for (int i = 0; i < 40; ++i) {
    list.push_back("P" + std::to_string(i) + "=" + pad + " " + std::to_string(i));
    list.push_back("N" + std::to_string(i) + "=$(echo " + std::to_string(i) + ")" + pad + " ${N" +
                   std::to_string(i / 2) + ":0:4}");
  }
  Expansion fast = expand_in(dir, list, true);
  EXPECT_EQ(fast, expand_in(dir, list, false));
  EXPECT_EQ(fast.processes, 1u);

  // Thousands of plain entries: no process at all.
  std::vector<std::string> plain, want;
  for (int i = 0; i < 5000; ++i) {
    plain.push_back("V" + std::to_string(i) + "=/usr/lib/v" + std::to_string(i) + "   -O2 " + pad.substr(0, 60));
    want.push_back("V" + std::to_string(i) + "=/usr/lib/v" + std::to_string(i) + " -O2 " + pad.substr(0, 60));
  }
  fast = expand_in(dir, plain, true);
  EXPECT_EQ(fast.status, 0) << fast.message;
  EXPECT_EQ(fast.values, want);
  EXPECT_EQ(fast.processes, 0u);

  // Lists exec refuses: too large together under a small stack limit, or one
  // entry past the size of a single string. Both paths fail alike, at the
  // first shell.
  std::vector<std::string> big_sum(list.begin(), list.end());
  big_sum.insert(big_sum.end(), plain.begin(), plain.end());
  const std::vector<std::vector<std::string>> refused = {
      big_sum,
      {"A=plain", "BIG=" + std::string(200 << 10, 'z'), "C=$(echo c)"},
      {"BIG=$(echo " + std::string(200 << 10, 'z') + ")"},
  };
  for (const auto& l : refused) {
    ScopedStackLimit stack(1 << 20);  // leaves exec 256 KiB
    Expansion each = expand_in(dir, l, false);
    EXPECT_EQ(each.status, 1);
    EXPECT_NE(each.message.find("Argument list too long"), std::string::npos) << each.message;
    EXPECT_EQ(expand_in(dir, l, true), each);
  }
}

TEST(RunnerChild, NulInTheCommandIsRefused) {
  ::Run run;
  Outcome o = run_stage([&] { run_captured(run, std::string("echo a\0; touch never", 19)); });
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("bash: NUL byte in the command"), std::string::npos) << o.err;
  run.env_list = env_entries({std::string("X=a\0b", 5)});
  o = run_stage([&] { run_captured(run, "true"); });
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(log_message(o.err).find("bash: NUL byte in the command"), std::string::npos) << o.err;
  // A source text is expanded with the environment a command gets, and fails the same way.
  o = run_stage([&] { evalsh(run, "x"); });
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(log_message(o.err).find("bash: NUL byte in the command"), std::string::npos) << o.err;
}

TEST(RunnerFastExpand, ProcessesAndWhenItStepsAside) {
  TempDir dir;
  // Counted here, not by a child: while a child starts, this process briefly
  // holds both ends of its output pipe.
  auto open_fds = [] { return open_descriptors(); };
  std::string fds_before = open_fds();
  auto processes = [&](const std::vector<std::string>& list) { return expand_in(dir, list, true).processes; };
  EXPECT_EQ(processes({"A=plain words", "B=x"}), 0u);
  EXPECT_EQ(processes({"A=plain", "B=$(echo x)", "C=${B}y", "D=plain two"}), 1u);
  EXPECT_EQ(processes({"A=$HOME/x", "B=${HOME}y $UNSET_RUVD_X", "C=x", "C=$C:z $PATH"}), 0u);
  EXPECT_EQ(processes({"A=$HOME/x", "B=${A}y"}), 1u);  // B sees A's raw text
  // A package directory's name holds a "#", which is a comment only at the
  // start of a word.
  EXPECT_EQ(processes({"TDIR=/tmp/paket#1.0-1", "B=$HOME/b#1 c#", "P=$TDIR/patches"}), 0u);
  EXPECT_EQ(processes({"A=$(echo a)#", "B=x#$(echo b)", "TDIR=/tmp/paket#1.0-1"}), 1u);
  // Variables that change how bash starts turn the fast paths off.
  EXPECT_EQ(processes({"BASH_ENV=/nonexistent", "A=plain", "B=$(echo x)"}), 3u);
  {
    ScopedEnv fn("BASH_FUNC_echo%%", "() { builtin echo fn; }");
    std::vector<std::string> list = {"A=plain", "B=$(echo x)"};
    Expansion fast = expand_in(dir, list, true);
    EXPECT_EQ(fast.processes, 2u);
    EXPECT_EQ(fast.values, (std::vector<std::string>{"fn", "fn"}));
  }
  // command_env takes the reference path on request.
  ::Run run;
  run.environment = program_env();
  ExpandState state;  // the driver's, kept between the commands of a run
  run.expansion = &state;
  run.env_list = env_entries({"A=plain", "B=$(echo x)", "C=${B}y"});
  std::atomic<size_t> started{0};
  run.children_started = &started;
  size_t before = started.load();
  std::vector<std::string> first = command_env(run);
  EXPECT_EQ(command_env(run), first);
  EXPECT_EQ(started.load() - before, 2u);  // a command substitution is run for every command
  // Entries that depend on the environment alone are expanded once for the
  // commands of a stage, and again when the stage, the list or the
  // environment changes.
  run.env_list = env_entries({"A=plain", "B='q  t'", "C=${B:-x} \"$HOME\"", "D=$A"});
  before = started.load();
  first = command_env(run);
  EXPECT_EQ(env_value(first, "C"), "'q t' " + std::string(getenv("HOME")));
  EXPECT_EQ(command_env(run), first);
  EXPECT_EQ(started.load() - before, 1u);
  run.stage = "paketleme";
  command_env(run);
  EXPECT_EQ(started.load() - before, 2u);
  {
    // Another environment for the program, as the driver would hand it.
    ScopedEnv home("HOME", "/elsewhere");
    run.environment = program_env();
    EXPECT_EQ(env_value(command_env(run), "C"), "'q t' /elsewhere");
  }
  run.environment = program_env();
  run.env_list.push_back(env_entry("E=$(echo x)"));
  command_env(run);
  command_env(run);
  EXPECT_EQ(started.load() - before, 5u);
  run.env_list = env_entries({"A=plain", "B=$(echo x)", "C=${B}y"});
  run.stage.clear();
  {
    ScopedEnv each("RUVD_EXPAND", "each");
    run.switches = read_switches(program_env());
    before = started.load();
    command_env(run);
    EXPECT_EQ(started.load() - before, 3u);
  }
  EXPECT_EQ(open_fds(), fds_before);
}
