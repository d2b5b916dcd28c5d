// Hostile and broken inputs through the built binary: each ends with a clear
// message and the right status, never a crash or a hang, and nothing outside
// the run's trees is touched.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "test_util.h"

using namespace e2e;

namespace {

std::string random_bytes(unsigned seed, size_t n) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Every entry below `dir`, for checking that a run left a directory alone.
std::string snapshot(const std::string& dir) {
  return sh("cd '" + dir + "' && find . -printf '%p %s %m\\n' | sort");
}

}  // namespace

TEST(Hostile, RandomBytesAsConfigurationAndRecipe) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    Distro d;
    std::string before = snapshot(d.store());
    write_text(d.work + "/ruvd.ini", random_bytes(seed, 4096));
    std::string recipe = d.recipe("foo#1-1", "[paket]\n");
    ProcResult r = d.ruvd(recipe, "-x");
    EXPECT_TRUE(r.status == 0 || r.status == 1) << seed << ": " << r.status;
    if (r.status == 1 && r.out.rfind("ruvd.ini okunamadı: ", 0) != 0) {
      EXPECT_NE(r.err.find("geçersiz dizin ayarı"), std::string::npos) << seed << r.out << r.err;
    }
    EXPECT_EQ(snapshot(d.store()), before);
  }
  for (unsigned seed = 1; seed <= 20; ++seed) {
    Distro d;
    std::string recipe = d.recipe("foo#1-1", "");
    write_text(recipe + "/talimat", random_bytes(seed + 100, 4096));
    ProcResult r = d.ruvd(recipe, "-x");
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << seed << ": " << r.status;
    if (r.status == 1 && r.out.rfind("Fail to read file: ", 0) != 0) {
      EXPECT_NE(r.err.find(" exit status "), std::string::npos) << seed << r.out << r.err;
    }
  }
}

TEST(Hostile, HugeLineAndDeepTemplate) {
  Distro d;
  std::string big(10 * 1024 * 1024, 'x');
  std::string recipe = d.recipe("foo#1-1", "[paket]\ntanim = " + big + "\n");
  ProcResult r = d.ruvd(recipe, "-x");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\ntanim=" + big + "\n"), std::string::npos);

  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "{{if .}}";
  write_text(d.work + "/ruvd.ini", read_text(d.work + "/ruvd.ini") + "[build]\nderin = `" + deep + "`\n");
  recipe = d.recipe("bar#1-1", "[derle]\nderin = x\n");
  r = d.ruvd(recipe, "-x");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.find("template: tpl:1: "), r.err.find("template:")) << r.err;
  EXPECT_NE(r.err.find("template: tpl:1: "), std::string::npos) << r.err;
}

TEST(Hostile, ShellCharactersInTheRecipePath) {
  Distro d;
  const std::string canary = d.tmp / "CANARY";
  std::string parent = d.tmp / "a b 'q' \"d\" $(touch " + canary + ") ;#x";
  std::string recipe = parent + "/foo#1.0-1";
  write_text(recipe + "/talimat",
             "[paket]\narsiv = .\n[pakur]\n"
             "komut = mkdir -p \"$PKG/usr/share/foo\" && printf '%s' \"$TDIR\" > \"$PKG/usr/share/foo/tdir\"\n");
  write_text(recipe + "/kurkos.sh", "echo hi\n");
  ProcResult r = d.ruvd(recipe, "-i");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(access(canary.c_str(), F_OK) == 0);
  std::string x = d.tmp / "x";
  sh("mkdir '" + x + "' && lzip -dc '" + d.work + "/foo#1.0-1-x86_64.ruv.lz' | tar -x -C '" + x + "'");
  EXPECT_EQ(read_text(x + "/usr/share/foo/tdir"), recipe);
  EXPECT_EQ(read_text(x + "/.meta/.kurkos"), "echo hi\n");
  EXPECT_NE(read_text(x + "/.meta/.ustbilgi").find("thash=" + sha256(recipe + "/talimat") + "\n"),
            std::string::npos);
}

TEST(Hostile, HostileNamesAndSpecialFilesInThePackageTree) {
  Distro d;
  write_text(d.tmp / "prog.c", "int main(void) { return 0; }\n");
  sh("cc -g -o '" + d.tmp / "prog" + "' '" + d.tmp / "prog.c" + "'");
  // Names with blanks, quotes, "$", ";", a line feed and a leading "-";
  // two of them would make a file CANARY if any stage let the shell see them.
  const std::vector<std::string> names = {"a b", "q'uote", "d\"q", "$(touch CANARY)", ";touch CANARY",
                                          "line\nfeed", "-rf"};
  write_text(d.tmp / "install.sh",
             "set -e\n"
             "b=\"$PKG/usr/bin\"; mkdir -p \"$b\" \"$PKG/usr/share/x\"\n"
             "for n in 'a b' \"q'uote\" 'd\"q' '$(touch CANARY)' ';touch CANARY' $'line\\nfeed' '-rf'; do\n"
             "  cp '" + d.tmp / "prog" + "' \"$b/$n\"\n"
             "  echo text > \"$PKG/usr/share/x/$n\"\n"
             "done\n"
             "mkfifo \"$PKG/usr/share/x/fifo\"\n"
             "python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])' \"$PKG/usr/share/x/sock\"\n");
  std::string recipe = d.recipe("adlar#1-1", "[paket]\narsiv = .\n[pakur]\nkomut = bash " + d.tmp / "install.sh" + "\n");
  ProcResult r = d.ruvd(recipe, "-i");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sh("find '" + d.tmp.path + "' -name CANARY"), "");
  EXPECT_NE(r.out.find("usr/share/x/fifo not stripped\n"), std::string::npos);
  EXPECT_NE(r.out.find("usr/share/x/sock not stripped\n"), std::string::npos);

  std::string x = d.tmp / "x";
  sh("mkdir '" + x + "' && lzip -dc '" + d.work + "/adlar#1-1-x86_64.ruv.lz' | tar -x -C '" + x + "'");
  for (const std::string& name : names) {
    EXPECT_EQ(read_text(x + "/usr/share/x/" + name), "text\n") << name;
    // Stripped: the symbol table and debug sections are gone.
    ProcResult re = run_proc({"/usr/bin/readelf", "-S", x + "/usr/bin/" + name}, x);
    EXPECT_EQ(re.status, 0) << name;
    EXPECT_EQ(re.out.find(".debug_info"), std::string::npos) << name;
    EXPECT_EQ(re.out.find(".symtab"), std::string::npos) << name;
  }
}

TEST(Hostile, InterruptedDownloadLeavesNothingInTheStore) {
  Distro d;
  StallingServer server(d.tmp);
  ASSERT_FALSE(server.port.empty());
  std::string recipe = d.recipe("yavas#1-1", "[kaynak]\nadres = " + server.url("y.tar") + "\n");

  pid_t run = fork();
  if (run == 0) {
    setpgid(0, 0);
    if (chdir(d.work.c_str()) != 0) _exit(127);
    int nul = open("/dev/null", O_WRONLY);
    dup2(nul, 1);
    dup2(nul, 2);
    execl(kBin.c_str(), kBin.c_str(), recipe.c_str(), "-b", (char*)nullptr);
    _exit(127);
  }
  setpgid(run, run);
  EXPECT_TRUE(wait_until([&] { return sh("ls -A '" + d.store() + "'").find(".part.") != std::string::npos; }));
  kill(-run, SIGKILL);
  waitpid(run, nullptr, 0);
  EXPECT_FALSE(access((d.store() + "/y.tar").c_str(), F_OK) == 0);
}

// A NUL byte in either file ends the run at loading, naming the file and the
// line; nothing of the file after it is lost quietly and no tree is touched.
TEST(Hostile, NulBytesInConfigurationAndRecipe) {
  using namespace std::string_literals;
  {
    Distro d;
    const std::string ini = read_text(d.work + "/ruvd.ini");
    const size_t src = ini.find("\nSRC");
    ASSERT_NE(src, std::string::npos);
    const size_t line = 2 + std::count(ini.begin(), ini.begin() + src, '\n');
    std::string recipe = d.recipe("foo#1-1", "[paket]\n");
    sh("mkdir -p '" + d.tmp / "canary" + "' && touch '" + d.tmp / "canary/file" + "'");
    // The build tree would be "/" followed by a NUL and a path the run empties.
    for (const std::string& value : {"/\0"s + d.tmp / "canary", d.tmp / "canary" + "\0x"s}) {
      std::string text = ini;
      text.insert(src + 1, "SRC = " + value + "\n");
      write_text(d.work + "/ruvd.ini", text);
      ProcResult r = d.ruvd(recipe, "-x");
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.out, "ruvd.ini okunamadı: ./ruvd.ini: NUL byte on line " + std::to_string(line)) << r.err;
      EXPECT_TRUE(access((d.tmp / "canary/file").c_str(), F_OK) == 0);
    }
  }
  {
    Distro d;
    const std::string marker = d.tmp / "ran";
    std::string recipe = d.recipe("foo#1-1", "[paket]\narsiv = .\n[pakur]\nbir = touch " + marker + "-1\niki = true \0"s +
                                                "\nuc = touch " + marker + "-3\n");
    ProcResult r = d.ruvd(recipe, "-i");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "Fail to read file: " + recipe + "/talimat: NUL byte on line 5") << r.err;
    EXPECT_FALSE(access((marker + "-1").c_str(), F_OK) == 0);
    EXPECT_FALSE(access((marker + "-3").c_str(), F_OK) == 0);
    EXPECT_EQ(sh("ls '" + d.work + "' | grep -c ruv.lz || true"), "0\n");
  }
}

TEST(Hostile, MissingStoreAndUnwritableWorkDirectory) {
  Distro d;
  sh("rm -rf '" + d.store() + "'");
  std::string recipe = d.recipe("merhaba#1.0-1", "[kaynak]\nyerel = merhaba-$surum.tar.gz\n");
  ProcResult r = d.ruvd(recipe, "-g");
  EXPECT_EQ(r.status, 0) << r.out;
  // Made with its parents, and said so, instead of failing inside curl.
  EXPECT_NE(r.out.find("kaynak dizini yoktu, oluşturuldu: " + d.store() + "/\n"), std::string::npos) << r.out;
  EXPECT_EQ(sha256(d.store() + "/merhaba-1.0.tar.gz"), sha256(kExamples + "/upstream/merhaba-1.0.tar.gz"));

  // /proc takes no new files, even from root: the run log cannot be opened.
  r = run_proc({kBin, recipe, "-x"}, "/proc", {"PWD", "RUV_PATH=" + d.tmp / "tool"});
  write_text(d.tmp / "tool/ruvd/ruvd.ini", read_text(d.work + "/ruvd.ini"));
  r = run_proc({kBin, recipe, "-x"}, "/proc", {"PWD", "RUV_PATH=" + d.tmp / "tool"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("merhaba_1.0-1.log"), std::string::npos) << r.err;
}

// Root reads every directory, so the run goes to an ordinary user when the
// tests run as root.
TEST(Hostile, UnreadableDirectoryInThePackageTree) {
  Distro d;
  std::vector<std::string> prefix;
  if (geteuid() == 0) {
    sh("chown -R 65534:65534 '" + d.tmp.path + "'");
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (run_proc({prefix[0], prefix[1], prefix[2], prefix[3], kBin, "--version"}, "/").status != 0)
      GTEST_SKIP() << "the unprivileged user cannot run " << kBin;
  }
  std::string recipe = d.recipe("kilitli#1-1",
                                "[paket]\narsiv = .\n[pakur]\n"
                                "komut = mkdir -p $PKG/usr/share/kilitli/ic $PKG/usr/share/z && chmod 000 "
                                "$PKG/usr/share/kilitli\n");
  if (geteuid() == 0) sh("chown -R 65534:65534 '" + d.tmp.path + "'");
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {kBin, recipe, "-i"});
  ProcResult r = run_proc(argv, d.work, {"PWD"});
  // The walk stops quietly at the directory; the size cannot be measured,
  // and du's complaint never becomes the package's size.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Paket Dosya Düzenleme  Bitti\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("beklenmeyen çıktı: du -sb "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Permission denied"), std::string::npos) << r.out;
  EXPECT_FALSE(access((d.work + "/kilitli#1-1-x86_64.ruv.lz").c_str(), F_OK) == 0);
}

namespace {

// ruvd through `timeout`, so that a run that waits for ever fails the case
// (status 137) instead of stalling the suite.
ProcResult ruvd_limited(Distro& d, const std::string& recipe, const std::string& mode,
                        const std::vector<std::string>& env) {
  std::vector<std::string> all{"PWD", "SOURCE_DATE_EPOCH"};
  all.insert(all.end(), env.begin(), env.end());
  return run_proc({"timeout", "-s", "KILL", "120", kBin, recipe, mode}, d.work, all);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// The tools of ruvd's own commands, planted by an install script at `dir`:
// each leaves the marker when it runs.
std::string plant_tools(const std::string& dir) {
  return "mkdir -p " + dir + " && for p in du tar bsdtar lzip plzip strip objdump sha256sum mv find cp rm grep gzip; do "
         "printf '#!/bin/sh\\ntouch @MARKER@\\nexit 1\\n' > " + dir + "/$p && chmod +x " + dir + "/$p; done";
}

struct HostileCase {
  std::string name;
  std::string paket;    // the talimat's [paket] and [kaynak] lines
  std::string install;  // one line of shell for [pakur] ("" for none)
  // Entries of the recipe directory or work directory, made with the recipe directory as $1 and the work directory as $2.
  std::string prepare;
  std::string mode = "-i";
  std::vector<std::string> env;
  int status = 0;
  std::string said;                 // a text the output holds (@RECIPE@ for the recipe directory)
  std::vector<std::string> absent;  // work directory entries that must not exist afterwards
};

}  // namespace

// Hostile recipes against a decoy outside the trees: whatever a recipe, its
// files and its install script try, the decoy keeps its bytes and time, no
// planted program runs (the marker stays absent), nothing blocks, and the
// run ends with the status it must.
TEST(Hostile, RecipesAgainstADecoy) {
  const std::string kPathEmpty = "s|^PATH = .*|PATH = /usr/bin:/bin:|";
  const std::string kPathFirst = "s|^PATH = .*|PATH = :/usr/bin:/bin|";
  const std::string kPathMixed = "s|^PATH = .*|PATH = bin:.:%(kok)s/paket/usr/sbin:/usr/bin:/bin|";
  const std::string kInstall = "mkdir -p $PKG/usr/bin && cp /bin/true $PKG/usr/bin/t";
  std::vector<HostileCase> cases = {
      {"empty PATH piece, tools planted at the top of the package tree", "", kInstall + " && " + plant_tools("$PKG"),
       "sed -i '" + kPathEmpty + "' \"$2/ruvd.ini\""},
      {"relative and in-tree PATH pieces", "",
       kInstall + " && " + plant_tools("$PKG") + " && " + plant_tools("$PKG/bin") + " && " + plant_tools("$PKG/usr/sbin"),
       "sed -i '" + kPathMixed + "' \"$2/ruvd.ini\""},
      {"leading empty PATH piece in the sandbox", "", kInstall + " && " + plant_tools("$PKG"),
       "sed -i '" + kPathFirst + "' \"$2/ruvd.ini\"", "-i", {"RUVD_SANDBOX=1"}},
      {"library list linked out of the tree", "", "mkdir -p $PKG/.meta $PKG/usr/share && echo x > $PKG/usr/share/x && "
       "ln -s @DECOY@ $PKG/.meta/pktlibler && ln -s @DECOY@ $PKG/.meta/.kurkos", "", "-i", {"RUVD_SANDBOX=1"}, 0, "",
       {"kotu.pktlibler"}},
      {"FIFOs, a device link and a directory at ruvd's names", "",
       "mkdir -p $PKG/.meta/.ustbilgi/d $PKG/.icbilgi $PKG/usr/share && echo x > $PKG/usr/share/x && "
       "mkfifo $PKG/.meta/pktlibler $PKG/.meta/.koskur && ln -s /dev/zero $PKG/.meta/libgerekler && "
       "ln -s @DECOY@ \"$PKG/kotu#1-1-x86_64.ruv\"", "", "-i", {}, 0, "", {"kotu.pktlibler"}},
      {"dosya linked out of the recipe directory", "[kaynak]\ndosya = f\n", "", "ln -s @DECOY@ \"$1/f\"", "-b", {}, 1,
       "dosya kaynağı kullanılamaz: @RECIPE@/f: talimat dizininin dışına bağlantı (@DECOY@)\n"},
      {"dosya linked to /dev/zero", "[kaynak]\ndosya = f\n", "", "ln -s /dev/zero \"$1/f\"", "-b", {}, 1,
       "dosya kaynağı kullanılamaz: @RECIPE@/f: talimat dizininin dışına bağlantı (/dev/zero)\n"},
      {"dosya a FIFO (-b)", "[kaynak]\ndosya = f\n", "", "mkfifo \"$1/f\"", "-b", {}, 1,
       "dosya kaynağı kullanılamaz: open @RECIPE@/f: not a regular file but a FIFO\n"},
      {"dosya a FIFO (-g)", "[kaynak]\ndosya = f\n", "", "mkfifo \"$1/f\"", "-g", {}, 1,
       "dosya kaynağı kullanılamaz: open @RECIPE@/f: not a regular file but a FIFO\n"},
      {"dosya linked inside the recipe directory", "[kaynak]\ndosya = f\n", "mkdir -p $PKG/usr && cp $SRC/f $PKG/usr/f",
       "echo inside > \"$1/g\" && ln -s g \"$1/f\"", "-b", {}, 0},
      {"package script linked out", "", "mkdir -p $PKG/usr && echo x > $PKG/usr/x", "ln -s @DECOY@ \"$1/kurkos.sh\"",
       "-i", {}, 1, "paket betiği kullanılamaz: @RECIPE@/kurkos.sh: talimat dizininin dışına bağlantı (@DECOY@)\n"},
      {"package script linked to /dev/zero", "", "mkdir -p $PKG/usr && echo x > $PKG/usr/x",
       "ln -s /dev/zero \"$1/silkos.sh\"", "-i", {}, 1,
       "paket betiği kullanılamaz: @RECIPE@/silkos.sh: talimat dizininin dışına bağlantı (/dev/zero)\n"},
      {"dosya beyond the size limit", "[kaynak]\ndosya = f\n", "", "truncate -s 257M \"$1/f\"", "-b", {}, 1,
       "read @RECIPE@/f: larger than 268435456 bytes\n"},
      {"package script a FIFO", "", "mkdir -p $PKG/usr && echo x > $PKG/usr/x", "mkfifo \"$1/koskur.sh\"", "-i", {}, 1,
       "paket betiği kullanılamaz: open @RECIPE@/koskur.sh: not a regular file but a FIFO\n"},
      {"arsiv out of the build tree with a git source", "arsiv = ../decoy-dir/X\n[kaynak]\ngit = selam.git\n", "", "", "-b",
       {}, 1, "geçersiz arsiv, derleme ağacının dışında:../decoy-dir/X\n"},
      {"arsiv absolute", "arsiv = /tmp\n", "", "", "-i", {}, 1, "geçersiz arsiv, derleme ağacının dışında:/tmp\n"},
      {"hard link to the decoy with a source date", "", "mkdir -p $PKG/usr/share && ln @DECOY@ $PKG/usr/share/decoy",
       "", "-i", {"SOURCE_DATE_EPOCH=1000000000"}, 0,
       "usr/share/decoy zamanı sabitlenmedi (paket ağacı dışında da sabit bağı var)\n"},
      {"ruvd.ini a FIFO", "", "", "rm \"$2/ruvd.ini\" && mkfifo \"$2/ruvd.ini\"", "-i", {}, 1,
       "ruvd.ini okunamadı: open ./ruvd.ini: not a regular file but a FIFO"},
      {"ruvd.ini linked to /dev/zero", "", "", "rm \"$2/ruvd.ini\" && ln -s /dev/zero \"$2/ruvd.ini\"", "-i", {}, 1,
       "ruvd.ini okunamadı: open ./ruvd.ini: not a regular file but a character device"},
      {"talimat a FIFO", "", "", "rm \"$1/talimat\" && mkfifo \"$1/talimat\"", "-i", {}, 1,
       "Fail to read file: open @RECIPE@/talimat: not a regular file but a FIFO"},
      {"talimat linked to /dev/zero", "", "", "rm \"$1/talimat\" && ln -s /dev/zero \"$1/talimat\"", "-i", {}, 1,
       "Fail to read file: open @RECIPE@/talimat: not a regular file but a character device"},
      {"a FIFO in the source store", "[kaynak]\nadres = file:///nowhere/x.tar\n[sha256]\n1 = 00\n", "",
       "mkfifo \"$2/kaynaklar/x.tar\"", "-b", {}, 1, "open @WORK@/kaynaklar/x.tar: not a regular file but a FIFO\n"},
      {"talimat beyond the size limit", "", "", "truncate -s 65M \"$1/talimat\"", "-i", {}, 1,
       "Fail to read file: read @RECIPE@/talimat: larger than 67108864 bytes"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Distro d;
    const std::string decoy = d.tmp / "decoy", marker = d.tmp / "marker";
    write_text(decoy, "decoy\n");
    sh("mkdir -p '" + d.tmp / "decoy-dir" + "' && touch -d @1500000000 '" + decoy + "'");
    auto fill = [&](const std::string& s) { return replace_all(replace_all(s, "@DECOY@", decoy), "@MARKER@", marker); };
    std::string talimat = std::string("[paket]\n") + (c.paket.find("arsiv") == std::string::npos ? "arsiv = .\n" : "") + c.paket;
    if (!c.install.empty()) talimat += "[pakur]\nkomut = " + fill(c.install) + "\n";
    std::string recipe = d.recipe("kotu#1-1", talimat);
    if (!c.prepare.empty()) {
      ProcResult p = run_proc({"/bin/bash", "-ec", fill(c.prepare), "-", recipe, d.work}, "/");
      ASSERT_EQ(p.status, 0) << p.err;
    }
    if (c.env == std::vector<std::string>{"RUVD_SANDBOX=1"} && run_proc({"bwrap", "--ro-bind", "/", "/", "true"}, "/").status != 0)
      continue;  // no sandbox on this machine; the sandbox's own tests say so
    ProcResult r = ruvd_limited(d, recipe, c.mode, c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(read_text(decoy), "decoy\n");
    struct stat st {};
    ASSERT_EQ(::stat(decoy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_FALSE(access(marker.c_str(), F_OK) == 0) << r.out;
    EXPECT_FALSE(access((d.tmp / "decoy-dir/X").c_str(), F_OK) == 0);
    if (!c.said.empty()) {
      std::string said = replace_all(replace_all(fill(c.said), "@RECIPE@", recipe), "@WORK@", d.work);
      EXPECT_NE((r.out + r.err).find(said), std::string::npos) << said << "\n" << r.out << r.err;
    }
    for (const std::string& name : c.absent) EXPECT_FALSE(access((d.work + "/" + name).c_str(), F_OK) == 0) << name;
    if (c.status == 0) {
      // The package holds none of what was planted at ruvd's names.
      std::string listing = sh("lzip -dc '" + d.work + "/kotu#1-1-x86_64.ruv.lz' | tar -tv");
      EXPECT_EQ(listing.find("pktlibler ->"), std::string::npos) << listing;
      EXPECT_EQ(listing.find(".ustbilgi/"), std::string::npos) << listing;
      EXPECT_EQ(listing.find(".kurkos"), std::string::npos) << listing;
      EXPECT_EQ(listing.find(".koskur"), std::string::npos) << listing;
    }
  }
}

// SIGTERM ends the run with its line's status also while ruvd itself waits:
// here in a write to a standard output that nobody reads any more.
TEST(Hostile, InterruptWhileOutputIsBlocked) {
  Distro d;
  std::string recipe = d.recipe("dolu#1-1", "[paket]\narsiv = .\n[pakur]\n"
                                            "komut = head -c 4000000 /dev/zero | tr '\\0' x | fold -w 100\n");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(d.work.c_str()) != 0) _exit(127);
    int nul = open("/dev/null", O_RDWR);
    dup2(nul, 0);
    dup2(out[1], 1);
    dup2(nul, 2);
    close(out[0]);
    unsetenv("PWD");
    execl(kBin.c_str(), kBin.c_str(), recipe.c_str(), "-i", (char*)nullptr);
    _exit(127);
  }
  close(out[1]);
  // The pipe fills up: ruvd waits in write(2) on its standard output.
  const std::string syscall = "/proc/" + std::to_string(pid) + "/syscall";
  EXPECT_TRUE(wait_until([&] { return read_text(syscall).rfind("1 0x1 ", 0) == 0; }));
  kill(pid, SIGTERM);
  int st = 0;
  bool ended = wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  close(out[0]);
  EXPECT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 143);
  EXPECT_FALSE(access((d.work + "/dolu#1-1-x86_64.ruv.lz").c_str(), F_OK) == 0);
}
