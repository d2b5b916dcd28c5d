// Many recipes under make -j: one shared configuration with relative trees
// gives every work directory trees of its own, and the recipes' own make
// shares the outer make's job slots.
#include <thread>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "fs.h"
#include "test_util.h"

using namespace e2e;

namespace {

// A distribution whose configuration names its trees relative to the work
// directory; it lies in the tool tree ($RUV_PATH/ruvd/ruvd.ini) and is
// shared by every work directory.
struct SharedConfig {
  TempDir tmp;
  std::string tool = tmp / "arac";
  std::string store = tmp / "depo";
  SharedConfig() {
    write_text(tool + "/ruvd/ruvd.ini",
               "[export]\nSRC = derleme\nPKG = ./paket\nSOURCES_DIR = " + store +
                   "\n[build]\nkomut = `{{.}}`\n[install]\nkomut = `{{.}}`\n");
    make_dirs(store, 0755);
  }
  std::string work(const std::string& name) const {
    std::string w = tmp / name;
    make_dirs(w, 0755);
    return w;
  }
  ProcResult ruvd(const std::string& work, const std::string& recipe, const std::string& mode,
                  std::vector<std::string> env = {}) const {
    env.push_back("RUV_PATH=" + tool);
    env.push_back("PWD");
    env.push_back("SOURCE_DATE_EPOCH");
    env.push_back("MAKEFLAGS");
    return run_proc({kBin, recipe, mode}, work, env);
  }
};

}  // namespace

TEST(Parallel, RelativeTreesFromOneSharedConfiguration) {
  SharedConfig c;
  // The build waits until the other run has started its own, so the two
  // really overlap; sharing a tree would have one refused at its lock.
  write_text(c.tmp / "yol#1-1/talimat",
             "[paket]\narsiv = .\n[derle]\nkomut = touch " + c.tmp.path +
                 "/basladi.$(basename $(dirname $PKG)); for i in $(seq 200); do [ $(ls " + c.tmp.path +
                 " | grep -c ^basladi) = 2 ] && break; sleep 0.05; done\n"
                 "[pakur]\nkomut = mkdir -p $PKG/usr/share && echo \"$SRC $PKG $SRC_DIR\" > $PKG/usr/share/yollar\n");
  const std::string a = c.work("is-a"), b = c.work("is-b");
  ProcResult ra, rb;
  std::thread ta([&] { ra = c.ruvd(a, c.tmp / "yol#1-1", "-b"); });
  std::thread tb([&] { rb = c.ruvd(b, c.tmp / "yol#1-1", "-b"); });
  ta.join();
  tb.join();
  for (const auto& [w, r] : {std::pair<std::string, const ProcResult&>{a, ra}, {b, rb}}) {
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(path_exists(w + "/yol#1-1-x86_64.ruv.lz")) << w;
    // The commands see the absolute trees, and the tree checks used them.
    EXPECT_EQ(read_text(w + "/paket/usr/share/yollar"), w + "/derleme " + w + "/paket " + w + "/derleme/.\n");
    EXPECT_TRUE(path_exists(w + "/derleme.lock") && path_exists(w + "/paket.lock")) << w;
    EXPECT_NE(r.out.find("arsiv=" + w + "/derleme/."), std::string::npos) << r.out;
  }
  // A work directory whose path the shell would read (a blank, a "$"): the
  // commands still see it byte for byte.
  const std::string odd = c.work("is $HOME ve `x`");
  write_text(c.tmp / "tek#1-1/talimat", "[paket]\narsiv = .\n[pakur]\nkomut = mkdir -p \"$PKG/usr/share\" && "
                                        "echo \"$SRC $PKG $SRC_DIR\" > \"$PKG/usr/share/yollar\"\n");
  ProcResult r = c.ruvd(odd, c.tmp / "tek#1-1", "-i");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_text(odd + "/paket/usr/share/yollar"), odd + "/derleme " + odd + "/paket " + odd + "/derleme/.\n");
}

TEST(Parallel, RecipeMakeSharesTheOuterJobserver) {
  SharedConfig c;
  // Two targets that each wait (BEKLE times 50 ms at most) for the other to start: they finish only
  // when the inner make can run both at once, i.e. with job slots from the
  // outer make's jobserver (the inner make is given no -j of its own).
  write_text(c.tmp / "ic.mk",
             "all: a b\n"
             "a b:\n"
             "\t@touch $@.basladi; for i in $$(seq $(BEKLE)); do [ -e a.basladi ] && [ -e b.basladi ] && exit 0; sleep 0.05; done; "
             "echo $@ yalniz kaldi; exit 1\n");
  write_text(c.tmp / "ic#1-1/talimat",
             "[paket]\narsiv = .\n[pakur]\nkomut = mkdir -p $PKG/x && echo \"$MAKEFLAGS\" > $PKG/x/makeflags\n"
             "komut = cd $PKG/x && make -f " + c.tmp.path + "/ic.mk 2>&1 | tee $PKG/x/make.out\n");
  const std::string w = c.work("is");
  for (bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "rule marked with +" : "rule not marked");
    // The outer rule either hands its jobserver on ("+") or does not, and
    // then its MAKEFLAGS still names descriptors that are closed.
    write_text(c.tmp / "dis.mk", std::string("all:\n\t") + (marked ? "+" : "") + "cd " + w + " && RUV_PATH=" + c.tool +
                                     " " + kBin + " " + c.tmp.path + "/ic#1-1 -i\n");
    ProcResult r = run_proc({"make", "-s", "-j4", "-f", c.tmp / "dis.mk"}, c.tmp.path,
                            {"MAKEFLAGS", "MFLAGS", "SOURCE_DATE_EPOCH", "RUVD_STRICT=1", marked ? "BEKLE=200" : "BEKLE=10"});
    std::string flags = read_text(w + "/paket/x/makeflags"), out = read_text(w + "/paket/x/make.out");
    EXPECT_EQ(out.find("jobserver unavailable"), std::string::npos) << out;
    if (marked) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(flags.find("--jobserver-auth="), std::string::npos) << flags;
      EXPECT_EQ(out, "");
    } else {
      // Without slots the inner make runs one target at a time, which this
      // makefile cannot finish; what matters is that it was not misled.
      EXPECT_EQ(flags.find("jobserver"), std::string::npos) << flags;
      EXPECT_EQ(flags.find("-j"), std::string::npos) << flags;
      EXPECT_NE(out.find("yalniz kaldi"), std::string::npos) << out;
    }
    sh("rm -f " + w + "/paket/x/*.basladi");
  }
}
