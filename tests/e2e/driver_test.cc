// The run driver through the built binary: start-up failures, where each
// line goes, the summary and the trees.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "fs.h"
#include "test_util.h"
#include "text.h"

namespace {

const std::string kBin = RUVD_BIN;

struct Work {
  TempDir tmp;
  std::string cwd = tmp / "work";
  Work() {
    // The trees and the store are outside the work directory, so each test can look at them apart
    // from the log and recipes in cwd.
    write_text(cwd + "/ruvd.ini",
               "[export]\nSRC = " + tmp / "src" + "\nPKG = " + tmp / "pkg" + "\nSOURCES_DIR = " + tmp / "store" +
                   "\n");
    write_text(cwd + "/foo#1.0-2/talimat",
               "[paket]\ntanim = Bir paket\npaketci = ben\ngrup = deneme\nurl = http://x\n");
  }
  ProcResult ruvd(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> e = {"RUV_PATH=" + tmp / "tool", "PWD"};
    // The caller's entries come after the defaults so that they can override them, as the empty
    // RUV_PATH in ConfigurationLookup does.
    e.insert(e.end(), env.begin(), env.end());
    return run_proc(argv, cwd, e);
  }
};

// The match is 20 characters long: 10 for the date, a blank, 8 for the time and a blank. The
// substr(20) calls and the offsets in the summary test depend on this.
const std::regex kStamp("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");

}  // namespace

TEST(Driver, CommandLineWithoutRecipe) {
  Work w;
  write_text(w.tmp / "src/keep", "x");
  ProcResult r = w.ruvd({});
  // Usage goes to standard error with status 1 when the recipe is missing, but to standard output
  // with status 0 when it is asked for with --help.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Kullanım: ruvd"), std::string::npos);
  EXPECT_EQ(read_text(w.tmp / "src/keep"), "x");  // nothing touched

  r = w.ruvd({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Kullanım: ruvd"), std::string::npos);
  r = w.ruvd({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 5), "ruvd ");
}

TEST(Driver, ConfigurationLookup) {
  Work w;
  unlink((w.cwd + "/ruvd.ini").c_str());
  ProcResult r = w.ruvd({"foo#1.0-2", "-x"});
  EXPECT_EQ(r.status, 1);
  // The comparison is exact: this message goes to standard output with no time stamp and no
  // newline at the end.
  EXPECT_EQ(r.out, "ruvd.ini okunamadı: open " + w.tmp / "tool" + "/ruvd/ruvd.ini: No such file or directory");
  EXPECT_FALSE(access((w.tmp / "src").c_str(), F_OK) == 0);

  r = w.ruvd({"foo#1.0-2", "-x"}, {"RUV_PATH="});
  // An empty RUV_PATH still counts as set and gives a path from the root, not one below the
  // current directory.
  EXPECT_EQ(r.out, "ruvd.ini okunamadı: open /ruvd/ruvd.ini: No such file or directory");

  // $RUV_PATH/ruvd/ruvd.ini when there is no ./ruvd.ini ...
  write_text(w.tmp / "tool/ruvd/ruvd.ini", "[export]\nSRC=" + w.tmp / "src2" + "\nPKG=" + w.tmp / "pkg2\n");
  r = w.ruvd({"foo#1.0-2", "-x"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Each configuration names its own SRC directory, so the one that appears tells which file was
  // read.
  EXPECT_TRUE(access((w.tmp / "src2").c_str(), F_OK) == 0);

  // ... and ./ruvd.ini first even when RUV_PATH is set.
  write_text(w.cwd + "/ruvd.ini", "[export]\nSRC=" + w.tmp / "src3" + "\nPKG=" + w.tmp / "pkg3\n");
  r = w.ruvd({"foo#1.0-2", "-x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(access((w.tmp / "src3").c_str(), F_OK) == 0);

  write_text(w.cwd + "/ruvd.ini", "[export\n");
  r = w.ruvd({"foo#1.0-2", "-x"});
  EXPECT_EQ(r.status, 1);
  // The newline here comes from the quoted input line, not from the message.
  EXPECT_EQ(r.out, "ruvd.ini okunamadı: unclosed section: [export\n");
}

TEST(Driver, SummaryOnlyRun) {
  Work w;
  write_text(w.tmp / "src/old/file", "x");
  write_text(w.tmp / "pkg/old", "x");
  write_text(w.cwd + "/foo_1.0-2.log", "from an earlier run\n");
  // The trailing slash is dropped: the step line checked below has the path without it.
  ProcResult r = w.ruvd({"foo#1.0-2/", "-x"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The recipe sets no arsiv, so it defaults to name-version under SRC.
  const std::string archive = w.tmp / "src" + "/foo-1.0";
  // A mode ruvd does not know is named in a warning just before the summary.
  const std::string warning = "uyarı: bilinmeyen kip: -x (kipler: -b, -i, -a, -d, -p, -g); yalnızca talimat özeti yazılır\n";
  // The summary's first line, "---- []" and its newline, takes 8 characters and the time stamp 20,
  // so the warning starts at 28. Without this check, a shorter output would make the substr calls
  // throw.
  ASSERT_GT(r.out.size(), 28u);
  EXPECT_TRUE(std::regex_search(r.out.substr(8), kStamp)) << r.out;
  EXPECT_EQ(r.out.substr(28, warning.size()), warning);
  // Removing the stamp and the warning leaves pure summary text, which has no changing part and
  // can be compared whole.
  r.out.erase(8, 20 + warning.size());
  // isim, surum and devir come from the directory name foo#1.0-2. The keys have a fixed order: url
  // is printed before paketci and grup although the recipe gives it last.
  EXPECT_EQ(r.out,
            "---- []\n"
            "[paket]\nisim=foo\nsurum=1.0\ndevir=2\ntanim=Bir paket\nurl=http://x\npaketci=ben\ngrup=deneme\n"
            "arsiv=" + archive + "\n\t\n[kaynak]\n[hash]\n[derle]\ncd " + archive + "\n\n[pakur]\ncd " + archive +
                "\n\n");
  // The step line goes to standard error only, with a time stamp.
  EXPECT_TRUE(std::regex_search(r.err, kStamp)) << r.err;
  EXPECT_NE(r.err.find(w.cwd + "/foo#1.0-2 işlenecek\n"), std::string::npos) << r.err;
  // The whole log is one stamped warning, so the earlier log was replaced and not appended to, and
  // the summary does not go into it.
  EXPECT_EQ(read_text(w.cwd + "/foo_1.0-2.log").substr(20), warning);
  EXPECT_FALSE(access((w.tmp / "src/old").c_str(), F_OK) == 0);
  EXPECT_FALSE(access((w.tmp / "pkg/old").c_str(), F_OK) == 0);
  EXPECT_TRUE(access((w.tmp / "pkg").c_str(), F_OK) == 0);
}

TEST(Driver, MissingOrUnreadableRecipe) {
  Work w;
  make_dirs(w.cwd + "/bar#1-1", 0755);
  ProcResult r = w.ruvd({"bar#1-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "talimat dosyası bulunamadı: " + w.cwd + "/bar#1-1/talimat\n");
  EXPECT_NE(r.err.find("bar#1-1 işlenecek"), std::string::npos);

  // A directory named talimat exists, so the run gets past the "not found" case and fails on
  // reading instead.
  make_dirs(w.cwd + "/bar#1-1/talimat", 0755);
  r = w.ruvd({"bar#1-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Fail to read file: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.back(), '\n');

  write_text(w.cwd + "/baz/talimat", "");
  r = w.ruvd({"baz", "-x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("baz"), std::string::npos);
}

// A name that cannot make a package stops the run before the trees are
// emptied or the log is made: empty pieces, and control bytes anywhere.
TEST(Driver, BadRecipeDirectoryNamesTouchNothing) {
  // In order: no name, no release, no version, no # at all, no - after the version. The last three
  // are well formed but hold a control byte in the name, after the release, or behind a second #.
  for (std::string name : {"#1.0-1", "x#1.0-", "x#-1", "x", "x#1.0", "x\n#1.0-1", "x#1.0-1\t", "x#1.0-1#\x1b"}) {
    Work w;
    write_text(w.cwd + "/" + name + "/talimat", "[paket]\ntanim = t\n");
    write_text(w.tmp / "src/keep", "x");
    ProcResult r = w.ruvd({name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty()) << name;
    EXPECT_TRUE(std::regex_search(lines.back(), kStamp)) << lines.back();
    bool control = name.find_first_of("\n\t\x1b") != std::string::npos;
    EXPECT_EQ(lines.back().substr(20), "talimat dizin adı isim#sürüm-devir biçiminde değil:" +
                                           (control ? quote_text(name) : name)) << r.err;
    EXPECT_EQ(read_text(w.tmp / "src/keep"), "x") << name;
    EXPECT_EQ(sh("ls '" + w.cwd + "' | grep -c log$ || true"), "0\n") << name;
  }
}

// A header value is one line: a line break in it is refused while the
// recipe is read, naming the key.
TEST(Driver, MultiLineHeaderValueIsRefused) {
  // The summary prints one key=value per line, so "bir\nsurum=9" would look like a second surum
  // line. A lone carriage return and a break at the very end of the value count as line breaks
  // too.
  for (auto [key, value] : {std::pair<std::string, std::string>{"tanim", "\"\"\"bir\nsurum=9\"\"\""},
                            {"url", "http://x\rmimari=arm"},
                            {"paketci", "\"\"\"a\nb\"\"\""},
                            {"grup", "\"\"\"a\n\"\"\""}}) {
    Work w;
    write_text(w.cwd + "/foo#1.0-2/talimat", "[paket]\n" + key + " = " + value + "\n");
    ProcResult r = w.ruvd({"foo#1.0-2"});
    EXPECT_EQ(r.status, 1) << key;
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty()) << key;
    EXPECT_TRUE(std::regex_search(lines.back(), kStamp)) << lines.back();
    EXPECT_EQ(lines.back().substr(20), "[paket] değeri birden çok satır tutuyor:" + key) << r.err;
  }
}

TEST(Driver, UnsafeTreeSettingsTouchNothing) {
  // The other setting has a usable value, so the key in the message is the one at fault. //./ and
  // /.. are both other spellings of the root directory, and the first case leaves SRC out.
  struct { std::string ini; const char* key; } cases[] = {
      {"[export]\nPKG=/tmp/ruvd-never\n", "SRC"},
      {"[export]\nSRC=//./\nPKG=/tmp/ruvd-never\n", "SRC"},
      {"[export]\nSRC=/tmp/ruvd-never\nPKG=./\n", "PKG"},  // relative: the work directory itself
      {"[export]\nSRC=/tmp/ruvd-never\nPKG=/..\n", "PKG"},
  };
  for (auto& c : cases) {
    Work w;
    write_text(w.cwd + "/ruvd.ini", c.ini);
    ProcResult r = w.ruvd({"foo#1.0-2", "-x"});
    EXPECT_EQ(r.status, 1) << c.ini;
    EXPECT_NE(r.err.find(std::string("geçersiz dizin ayarı: ") + c.key), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Driver, SecondRunOnLockedTreesTouchesNothing) {
  // The refusal names the tree that is in use.
  for (auto [lock, line] : {std::pair<std::string, std::string>{"src", "derleme ağacı"}, {"pkg", "paket ağacı"}}) {
    Work w;
    // The file is in src even when pkg is the locked tree, so its survival shows that both locks
    // are needed before either tree is emptied.
    write_text(w.tmp / "src/keep", "x");
    int fd = open((w.tmp / lock + ".lock").c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ProcResult r = w.ruvd({"foo#1.0-2", "-x"});
    close(fd);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> l = lines_of(r.err);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back().substr(20), line + " başka bir ruvd çalışması tarafından kullanılıyor:" + w.tmp / lock);
    EXPECT_EQ(read_text(w.tmp / "src/keep"), "x");
    // Closing fd released the lock, so the same command now succeeds; the held lock was the sole
    // reason for the refusal.
    r = w.ruvd({"foo#1.0-2", "-x"});
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Driver, ClosedStandardOutputDoesNotEndTheRun) {
  Work w;
  // true exits without reading, so writes to the pipe can fail. PIPESTATUS[0] is ruvd's own
  // status, where $? would be that of true; death by SIGPIPE would show as 128+13 = 141.
  ProcResult r = run_proc({"/bin/bash", "-c", "'" + kBin + "' 'foo#1.0-2' -x | true; echo ${PIPESTATUS[0]}"}, w.cwd,
                          {"RUV_PATH=" + w.tmp / "tool", "PWD"});
  EXPECT_EQ(r.out, "0\n") << r.err;
  EXPECT_TRUE(access((w.cwd + "/foo_1.0-2.log").c_str(), F_OK) == 0);
}
