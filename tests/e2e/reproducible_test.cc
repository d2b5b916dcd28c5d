// SOURCE_DATE_EPOCH: the same recipe gives the same package bytes in another
// work directory, at another time, in another time zone and whatever order
// the install script made its files in; without it nothing changes.
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "fs.h"
#include "test_util.h"

using namespace e2e;

namespace {

const std::string kEpoch = "1600000000";  // 2020-09-13 12:26:40 UTC

// Files made in the order $SIRA gives, an executable, a library with a link,
// one file dated long before the epoch, and two top-level names the packing
// commands must take as plain names or leave out.
const std::string kTalimat =
    "[paket]\ntanim = aynı\narsiv = .\n[sha256]\n[pakur]\n"
    "komut = mkdir -p $PKG/usr/share/t $PKG/usr/bin $PKG/usr/lib"
    " && for f in $SIRA; do echo $f > $PKG/usr/share/t/$f; done"
    " && cp /bin/true $PKG/usr/bin/dogru && cp /bin/true $PKG/usr/lib/libd.so.1"
    " && ln -s libd.so.1 $PKG/usr/lib/libd.so"
    " && echo eski > $PKG/usr/share/t/eski && touch -d @1500000000 $PKG/usr/share/t/eski"
    " && touch -- $PKG/--exclude=usr $PKG/.gizli\n";

const char kPackage[] = "ayni#1-1-x86_64.ruv.lz";

std::string listing(const Distro& d) {
  return sh("lzip -dc '" + d.work + "/" + kPackage + "' | tar --utc --full-time -tv");
}

}  // namespace

TEST(Reproducible, SameTreeGivesSameBytes) {
  Distro a, b;
  ProcResult ra = a.ruvd(a.recipe("ayni#1-1", kTalimat), "-i",
                         {"SOURCE_DATE_EPOCH=" + kEpoch, "TZ=UTC", "LANG=C.UTF-8", "SIRA=a B c _ z"});
  ASSERT_EQ(ra.status, 0) << ra.out << ra.err;
  sleep(1);
  ProcResult rb = b.ruvd(b.recipe("ayni#1-1", kTalimat), "-i",
                         {"SOURCE_DATE_EPOCH=" + kEpoch, "TZ=Asia/Tokyo", "LANG", "SIRA=z _ c B a"});
  ASSERT_EQ(rb.status, 0) << rb.out << rb.err;

  for (std::string f : {std::string(kPackage), std::string(kPackage) + ".bilgi", std::string("ayni.libgerekler"),
                        std::string("ayni.pktlibler")}) {
    EXPECT_NE(read_text(a.work + "/" + f), "") << f;
    EXPECT_EQ(read_text(a.work + "/" + f), read_text(b.work + "/" + f)) << f;
  }

  // Members in byte order of their names, directories before their contents,
  // the top level as the shell's C locale sorts it; hidden names left out.
  EXPECT_EQ(sh("lzip -dc '" + a.work + "/" + kPackage + "' | tar -t"),
            "--exclude=usr\nusr/\nusr/bin/\nusr/bin/dogru\nusr/lib/\nusr/lib/libd.so\nusr/lib/libd.so.1\n"
            "usr/share/\nusr/share/t/\nusr/share/t/B\nusr/share/t/_\nusr/share/t/a\nusr/share/t/c\n"
            "usr/share/t/eski\nusr/share/t/z\n.meta/\n.meta/.ustbilgi\n.meta/libgerekler\n.meta/pktlibler\n"
            ".icbilgi\n");
  // Owners 0 without names; a later time becomes the epoch, an earlier one stays.
  std::string l = listing(a);
  EXPECT_NE(l.find("-rw-r--r-- 0/0               2 2020-09-13 12:26:40 usr/share/t/a\n"), std::string::npos) << l;
  EXPECT_NE(l.find("lrwxrwxrwx 0/0               0 2020-09-13 12:26:40 usr/lib/libd.so -> libd.so.1\n"),
            std::string::npos) << l;
  EXPECT_NE(l.find(" 2017-07-14 02:40:00 usr/share/t/eski\n"), std::string::npos) << l;
  EXPECT_NE(l.find(" 2020-09-13 12:26:40 .icbilgi\n"), std::string::npos) << l;
  // The content list agrees with the archive.
  std::string mtree = sh("zcat '" + a.work + "/paket/.icbilgi'");
  EXPECT_NE(mtree.find("./usr/share/t/a time=1600000000.0 "), std::string::npos) << mtree;
  EXPECT_NE(mtree.find("./usr/share/t/eski time=1500000000.0 "), std::string::npos) << mtree;
  EXPECT_NE(mtree.find("./usr/lib/libd.so time=1600000000.0 "), std::string::npos) << mtree;

  // Without the variable the same recipe packs as it always did: the
  // commands of before, and bytes that change from run to run.
  ProcResult rc = b.ruvd(b.recipe("ayni#1-1", kTalimat), "-i", {"SIRA=z _ c B a"});
  ASSERT_EQ(rc.status, 0) << rc.out << rc.err;
  EXPECT_TRUE(has_line(rc.out, "+ tar --preserve-permissions --no-unquote -cf ayni#1-1-x86_64.ruv -- --exclude=usr usr .meta .icbilgi"))
      << rc.out;
  EXPECT_TRUE(has_line(rc.out,
                       "+ bsdtar --preserve-permissions --format=mtree "
                       "'--options=!all,use-set,type,uid,gid,mode,time,size,sha256,link' -czf - ./--exclude=usr ./usr .meta"))
      << rc.out;
  EXPECT_NE(read_text(a.work + "/" + kPackage), read_text(b.work + "/" + kPackage));
}

TEST(Reproducible, RefusedValuesStopBeforeTheTreesAreTouched) {
  Distro d;
  std::string r = d.recipe("ayni#1-1", kTalimat);
  write_text(d.work + "/paket/onceki", "x");
  // (An empty value is unset, as the convention has it.)
  for (const char* v : {"12abc", "-5", "1.5", "99999999999999999999"}) {
    ProcResult p = d.ruvd(r, "-i", {std::string("SOURCE_DATE_EPOCH=") + v});
    EXPECT_EQ(p.status, 1) << v;
    std::vector<std::string> lines = lines_of(p.err);
    ASSERT_FALSE(lines.empty()) << v;
    std::string want = std::string(v).size() > 10 ? "SOURCE_DATE_EPOCH çok büyük: " : "SOURCE_DATE_EPOCH bir sayı değil: ";
    EXPECT_TRUE(std::regex_search(lines.back(), kStampLine)) << lines.back();
    EXPECT_EQ(lines.back().substr(20), want + v) << v;
    EXPECT_EQ(read_text(d.work + "/paket/onceki"), "x") << v;
  }
}

TEST(Reproducible, AllHiddenTopLevelStillStops) {
  Distro d;
  std::string r = d.recipe("gizli#1-1", "[paket]\narsiv = .\n[sha256]\n[pakur]\nkomut = touch $PKG/.yalniz\n");
  ProcResult p = d.ruvd(r, "-i", {"SOURCE_DATE_EPOCH=" + kEpoch});
  EXPECT_EQ(p.status, 1) << p.out;
  EXPECT_FALSE(path_exists(d.work + "/gizli#1-1-x86_64.ruv.lz"));
}

// Only times are clamped: a setgid tty program keeps its group, and other
// owners stay too, in the archive and in the content list.
TEST(Reproducible, OwnersStayAsTheTreeHasThem) {
  Distro d;
  std::string r = d.recipe("sahip#1-1",
                           "[paket]\narsiv = .\n[sha256]\n[pakur]\n"
                           "komut = mkdir -p $PKG/usr/bin && cp /bin/true $PKG/usr/bin/wall"
                           " && chgrp tty $PKG/usr/bin/wall && chmod 2755 $PKG/usr/bin/wall"
                           " && echo x > $PKG/usr/bin/diger && chown 1234:4321 $PKG/usr/bin/diger\n");
  ProcResult p = d.ruvd(r, "-i", {"SOURCE_DATE_EPOCH=" + kEpoch});
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  const std::string tty_gid = fields(sh("getent group tty | cut -d: -f3"))[0];
  std::string l = sh("lzip -dc '" + d.work + "/sahip#1-1-x86_64.ruv.lz' | tar --numeric-owner -tv");
  EXPECT_NE(l.find("-rwxr-sr-x 0/" + tty_gid + " "), std::string::npos) << l;
  EXPECT_NE(l.find(" usr/bin/wall\n"), std::string::npos) << l;
  EXPECT_NE(l.find("-rw-r--r-- 1234/4321 "), std::string::npos) << l;
  // The content list read back entry by entry: uid, gid and mode of each.
  std::string m = sh("bsdtar --numeric-owner -tvf '" + d.work + "/paket/.icbilgi'");
  EXPECT_NE(m.find("-rwxr-sr-x  0 0      " + tty_gid), std::string::npos) << m;
  EXPECT_NE(m.find("1234   4321"), std::string::npos) << m;
}
