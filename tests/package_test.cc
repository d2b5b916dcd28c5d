/*
 * Runs the packaging stages against a throwaway package tree and checks what each one leaves on
 * disk, prints and writes to the run log. The fixture builds a tree, a work directory, a recipe
 * and an open log for each test, and the stages share them through one run object. Each stage goes
 * through a wrapper that turns ending the run into a status the test can compare. The stages feed
 * one another: metadata, scripts, content list and library lists go into the tree, then the
 * package is built from it and its info file written. The last tests check pure functions that
 * choose compressor commands, thread counts and strip commands.
 */
#include "package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "elf.h"
#include "fs.h"
#include "log.h"
#include "test_util.h"

namespace {

// Matching the end of a line lets tests ignore the time stamp at its start. The length check comes
// first because the subtraction is unsigned: a line shorter than the suffix would otherwise give
// compare a huge position, and it would throw.
bool has_line_ending(const std::string& text, const std::string& suffix) {
  for (const auto& l : lines_of(text))
    if (l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
  return false;
}

// Uses lstat, so a symbolic link is measured itself, even when it dangles. A result of -1 means
// nothing exists at that name, which the tests use to tell a removed link from one whose target is
// gone.
off_t size_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// ELF fixtures, compiled once with the system compiler: a shared library
// with soname, a PIE and a non-PIE program, a relocatable object, a static
// archive and a program with bytes appended after its last section.
const std::string& elf_fixtures() {
  // Static, so the directory and its compiled files outlive the first test that asks for them.
  // Tests must copy from here and leave the originals alone, since later tests compare sizes
  // against them.
  static TempDir dir_;  // removed at exit
  static bool built = false;
  TempDir* dir = &dir_;
  if (!built) {
    // Set before the compiler runs, so the build is tried once per process whatever its result.
    built = true;
    // The call to sqrt is there to give the library a dependency on libm, which the library list
    // test looks for.
    write_text(*dir / "lib.c", "#include <math.h>\ndouble demo(double x) { return sqrt(x) + 1; }\n");
    // demo is undefined here, so this program has to link against libdemo and records it as
    // needed.
    write_text(*dir / "prog.c", "double demo(double);\nint main(int c, char** v) { (void)v; return (int)demo(c); }\n");
    write_text(*dir / "plain.c", "#include <stdio.h>\nint main(void) { puts(\"hi\"); return 0; }\n");
    // The order of the commands matters. The soname and the links must exist before -ldemo is
    // resolved: the linker finds libdemo.so, follows the links to libdemo.so.1.2, and records the
    // soname libdemo.so.1 in the PIE. --no-as-needed keeps libm in the needed list even where the
    // toolchain drops unused libraries by default. -g gives strip something to remove, so that a
    // stripped copy is measurably smaller.
    sh("cc -g -shared -fPIC -Wl,-soname,libdemo.so.1 -o libdemo.so.1.2 lib.c -Wl,--no-as-needed -lm && "
       "ln -s libdemo.so.1.2 libdemo.so.1 && ln -s libdemo.so.1 libdemo.so && "
       "cc -g -fPIE -pie -o pie prog.c -L. -ldemo && "
       "cc -g -fno-pie -no-pie -o nopie plain.c && "
       "cc -g -c -o obj.o lib.c && ar rcs libdemo.a obj.o && "
       "cp nopie payload && printf 'PAYLOAD-PAYLOAD' >> payload",
       dir->path);
  }
  return dir->path;
}

// googletest builds a new fixture object for each test, so no files, log text or settings carry
// over from one test to the next. Within one test they do: the log and the run object keep what
// earlier stages left.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    // Remembered because a test may change the process's directory. It is also the reference for
    // checking that a stage did not.
    cwd_ = buf;
    // The trailing slash is part of the value: pkg() appends relative names to it directly.
    // work_dir has none, so its users add their own.
    run.pkg_dir = tmp / "pkg/";
    run.work_dir = tmp / "work";
    ASSERT_TRUE(make_dirs(run.pkg_dir, 0755));
    ASSERT_TRUE(make_dirs(run.work_dir, 0755));
    log_path = tmp / "run.log";
    // Append mode matters to the tests that empty the log with ftruncate between runs. The next
    // write then starts at the new end of the file, where a plain descriptor would continue at its
    // old offset and leave a gap of zero bytes.
    run.log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    ASSERT_GE(run.log_fd, 0);

    // Name, version and release together make the package file name, here demo#1.0-2-x86_64.ruv.
    t.name = "demo";
    t.version = "1.0";
    t.release = "2";
    t.description = "a demo";
    t.packager = "Ay Bee <ab@example.org>";
    t.group = "sys";
    t.url = "https://example.org/demo";
    t.dir = tmp / "recipes/demo#1.0-2";
    write_text(t.dir + "/talimat", "[paket]\ntanim = a demo\n");
  }
  // googletest calls this even when an assertion in SetUp failed, so the log may not have been
  // opened. The working directory is restored here, before the fixture's members are destroyed and
  // the temporary tree is removed.
  void TearDown() override {
    if (run.log_fd >= 0) close(run.log_fd);
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
  }

  // Both values are comma-separated lists of paths relative to the package tree. The section is
  // appended, not replaced, so call this once per test. A test that does not call it runs without
  // a files section.
  void set_files(const std::string& invalid, const std::string& del) {
    IniSection files;
    files.name = "files";
    files.keys.push_back(IniKey{"invalid", invalid, {}});
    files.keys.push_back(IniKey{"delete", del, {}});
    run.config.sections.push_back(files);
  }

  std::string pkg(const std::string& rel) const { return run.pkg_dir + rel; }
  // Reads the file again at each call, so it shows everything logged since the test began or since
  // the last ftruncate.
  std::string log() const { return read_text(log_path); }

  // Runs a stage with standard output (and error, when asked) in files;
  // returns its status.
  int capture(const std::function<void()>& f, std::string* out, std::string* err = nullptr) {
    // A stage that ends the run shows up here as a nonzero status, and the test goes on to inspect
    // what it left behind.
    Outcome o = run_stage(f);
    *out = o.out;
    // Like out, err is overwritten by each call, so it holds the output of the latest stage alone.
    if (err) *err = o.err;
    return o.status;
  }

  TempDir tmp;
  ::Run run;
  Talimat t;
  std::string log_path;
  std::string cwd_;
};

// --- process_files ---------------------------------------------------------

TEST_F(PackageTest, InvalidDirectoryEndsRunAtFirstPiece) {
  // Two of the directories on the invalid list exist, opt and usr/src, so the order of the list
  // decides which one is reported.
  make_dirs(pkg("opt/x"), 0755);
  make_dirs(pkg("usr/src"), 0755);
  make_dirs(pkg("usr/share/doc"), 0755);
  write_text(pkg("etc/file"), "x");
  // Blanks around a name are trimmed; etc/file is no directory.
  set_files("nope,etc/file,, opt ,usr/src", "usr/share/doc");
  std::string out;
  // The check passes over nope, which is missing, etc/file and the empty piece between the two
  // commas. It stops at opt with status 1, so usr/src is not reported and the delete list is not
  // reached.
  EXPECT_EQ(capture([&] { process_files(run); }, &out), 1);
  EXPECT_TRUE(has_line_ending(log(), " geçersiz dizin:opt")) << log();
  EXPECT_EQ(log().find("geçersiz dizin:usr/src"), std::string::npos);
  EXPECT_TRUE(isDir(pkg("usr/share/doc")));  // nothing removed yet
}

TEST_F(PackageTest, DeleteListAndLibtoolArchives) {
  make_dirs(pkg("usr/share/doc/demo"), 0755);
  write_text(pkg("usr/share/doc/demo/README"), "r");
  make_dirs(pkg("usr/share/info"), 0755);
  make_dirs(pkg("keep/target"), 0755);
  // The target is relative to the link's own directory, the root of the tree, so the link leads to
  // keep/target inside it.
  ASSERT_EQ(symlink("keep/target", pkg("linkdir").c_str()), 0);
  write_text(pkg("usr/share/plain"), "p");
  write_text(pkg("usr/lib/libfoo.la"), "la");
  write_text(pkg("usr/lib/sub/libbar.la"), "la");
  // Archives below an ImageMagick directory are excluded from the removal and must survive it.
  write_text(pkg("usr/lib/ImageMagick-7/modules/coder.la"), "la");
  // Contains .la but does not end in it, so a looser match would remove it.
  write_text(pkg("usr/lib/notla.lax"), "x");
  // libpng's shape: the archive and a link to it, both removed; a link
  // leading out of the tree goes, what it leads to stays; a directory that
  // happens to end in .la stays.
  write_text(pkg("usr/lib/libpng16.la"), "la");
  ASSERT_EQ(symlink("libpng16.la", pkg("usr/lib/libpng.la").c_str()), 0);
  std::string outside = tmp / "outside.la";
  write_text(outside, "keep");
  ASSERT_EQ(symlink(outside.c_str(), pkg("usr/lib/sub/out.la").c_str()), 0);
  make_dirs(pkg("usr/lib/plugins.la"), 0755);
  // Also keeps strip away from this tree, whose library files are plain text.
  write_text(pkg("nostrip"), "");
  // Each entry takes a different path: a directory with contents, a name with a leading blank, a
  // plain file, the tree itself, a link to a directory and a name that does not exist. Status 0
  // below shows that neither the refused entry nor the missing one ends the run.
  set_files("", "usr/share/doc, usr/share/info,usr/share/plain,.,linkdir,missing");

  std::string out;
  ASSERT_EQ(capture([&] { process_files(run); }, &out), 0) << log();
  EXPECT_NE(out.find("deleted: usr/share/doc\n"), std::string::npos) << out;
  EXPECT_NE(out.find("deleted: linkdir\n"), std::string::npos) << out;
  EXPECT_FALSE(path_exists(pkg("usr/share/doc")));
  EXPECT_FALSE(path_exists(pkg("usr/share/info")));  // " usr/share/info", trimmed
  EXPECT_TRUE(path_exists(pkg("usr/share/plain")));  // a file is passed over
  EXPECT_TRUE(isDir(pkg("keep/target")));            // the link went, not its target
  // A check that followed links could not tell a removed link from a dangling one; size_of looks
  // at the link itself.
  EXPECT_EQ(size_of(pkg("linkdir")), -1);
  // "." is refused rather than emptying the package tree.
  EXPECT_TRUE(has_line_ending(log(), " delete_error .")) << log();
  EXPECT_EQ(out.find("deleted: .\n"), std::string::npos);
  EXPECT_TRUE(path_exists(pkg("usr/lib/notla.lax")));

  EXPECT_FALSE(path_exists(pkg("usr/lib/libfoo.la")));
  EXPECT_FALSE(path_exists(pkg("usr/lib/sub/libbar.la")));
  EXPECT_TRUE(path_exists(pkg("usr/lib/ImageMagick-7/modules/coder.la")));
  EXPECT_FALSE(path_exists(pkg("usr/lib/libpng16.la")));
  // The target libpng16.la is gone too, so a leftover link would dangle. Looking at the link
  // itself is what proves its removal.
  EXPECT_EQ(size_of(pkg("usr/lib/libpng.la")), -1);
  EXPECT_EQ(size_of(pkg("usr/lib/sub/out.la")), -1);
  EXPECT_EQ(read_text(outside), "keep");
  EXPECT_TRUE(isDir(pkg("usr/lib/plugins.la")));
  // The shell's trace of the fixed find command.
  EXPECT_NE(log().find("+ find usr/lib '(' -type f -o -type l ')' -name '*.la' '!' -path 'usr/lib/ImageMagick*' "
                       "-exec rm -fv '{}' ';'\n"),
            std::string::npos)
      << log();

  // The nostrip marker switches stripping off and stays in the tree.
  EXPECT_NE(log().find("-ikili ve paylaşımlı kütüphane tırpanı yapılmayacak"), std::string::npos);
  // With the marker present the walk is skipped as a whole, so even the lines for files left alone
  // are missing.
  EXPECT_EQ(out.find("not stripped"), std::string::npos);
  EXPECT_TRUE(path_exists(pkg("nostrip")));

  auto l = lines_of(log());
  ASSERT_FALSE(l.empty());
  EXPECT_TRUE(has_line_ending(l.front(), " Paket Dosya Düzenleme Başladı"));
  EXPECT_TRUE(has_line_ending(l.back(), " Paket Dosya Düzenleme  Bitti"));
  // The stage works in the package tree without making it the process's
  // directory.
  EXPECT_TRUE(path_exists(pkg("nostrip")));
  EXPECT_EQ(current_dir(), cwd_);
}

TEST_F(PackageTest, NoFilesSectionRefusesAndRemovesNothing) {
  make_dirs(pkg("usr/share/doc"), 0755);
  write_text(pkg("nostrip"), "");
  std::string out;
  // Without the section both checks still log their headings, but have no names to work on and the
  // run goes on normally.
  ASSERT_EQ(capture([&] { process_files(run); }, &out), 0);
  EXPECT_NE(log().find("-geçersiz dizinlerin kontrolü"), std::string::npos);
  EXPECT_NE(log().find("-gereksiz dizinlerin silinmesi"), std::string::npos);
  EXPECT_TRUE(isDir(pkg("usr/share/doc")));
  EXPECT_EQ(out.find("deleted:"), std::string::npos);
  // No usr/lib: no find command.
  EXPECT_EQ(log().find("find usr/lib"), std::string::npos);
}

TEST_F(PackageTest, StripsElfExecutablesAndSharedObjectsOnly) {
  const std::string& fx = elf_fixtures();
  struct Entry {
    // rel is the path inside the package tree and fixture the compiled file copied there. stripped
    // tells whether the copy must shrink or stay as it was with a line saying so.
    std::string rel, fixture;
    bool stripped;
  };
  // Awkward names reach strip as one word each, never as an option.
  const std::vector<Entry> entries = {
      {"usr/lib/libdemo.so.1.2", "libdemo.so.1.2", true},
      {"usr/bin/pie", "pie", true},
      {"usr/bin/nopie", "nopie", true},
      {"usr/lib/obj.o", "obj.o", false},
      {"usr/lib/libdemo.a", "libdemo.a", false},
      {"usr/bin/payload", "payload", false},
      {"usr/bin/a b 'q' $HOME;x", "nopie", true},
      {"usr/bin/line\nfeed", "nopie", true},
      {"-rf", "nopie", true},
      {"usr/lib/x.so.d/plugin", "libdemo.so.1.2", true},
  };
  for (const auto& e : entries) {
    // Cuts the name at its last slash: usr/bin/pie gives usr/bin. A name without a slash, such as
    // -rf, gives an empty string and so the tree's root; without that case the name itself would
    // be made a directory.
    make_dirs(pkg(e.rel.substr(0, e.rel.rfind('/') == std::string::npos ? 0 : e.rel.rfind('/'))), 0755);
    // The arguments go to cp as separate words, so blanks, quotes and line feeds need no quoting.
    // The path in front of the name also keeps -rf from being read as an option.
    ASSERT_EQ(run_proc({"cp", fx + "/" + e.fixture, pkg(e.rel)}, ".").status, 0) << e.rel;
  }
  write_text(pkg("usr/bin/tool.sh"), "#!/bin/sh\necho hi\n");
  write_text(pkg("usr/share/man/man1/tool.1"), ".TH TOOL 1\n");
  ASSERT_EQ(symlink("nopie", pkg("usr/bin/link-to-elf").c_str()), 0);
  ASSERT_EQ(symlink("gone", pkg("usr/bin/dangling").c_str()), 0);
  // Opening a FIFO for reading blocks until someone writes, so this test also hangs if the stage
  // opens it while looking for an ELF header.
  ASSERT_EQ(mkfifo(pkg("usr/bin/fifo").c_str(), 0644), 0);
  // A dangling nostrip link is no marker.
  ASSERT_EQ(symlink("absent", pkg("nostrip").c_str()), 0);

  // The contents are kept because an equal size alone would not show a rewrite of the same length.
  std::string payload_before = read_text(pkg("usr/bin/payload"));
  std::string out;
  ASSERT_EQ(capture([&] { process_files(run); }, &out), 0) << log();

  for (const auto& e : entries) {
    // The fixture serves as the size before stripping, since the file in the tree began as an
    // exact copy of it.
    off_t before = size_of(fx + "/" + e.fixture), after = size_of(pkg(e.rel));
    if (e.stripped) {
      EXPECT_LT(after, before) << e.rel;
      ElfInfo info;
      EXPECT_TRUE(elf_read_file(pkg(e.rel), &info)) << e.rel;  // still a valid ELF file
      EXPECT_EQ(out.find(e.rel + " not stripped"), std::string::npos) << e.rel;
    } else {
      EXPECT_EQ(after, before) << e.rel;
      EXPECT_NE(out.find(e.rel + " not stripped\n"), std::string::npos) << e.rel << "\n" << out;
    }
  }
  EXPECT_EQ(read_text(pkg("usr/bin/payload")), payload_before);
  for (const char* rel : {"usr/bin/tool.sh", "usr/share/man/man1/tool.1", "usr/bin/fifo"})
    EXPECT_NE(out.find(std::string(rel) + " not stripped\n"), std::string::npos) << rel;
  // Links are left to the walk reaching their targets.
  EXPECT_EQ(out.find("link-to-elf"), std::string::npos);
  EXPECT_EQ(out.find("dangling"), std::string::npos);
  EXPECT_EQ(log().find("link-to-elf"), std::string::npos);
  // Executables get --strip-all, shared objects (a PIE is one) --strip-unneeded.
  EXPECT_NE(log().find("strip --strip-all usr/bin/nopie"), std::string::npos) << log();
  EXPECT_NE(log().find("strip --strip-unneeded usr/bin/pie"), std::string::npos) << log();
  EXPECT_NE(log().find("-ikili ve paylaşımlı kütüphane tırpanı\n"), std::string::npos);
}

// The log's lines without their time stamps.
std::vector<std::string> unstamped(const std::string& log) {
  std::vector<std::string> out;
  // A stamp takes 20 characters with its trailing blank and has a slash at index 4, after the
  // year. Other lines are kept whole: usr/bin/f105t.sh not stripped has its first slash at index
  // 3.
  for (const std::string& l : lines_of(log)) out.push_back(l.size() > 20 && l[4] == '/' ? l.substr(20) : l);
  return out;
}

TEST_F(PackageTest, StripsSideBySideWithTheOutputOfOneAtATime) {
  const std::string& fx = elf_fixtures();
  // A strip that takes its time, prints to both streams and fails for one
  // file, so the commands end in another order than they started.
  std::string bin = tmp / "bin";
  // $1 is the strip option and $2 the file. The random sleep of up to 0.05 seconds shuffles the
  // order in which commands end. The bad file exits before the last printf; the others end without
  // a line feed, so joining the outputs has to complete that line. The script leaves its files
  // unchanged, so repeated runs see the same tree.
  write_text(bin + "/strip",
             "#!/bin/bash\nsleep 0.0$((RANDOM % 6))\necho \"out $2\"\necho \"err $2\" >&2\n"
             "case $2 in *bad*) exit 3;; esac\nprintf 'no line feed'\n");
  chmod((bin + "/strip").c_str(), 0755);
  make_dirs(pkg("usr/bin"), 0755);
  for (int i = 0; i < 24; ++i) {
    // Numbers of equal length make name order and numeric order the same, f100 to f123. File 12
    // becomes f112-bad, and every fifth number gets a script beside it, such as f120t.sh, which
    // falls between f120 and f121.
    std::string n = std::to_string(100 + i);
    ASSERT_EQ(run_proc({"cp", fx + "/nopie", pkg("usr/bin/f" + n + (i == 12 ? "-bad" : ""))}, ".").status, 0);
    if (i % 5 == 0) write_text(pkg("usr/bin/f" + n + "t.sh"), "#!/bin/sh\n");
  }
  // The directory with the test's own strip comes first, so it is found before the system's.
  const std::string path_entry = "PATH=" + bin + ":" + getenv("PATH");
  // An entry whose expansion fails.
  const std::string failing = "N=$(echo x) ${RUVD_T_NEVER_SET:?}";
  struct Case {
    std::vector<std::string> env;
    bool bad;
  };
  // The failing file comes first. The second case renames it to a harmless name, and in the third
  // the rename finds nothing left to do, so its result is ignored.
  for (const Case& c : {Case{{path_entry}, true}, Case{{path_entry}, false}, Case{{path_entry, failing}, false}}) {
    if (!c.bad) rename(pkg("usr/bin/f112-bad").c_str(), pkg("usr/bin/f112").c_str());
    run.env_list = env_entries(c.env);
    struct Result {
      int status;
      std::vector<std::string> out, log;
    } results[2];
    for (int r = 0; r < 2; ++r) {
      // One job gives the reference output, and eight jobs must reproduce it line for line.
      run.switches.jobs = r == 0 ? 1 : 8;
      // Empties the log so that each result holds the lines of its own run.
      ASSERT_EQ(ftruncate(run.log_fd, 0), 0);
      std::string out;
      results[r].status = capture([&] { process_files(run); }, &out);
      results[r].out = unstamped(out);
      results[r].log = unstamped(log());
    }
    const std::string what = c.env.back();
    EXPECT_EQ(results[1].status, results[0].status) << what;
    EXPECT_EQ(results[1].out, results[0].out) << what;
    EXPECT_EQ(results[1].log, results[0].log) << what;
    const std::vector<std::string>& l = results[0].log;
    ASSERT_FALSE(l.empty());
    if (c.bad) {
      EXPECT_EQ(results[0].status, 1);
      EXPECT_EQ(l.back(), "Çalıştırma betik hatası:exit status 3");
      // The failing command's own error output comes directly before the line reporting its
      // status, with no output from other commands in between.
      EXPECT_EQ(l[l.size() - 2], "err usr/bin/f112-bad");
      EXPECT_EQ(results[0].out.back(), l.back());
      // With eight jobs f113 may already have run when f112-bad fails. Its output must still be
      // held back, because one job at a time would not have reached it.
      EXPECT_EQ(std::find(results[0].out.begin(), results[0].out.end(), "out usr/bin/f113"), results[0].out.end());
    } else if (c.env.size() > 1) {
      // The expansion error ends the shell before any strip command prints, so the log ends with
      // the shell's status and holds no command output.
      EXPECT_EQ(results[0].status, 1);
      EXPECT_EQ(l.back(), "exit status 127");
      EXPECT_EQ(std::count(l.begin(), l.end(), "no line feed"), 0);
    } else {
      EXPECT_EQ(results[0].status, 0) << what;
      EXPECT_EQ(std::count(l.begin(), l.end(), "no line feed"), 24);
      // The line of a file left alone comes between the commands around it.
      const std::vector<std::string>& o = results[0].out;
      auto at = std::find(o.begin(), o.end(), "usr/bin/f120t.sh not stripped");
      // Guards the neighbours read below, as at[1] would otherwise go past the end.
      ASSERT_TRUE(at != o.end() && at + 1 != o.end());
      // f120 ends its output without a line feed. Finding its text as a line of its own shows that
      // the feed was added before the next line was written.
      EXPECT_EQ(at[-1], "no line feed");
      EXPECT_EQ(at[1], "+ strip --strip-all usr/bin/f121");
      EXPECT_EQ(std::count(results[0].out.begin(), results[0].out.end(), "usr/bin/f105t.sh not stripped"), 1);
    }
  }
}

// Every stage that works in a directory stops when it cannot enter it, before
// writing anything anywhere.
TEST_F(PackageTest, StagesStopWhenTheirDirectoryIsMissing) {
  run.pkg_dir = tmp / "absent/";
  std::string here = tmp / "here";
  make_dirs(here, 0755);
  // The marker and the .la file below are bait: a stage that failed to enter its directory but
  // kept going with relative names would act on this tree.
  write_text(here + "/nostrip", "");
  make_dirs(here + "/usr/lib", 0755);
  write_text(here + "/usr/lib/a.la", "");
  const std::vector<std::pair<std::string, std::function<void()>>> stages = {
      {"process_files", [&] { process_files(run); }},
      {"generate_meta", [&] { generate_meta(run, t); }},
      {"copy_scripts", [&] { copy_scripts(run, t); }},
      {"generate_mtree", [&] { generate_mtree(run); }},
      {"generate_libs", [&] { generate_libs(run); }},
      {"generate_package", [&] { generate_package(run, t); }},
  };
  for (const auto& [name, stage] : stages) {
    // Starts each stage in the bait directory, so stray relative writes or removals would show in
    // the listing after the loop.
    ASSERT_EQ(chdir(here.c_str()), 0);
    std::string out;
    EXPECT_EQ(capture(stage, &out), 1) << name;
    EXPECT_TRUE(has_line_ending(log(), "paket dizinine geçilemedi: " + run.pkg_dir + ": No such file or directory"))
        << name;
  }
  // An exact listing, so a .meta directory, content list or package file made here by mistake
  // would fail the test.
  EXPECT_EQ(sh("ls -A", here), "nostrip\nusr\n");
  EXPECT_TRUE(path_exists(here + "/usr/lib/a.la"));

  run.work_dir = tmp / "nowork";
  std::string out;
  // This stage enters the work directory, so it is checked apart from the table above. The package
  // tree is still missing too, yet the message must name the work directory.
  EXPECT_EQ(capture([&] { generate_package_info(run, t); }, &out), 1);
  EXPECT_TRUE(has_line_ending(log(), "çalışma dizinine geçilemedi: " + run.work_dir + ": No such file or directory"));
}

// --- generate_meta, copy_scripts, generate_mtree ---------------------------

TEST_F(PackageTest, HeaderFileByteForByte) {
  write_text(pkg("usr/bin/tool"), "tool contents\n");
  t.description = "";
  // The quote, blank and dollar sign reach a shell command line, so the digest comes out right
  // only if the path is quoted.
  t.dir = tmp / "recipes/it's a $dir#1.0-2";
  write_text(t.dir + "/talimat", "[paket]\n");
  std::string out;
  ASSERT_EQ(capture([&] { generate_meta(run, t); }, &out), 0) << log();

  std::string header = read_text(pkg(".meta/.ustbilgi"));
  // The size is the tree's as it stands with the header file still empty.
  write_text(pkg(".meta/.ustbilgi"), "");
  // du -sb counts the bytes of file contents, which is why the header must be emptied again first;
  // its own text would add to the sum. The size is the part before the tab.
  std::string du = run_proc({"du", "-sb", run.pkg_dir}, ".").out;
  std::string size = du.substr(0, du.find('\t'));
  std::string sum = run_proc({"sha256sum", t.dir + "/talimat"}, ".").out.substr(0, 64);
  // An empty description still gets its line, and the header ends with a tab after the last line
  // feed. derzaman is expected to be the same at every run, so it cannot follow the clock.
  EXPECT_EQ(header,
            "isim=demo\nsurum=1.0\ndevir=2\ntanim=\nurl=https://example.org/demo\npaketci=Ay Bee <ab@example.org>\n"
            "derzaman=1671887877\nmimari=x86_64\ngrup=sys\nboyut=" + size + "\nthash=" + sum + "\n\t");
  auto l = lines_of(log());
  ASSERT_GE(l.size(), 2u);
  EXPECT_TRUE(has_line_ending(l.front(), " Paket Meta Başladı"));
  EXPECT_TRUE(has_line_ending(l.back(), " Paket Meta Bitti"));
}

TEST_F(PackageTest, HeaderFailures) {
  std::string out;
  // A checksum command that prints an error instead of a digest.
  t.dir = tmp / "recipes/none";
  // The recipe directory does not exist, so sha256sum prints its complaint in place of a digest.
  // The stage must notice this, quote the command and its output in the log and end the run.
  EXPECT_EQ(capture([&] { generate_meta(run, t); }, &out), 1);
  EXPECT_NE(log().find("beklenmeyen çıktı: sha256sum '" + t.dir + "/talimat': sha256sum: "), std::string::npos)
      << log();

  // A size command that prints no size.
  std::string bin = tmp / "bin";
  // The script exits with status 0, so nothing but the form of its output can give the failure
  // away.
  write_text(bin + "/du", "#!/bin/sh\necho 'du: cannot read'\n");
  chmod((bin + "/du").c_str(), 0755);
  run.env_list = env_entries({"PATH=" + bin + ":" + getenv("PATH")});
  EXPECT_EQ(capture([&] { generate_meta(run, t); }, &out), 1);
  EXPECT_NE(log().find("beklenmeyen çıktı: du -sb '" + run.pkg_dir + "': du: cannot read\n"), std::string::npos)
      << log();
  run.env_list.clear();
}

// Whatever the install script left at a name ruvd writes (a link leading out,
// a FIFO, a link to a device, a directory with files) is gone once the
// metadata stages have run: the names hold ruvd's own files or nothing, the
// content list holds none of it, nothing outside is written or read, and no
// stage waits on a FIFO.
TEST_F(PackageTest, PlantedMetaNamesAreReplaced) {
  // Lies outside the package tree, so a changed text means that a stage wrote through a planted
  // link.
  const std::string decoy = tmp / "decoy";
  const std::vector<std::string> names = {".meta/.ustbilgi", ".meta/pktlibler", ".meta/libgerekler",
                                          ".meta/.kurkos", ".icbilgi", "demo#1.0-2-x86_64.ruv"};
  const std::vector<std::string> kinds = {"link", "fifo", "zero", "dir"};
  for (const std::string& kind : kinds) {
    for (const std::string& name : names) {
      SCOPED_TRACE(kind + " at " + name);
      remove_tree(run.pkg_dir);
      // The rounds start from an emptied tree. This file gives the content list a visible entry,
      // without which bsdtar would fail.
      write_text(pkg("usr/share/demo/a"), "a\n");
      write_text(decoy, "decoy\n");
      make_dirs(parent_dir(pkg(name)), 0755);
      if (kind == "link") ASSERT_EQ(symlink(decoy.c_str(), pkg(name).c_str()), 0);
      if (kind == "fifo") ASSERT_EQ(mkfifo(pkg(name).c_str(), 0644), 0);
      // Reading this link would go on without end, so a stage that copies or hashes through it
      // would not finish.
      if (kind == "zero") ASSERT_EQ(symlink("/dev/zero", pkg(name).c_str()), 0);
      if (kind == "dir") write_text(pkg(name + "/inside"), "planted\n");
      std::string out;
      // The stages run in the order in which they depend on each other, inside one capture, so a
      // failure in any of them shows in the single status.
      int status = capture([&] {
        generate_meta(run, t);
        copy_scripts(run, t);
        generate_mtree(run);
        generate_libs(run);
        generate_package(run, t);
        generate_package_info(run, t);
      }, &out);
      ASSERT_EQ(status, 0) << log();
      EXPECT_EQ(read_text(decoy), "decoy\n");
      struct stat st;
      // lstat makes a planted link count as a link, even if it leads to a regular file.
      for (const std::string& n : {".meta/.ustbilgi", ".meta/libgerekler", ".icbilgi"})
        EXPECT_TRUE(lstat(pkg(n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) << n;
      // Nothing should stand at these names: the tree provides no libraries, the recipe has no
      // kurkos.sh, and the uncompressed package does not stay in the tree.
      for (const std::string& n : {".meta/pktlibler", ".meta/.kurkos", "demo#1.0-2-x86_64.ruv"})
        EXPECT_FALSE(lstat(pkg(n).c_str(), &st) == 0) << n;
      std::string listing = sh("lzip -dc '" + run.work_dir + "/demo#1.0-2-x86_64.ruv.lz' | tar -t");
      EXPECT_EQ(listing.find("inside"), std::string::npos) << listing;
      EXPECT_EQ(listing.find("pktlibler"), std::string::npos) << listing;
      EXPECT_EQ(listing.find(".kurkos"), std::string::npos) << listing;
      EXPECT_FALSE(path_exists(run.work_dir + "/demo.pktlibler"));
      // Clears the finished package so that the next round cannot pass on files left by this one.
      remove_tree(run.work_dir);
      make_dirs(run.work_dir, 0755);
    }
  }
}

TEST_F(PackageTest, PackageScriptsAreCopiedUnderHiddenNames) {
  write_text(t.dir + "/kurkos.sh", "echo kur\n");
  write_text(t.dir + "/silkos.sh", "echo sil\n");
  // Made by hand because generate_meta, which normally comes first, does not run in this test.
  make_dirs(pkg(".meta"), 0755);
  std::string out;
  ASSERT_EQ(capture([&] { copy_scripts(run, t); }, &out), 0) << log();
  EXPECT_EQ(read_text(pkg(".meta/.kurkos")), "echo kur\n");
  EXPECT_EQ(read_text(pkg(".meta/.silkos")), "echo sil\n");
  // The full listing shows that scripts missing from the recipe leave no empty files behind.
  EXPECT_EQ(sh("ls -A .meta", run.pkg_dir), ".kurkos\n.silkos\n");
  EXPECT_NE(log().find("Paket Koşuk Kopyalama Bitti"), std::string::npos);

  // A script that is a directory cannot be copied, which ends the run.
  make_dirs(t.dir + "/koskur.sh", 0755);
  EXPECT_EQ(capture([&] { copy_scripts(run, t); }, &out), 1);
  EXPECT_FALSE(path_exists(pkg(".meta/.koskur")));
}

TEST_F(PackageTest, ContentListDescribesVisibleEntriesAndMeta) {
  write_text(pkg("usr/bin/tool"), "tool\n");
  write_text(pkg(".hidden"), "h\n");
  write_text(pkg("nostrip"), "");
  // Metadata goes into the list although its directory name starts with a dot, while .hidden,
  // which starts with one as well, is left out.
  write_text(pkg(".meta/.ustbilgi"), "isim=x\n\t");
  std::string out;
  ASSERT_EQ(capture([&] { generate_mtree(run); }, &out), 0) << log();
  std::string list = sh("gzip -dc .icbilgi", run.pkg_dir);
  EXPECT_NE(list.find("#mtree"), std::string::npos) << list;
  for (const char* name : {"usr/bin/tool", "nostrip", ".meta/.ustbilgi"})
    EXPECT_NE(list.find(name), std::string::npos) << name << "\n" << list;
  EXPECT_EQ(list.find(".hidden"), std::string::npos);
  EXPECT_EQ(list.find(".icbilgi"), std::string::npos);
  EXPECT_NE(list.find("sha256digest="), std::string::npos);

  // Only hidden entries: "*" stays unexpanded and bsdtar fails.
  remove_tree(pkg("usr"));
  remove_tree(pkg("nostrip"));
  EXPECT_EQ(capture([&] { generate_mtree(run); }, &out), 1);
}

// --- generate_libs ---------------------------------------------------------

TEST_F(PackageTest, LibraryLists) {
  const std::string& fx = elf_fixtures();
  // cp -P keeps links as links, which the lists depend on. The fatal assertion returns from this
  // lambda alone, so after a failed copy the test carries on and reports further mismatches.
  auto put = [&](const std::string& fixture, const std::string& rel) {
    make_dirs(pkg(rel.substr(0, rel.rfind('/'))), 0755);
    ASSERT_EQ(run_proc({"cp", "-P", fx + "/" + fixture, pkg(rel)}, ".").status, 0) << rel;
  };
  put("libdemo.so.1.2", "usr/lib/libdemo.so.1.2");
  put("libdemo.so.1", "usr/lib/libdemo.so.1");
  put("libdemo.so", "usr/lib/libdemo.so");
  put("libdemo.so.1.2", "usr/lib/other/libdemo.so.1.2");
  put("libdemo.so.1.2", "usr/lib/x.so.d/plugin");
  put("libdemo.so.1.2", "usr/lib/plugins/mod.plug");
  put("pie", "usr/bin/pie");
  put("nopie", "usr/bin/nopie");
  put("obj.o", "usr/lib/rel.so");
  put("libdemo.a", "usr/lib/libdemo.a");
  put("libdemo.so.1.2", "lib/libtop.so.1");
  put("pie", "opt/bin/pie");
  ASSERT_EQ(symlink("libgone.so.1.0", pkg("usr/lib/libgone.so.1").c_str()), 0);
  ASSERT_EQ(mkfifo(pkg("usr/lib/fifo.so").c_str(), 0644), 0);
  make_dirs(pkg(".meta"), 0755);

  std::string out;
  ASSERT_EQ(capture([&] { generate_libs(run); }, &out), 0) << log();
  // Links count under their own names and equal names from two directories are both kept, hence
  // the repeated libdemo.so.1.2. plugin is listed because its path contains .so. The relocatable
  // rel.so, the FIFO, the dangling libgone.so.1, mod.plug and everything outside usr are left out.
  EXPECT_EQ(read_text(pkg(".meta/pktlibler")),
            "libdemo.so\nlibdemo.so.1\nlibdemo.so.1.2\nlibdemo.so.1.2\nplugin\n");
  // The same names the objdump listing gives for the files below usr/, each once, sorted.
  std::string expected = sh(
      "for f in usr/lib/libdemo.so.1.2 usr/lib/plugins/mod.plug usr/bin/pie usr/bin/nopie; do "
      "objdump -x \"$f\" | grep NEEDED; done | awk '{print $2}' | LC_ALL=C sort -u",
      run.pkg_dir);
  EXPECT_EQ(read_text(pkg(".meta/libgerekler")), expected);
  EXPECT_NE(expected.find("libdemo.so.1\n"), std::string::npos);  // provided and needed
  EXPECT_NE(expected.find("libm.so.6\n"), std::string::npos);
  auto l = lines_of(log());
  ASSERT_GE(l.size(), 2u);
  EXPECT_TRUE(has_line_ending(l.front(), " Paket Kütüphane Oluşturma Başladı"));
  EXPECT_TRUE(has_line_ending(l.back(), " Paket Kütüphane Oluşturma Bitti"));

  // The objdump reference path gives the same two lists.
  std::string provided = read_text(pkg(".meta/pktlibler"));
  {
    ScopedEnv objdump("RUVD_LIBS", "objdump");
    // The switches must be read while the variable is set; setting the variable alone would leave
    // the run on its earlier choice.
    run.switches = read_switches(program_env());
    ASSERT_EQ(capture([&] { generate_libs(run); }, &out), 0) << log();
  }
  EXPECT_EQ(read_text(pkg(".meta/pktlibler")), provided);
  EXPECT_EQ(read_text(pkg(".meta/libgerekler")), expected);
}

TEST_F(PackageTest, LibraryListsWithoutUsr) {
  const std::string& fx = elf_fixtures();
  make_dirs(pkg("lib"), 0755);
  ASSERT_EQ(run_proc({"cp", fx + "/libdemo.so.1.2", pkg("lib/")}, ".").status, 0);
  make_dirs(pkg(".meta"), 0755);
  std::string out;
  ASSERT_EQ(capture([&] { generate_libs(run); }, &out), 0);
  // The two lists differ when there is no usr: the provided list is not created, while the needed
  // list exists and is empty. The library under lib counts for neither.
  EXPECT_FALSE(path_exists(pkg(".meta/pktlibler")));
  EXPECT_TRUE(path_exists(pkg(".meta/libgerekler")));
  EXPECT_EQ(size_of(pkg(".meta/libgerekler")), 0);

  // A list that cannot be written aborts the run.
  remove_tree(pkg(".meta"));
  std::string err;
  // Status 2 with a message on standard error sets this failure apart from those that end the run
  // with status 1 and a log line.
  EXPECT_EQ(capture([&] { generate_libs(run); }, &out, &err), 2);
  // The double slash in the path comes from the trailing slash of pkg_dir.
  EXPECT_EQ(err, "open " + run.pkg_dir + "/.meta/libgerekler: No such file or directory\n");
}

// --- generate_package, generate_package_info -------------------------------

TEST_F(PackageTest, PackageFileAndInfoFile) {
  // Names that only survive the command lines when quoted.
  t.name = "-odd na'me$x;";
  t.version = "1.0";
  t.release = "2";
  run.work_dir = tmp / "work dir";
  make_dirs(run.work_dir, 0755);
  // These files take the place of what the earlier stages would have left, since generate_package
  // runs alone here.
  write_text(pkg("usr/bin/tool"), "tool\n");
  write_text(pkg("nostrip"), "");
  write_text(pkg(".hidden"), "h\n");
  write_text(pkg(".meta/.ustbilgi"), "isim=x\n\t");
  write_text(pkg(".meta/libgerekler"), "libc.so.6\n");
  write_text(pkg(".icbilgi"), "list");
  // A copy from an earlier run stays when the package provides nothing now.
  write_text(run.work_dir + "/" + t.name + ".pktlibler", "old\n");

  std::string out;
  ASSERT_EQ(capture([&] { generate_package(run, t); }, &out), 0) << log();
  std::string file = t.name + "#1.0-2-x86_64.ruv.lz";
  std::string path = run.work_dir + "/" + file;
  // The package waits under its temporary name until its info file is made.
  EXPECT_FALSE(path_exists(path));
  // Gives the package its final name for the checks below. It is moved back afterwards, because
  // generate_package_info expects the temporary name and does the real rename.
  std::string part = run.work_dir + "/" + package_part_name(t);
  ASSERT_EQ(rename(part.c_str(), path.c_str()), 0) << log();
  EXPECT_FALSE(path_exists(pkg(t.name + "#1.0-2-x86_64.ruv")));
  EXPECT_FALSE(path_exists(pkg(file)));
  EXPECT_EQ(run_proc({"lzip", "-t", path}, ".").status, 0);
  // The path is passed as $0, so bash receives it as data and its quote and dollar sign are not
  // parsed.
  ProcResult list = run_proc({"bash", "-c", "lzip -dc \"$0\" | tar -t | LC_ALL=C sort", path}, ".");
  EXPECT_EQ(list.out,
            ".icbilgi\n.meta/\n.meta/.ustbilgi\n.meta/libgerekler\nnostrip\nusr/\nusr/bin/\nusr/bin/tool\n");
  EXPECT_NE(log().find("\n+ lzip -9 "), std::string::npos) << log();
  auto l = lines_of(log());
  ASSERT_GE(l.size(), 2u);
  EXPECT_TRUE(has_line_ending(l.front(), " Paket Hazırlama Başladı"));
  EXPECT_TRUE(has_line_ending(l.back(), " Paket Hazırlama Bitti"));

  ASSERT_EQ(rename(path.c_str(), part.c_str()), 0);
  // An info file left by an earlier run must be replaced in full, not appended to.
  write_text(path + ".bilgi", "an earlier run's\n");
  ASSERT_EQ(capture([&] { generate_package_info(run, t); }, &out), 0) << log();
  EXPECT_FALSE(path_exists(part));
  // grep -c exits with status 1 when it counts zero lines, so the command needs || true to succeed
  // in the expected case.
  EXPECT_EQ(sh("ls -A '" + run.work_dir + "' | grep -c '[.]part[.]' || true"), "0\n");
  std::string info = read_text(path + ".bilgi");
  std::string du = run_proc({"du", "-sb", run.pkg_dir}, ".").out;
  std::string sum = run_proc({"sha256sum", path}, ".").out.substr(0, 64);
  // The fields are name, version, release, architecture, size of the compressed file, size of the
  // tree and checksum, each separated by one blank.
  EXPECT_EQ(info, t.name + " 1.0 2 x86_64 " + std::to_string(size_of(path)) + " " + du.substr(0, du.find('\t')) +
                      " " + sum);
  EXPECT_EQ(info.find('\n'), std::string::npos);
  EXPECT_EQ(read_text(run.work_dir + "/" + t.name + ".libgerekler"), "libc.so.6\n");
  EXPECT_EQ(read_text(run.work_dir + "/" + t.name + ".pktlibler"), "old\n");
  // copy_file says it could not read the missing list.
  EXPECT_NE(out.find("pktlibler"), std::string::npos) << out;
  l = lines_of(log());
  EXPECT_TRUE(has_line_ending(l.back(), " Paket Bilgisi Üretme Bitti"));

  // The package file is gone: its checksum cannot be taken.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // Neither the temporary nor the final name exists now, so sha256sum has nothing to read.
  EXPECT_EQ(capture([&] { generate_package_info(run, t); }, &out), 1);
  EXPECT_NE(log().find("beklenmeyen çıktı: sha256sum "), std::string::npos);
}

TEST_F(PackageTest, CompressorChoice) {
  // A plzip that only fails shows which compressor ran, on any machine.
  write_text(tmp / "bin/plzip", "#!/bin/sh\nexit 7\n");
  ASSERT_EQ(chmod((tmp / "bin/plzip").c_str(), 0755), 0);
  ScopedEnv path("PATH", tmp / "bin:" + getenv("PATH"));
  write_text(pkg("f"), "data\n");
  write_text(pkg(".meta/.ustbilgi"), "isim=demo\n");
  write_text(pkg(".icbilgi"), "list");
  std::string out;
  struct Case {
    // An empty optional leaves the variable unset, which is a different case from setting it to an
    // empty string. Both must choose lzip.
    std::optional<std::string> mode;
    bool parallel;
  } cases[] = {{std::nullopt, false}, {"lzip", false}, {"", false}, {"plzip", true}};
  for (const Case& c : cases) {
    ScopedEnv mode("RUVD_COMPRESS", c.mode);
    run.switches = read_switches(program_env());
    // The commands get their environment from the run object, so it has to be refreshed to carry
    // the PATH that holds the test's plzip.
    run.environment = program_env();
    // Removes what the previous case may have left, in the tree and in the work directory, and the
    // log is emptied so that its compressor line is not found again.
    unlink(pkg("demo#1.0-2-x86_64.ruv").c_str());
    unlink((run.work_dir + "/demo#1.0-2-x86_64.ruv.lz").c_str());
    ASSERT_EQ(ftruncate(run.log_fd, 0), 0);
    std::string what = c.mode ? *c.mode : "unset";
    if (c.parallel) {
      EXPECT_EQ(capture([&] { generate_package(run, t); }, &out), 1) << what;
      // One thread at least, however little memory the machine reports.
      EXPECT_NE(log().find("\n+ plzip -9 -n "), std::string::npos) << log();
      EXPECT_EQ(log().find("-n 0 "), std::string::npos) << log();
      EXPECT_NE(log().find("Çalıştırma betik hatası:exit status 7"), std::string::npos) << log();
    } else {
      ASSERT_EQ(capture([&] { generate_package(run, t); }, &out), 0) << what << log();
      EXPECT_NE(log().find("\n+ lzip -9 demo#1.0-2-x86_64.ruv\n"), std::string::npos) << what << log();
      EXPECT_EQ(run_proc({"lzip", "-t", run.work_dir + "/" + package_part_name(t)}, ".").status, 0);
    }
  }
}

TEST(PackageCompress, Command) {
  // The name arrives already quoted and is inserted as it stands. The thread count plays no part
  // in the lzip command.
  EXPECT_EQ(compress_command("'a b.ruv'", false, 1), "lzip -9 'a b.ruv'");
  EXPECT_EQ(compress_command("'a b.ruv'", true, 4), "plzip -9 -n 4 'a b.ruv'");
  struct Case {
    long cores;
    long long mem_kib;
    long want;
  } cases[] = {
      {16, 24LL * 1024 * 1024, 16},  // cores limit
      {16, 1800LL * 1024, 3},        // memory limits: 1800 MiB / 600 MiB
      {16, 599LL * 1024, 1},         // under one share: still one thread
      {4, -1, 1},                    // unknown memory
      {0, 1LL << 30, 1},
  };
  // The result is the smaller of the core count and the number of 600 MiB shares in memory, but at
  // least 1. 24 GiB holds 40 shares, so 16 cores decide; 599 MiB holds none and is raised to 1.
  for (const auto& c : cases) EXPECT_EQ(compress_threads(c.cores, c.mem_kib), c.want) << c.cores << " " << c.mem_kib;
}

}  // namespace

// Which files are stripped, through which path, and where the lines of the
// others fall, decided from the walk alone.
TEST(StripPlan, HardLinksAndFilesLeftAlone) {
  // Fills in just the fields the cases vary, on one device number. Entries with the same inode
  // number therefore stand for one file under several paths.
  auto file = [](const char* path, ino_t ino, nlink_t links, mode_t type = S_IFREG) {
    StripEntry e{path, {}};
    e.st.st_mode = type | 0755;
    e.st.st_dev = 1;
    e.st.st_ino = ino;
    e.st.st_nlink = links;
    return e;
  };
  // Files named *.so or bin/* are ELF here; everything else stays.
  auto command = [](const std::string& path) {
    // An empty string means that the file is to be left alone. rfind with position 0 tests whether
    // the path starts with ./bin/.
    return path.find(".so") != std::string::npos || path.rfind("./bin/", 0) == 0 ? "strip " + path : std::string();
  };
  struct Case {
    const char* name;
    std::vector<StripEntry> files;
    // lines_before has one more element than commands: element i is printed ahead of command i and
    // the last one after the final command. An empty tree therefore still gives one empty string.
    std::vector<std::string> commands, lines_before;
  } cases[] = {
      {"empty tree", {}, {}, {""}},
      {"each kind in walk order",
       {file("./a.txt", 1, 1), file("./bin/x", 2, 1), file("./b.txt", 3, 1), file("./lib/y.so", 4, 1)},
       {"strip ./bin/x", "strip ./lib/y.so"},
       {"./a.txt not stripped\n", "./b.txt not stripped\n", ""}},
      {"hard links: stripped once, through the first path",
       {file("./bin/a", 5, 2), file("./bin/b", 5, 2), file("./bin/c", 6, 1)},
       {"strip ./bin/a", "strip ./bin/c"},
       {"", "", ""}},
      {"a link outside the tree: left alone at every path",
       {file("./bin/a", 7, 3), file("./bin/b", 7, 3)},
       {},
       {"./bin/a not stripped (paket ağacı dışında da sabit bağı var)\n"
        "./bin/b not stripped (paket ağacı dışında da sabit bağı var)\n"}},
      {"not regular: asked once per path, links not counted",
       {file("./bin/fifo", 8, 2, S_IFIFO), file("./bin/fifo2", 8, 2, S_IFIFO)},
       {"strip ./bin/fifo", "strip ./bin/fifo2"},
       {"", "", ""}},
  };
  for (const Case& c : cases) {
    // Hard links are judged by comparing the link count with the paths found. Two links and two
    // paths give one command through the first path and no line for the second. Three links with
    // two paths mean that one lies outside the tree, so neither path is stripped.
    StripPlan plan = plan_strips(c.files, command);
    EXPECT_EQ(plan.commands, c.commands) << c.name;
    EXPECT_EQ(plan.lines_before, c.lines_before) << c.name;
  }
}
