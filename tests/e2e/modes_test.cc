// The maintainer's loop on the bundled example: -a fetches and unpacks only,
// -d goes on in the build tree it left, -p packs the package tree again.
#include <string.h>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "fs.h"
#include "test_util.h"

using namespace e2e;

namespace {

const std::string kMerhaba = kExamples + "/merhaba#1.0-1";
const std::string kPackage = "merhaba#1.0-1-x86_64.ruv.lz";

std::string msg(const std::string& line) { return line.size() > 20 ? line.substr(20) : line; }

bool has_message(const std::string& out, const std::string& text) {
  for (const std::string& l : lines_of(out))
    if (msg(l) == text) return true;
  return false;
}

std::string package_list(const Distro& d) {
  return run_proc({"/bin/bash", "-c", "lzip -dc '" + d.work + "/" + kPackage + "' | tar -t | sort"}, d.work).out;
}

}  // namespace

TEST(Modes, UnpackThenBuildThenPackAgain) {
  Distro d;
  const std::string archive = d.work + "/derleme/merhaba-1.0";

  // -a: fetched, verified and unpacked; nothing built, nothing packed.
  ProcResult r = d.ruvd(kMerhaba, "-a");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(path_exists(archive + "/configure"));
  EXPECT_NE(r.out.find("+\n"), std::string::npos);  // the checksum matched
  EXPECT_FALSE(has_message(r.out, "Derleme Başladı"));
  EXPECT_FALSE(has_message(r.out, "Paket Kurma Başladı"));
  EXPECT_FALSE(path_exists(d.work + "/" + kPackage));
  std::vector<std::string> l = lines_of(r.out);
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(msg(l[l.size() - 3]), "Derleme ağacı hazır: " + archive);
  EXPECT_EQ(msg(l[l.size() - 2]).rfind("Süreler: hazırlık ", 0), 0u) << l[l.size() - 2];
  EXPECT_EQ(msg(l.back()), "Günlük: " + d.work + "/merhaba_1.0-1.log");
  EXPECT_NE(read_text(d.work + "/merhaba_1.0-1.log").find("Derleme ağacı hazır"), std::string::npos);

  // A patch to the unpacked source, and a leftover in the package tree.
  sh("sed -i 's/Merhaba/Selamlar/' merhaba.c && touch yama-izi", archive);
  write_text(d.work + "/paket/eski", "x");

  // -d: the build tree as it is (no fetch, no unpack), the scripts, a package.
  r = d.ruvd(kMerhaba, "-d");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(path_exists(archive + "/yama-izi"));
  EXPECT_EQ(r.out.find("tar "), r.out.find("tar -"));  // no unpacking command before packing
  EXPECT_EQ(r.out.find("dosya zaten var"), std::string::npos);
  EXPECT_TRUE(has_message(r.out, "Derleme Başladı"));
  EXPECT_TRUE(has_message(r.out, "Paket Kurma Başladı"));
  EXPECT_FALSE(path_exists(d.work + "/paket/eski"));  // the package tree was emptied
  EXPECT_EQ(sh("grep -c Selamlar usr/lib/libmerhaba.so.1.0.0 || true", d.work + "/paket"), "1\n");
  EXPECT_TRUE(has_message(r.out, "Paket: " + d.work + "/" + kPackage));
  std::string before = package_list(d);

  // A packaging fix by hand in the package tree, then -p: no script runs,
  // neither tree is emptied, the package holds the fix.
  write_text(d.work + "/paket/usr/share/merhaba/not", "elle eklendi\n");
  r = d.ruvd(kMerhaba, "-p");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(has_message(r.out, "Derleme Başladı"));
  EXPECT_FALSE(has_message(r.out, "Paket Kurma Başladı"));
  EXPECT_TRUE(has_message(r.out, "Paket Dosya Düzenleme Başladı"));
  EXPECT_TRUE(path_exists(archive + "/yama-izi"));
  std::string after = package_list(d);
  for (const char* added : {"usr/share/merhaba/\n", "usr/share/merhaba/not\n"}) {
    size_t at = after.find(added);
    ASSERT_NE(at, std::string::npos) << after;
    after.erase(at, strlen(added));
  }
  EXPECT_EQ(after, before);
}

// Packing the tree a -b run left gives that run's package, byte for byte.
TEST(Modes, PackAgainGivesTheSameBytes) {
  Distro d;
  const std::vector<std::string> epoch{"SOURCE_DATE_EPOCH=1700000000"};
  ProcResult r = d.ruvd(kMerhaba, "-b", epoch);
  ASSERT_EQ(r.status, 0) << r.out;
  std::string package = sha256(d.work + "/" + kPackage), info = read_text(d.work + "/" + kPackage + ".bilgi");
  std::string libs = read_text(d.work + "/merhaba.libgerekler");
  r = d.ruvd(kMerhaba, "-p", epoch);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(sha256(d.work + "/" + kPackage), package);
  EXPECT_EQ(read_text(d.work + "/" + kPackage + ".bilgi"), info);
  EXPECT_EQ(read_text(d.work + "/merhaba.libgerekler"), libs);
}

TEST(Modes, MissingTreesAreNamed) {
  struct {
    const char* mode;
    const char* prepare;  // in the work directory, before the run
    std::string line;
  } cases[] = {
      {"-d", "", "-d kipi var olan derleme ağacını kullanır, ama derleme ağacı yok ya da boş:@/derleme (önce -a ya da -b)"},
      {"-d", "mkdir -p derleme paket && echo x > paket/eski",
       "-d kipi var olan derleme ağacını kullanır, ama derleme ağacı yok ya da boş:@/derleme (önce -a ya da -b)"},
      {"-d", "mkdir -p yer/a && ln -s yer derleme",
       "-d kipi var olan derleme ağacını kullanır, ama derleme ağacı yok ya da boş:@/derleme (önce -a ya da -b)"},
      {"-p", "mkdir -p derleme/x",
       "-p kipi var olan paket ağacını kullanır, ama paket ağacı yok ya da boş:@/paket (önce -b, -d ya da -i)"},
      {"-p", "mkdir -p derleme/x paket",
       "-p kipi var olan paket ağacını kullanır, ama paket ağacı yok ya da boş:@/paket (önce -b, -d ya da -i)"},
  };
  for (const auto& c : cases) {
    Distro d;
    sh(c.prepare, d.work);
    std::string listing = sh("find derleme paket 2>/dev/null | sort; true", d.work);
    ProcResult r = d.ruvd(kMerhaba, c.mode);
    EXPECT_EQ(r.status, 1) << c.mode << " " << c.prepare;
    std::vector<std::string> l = lines_of(r.err);
    ASSERT_FALSE(l.empty()) << r.out;
    std::string want = c.line;
    want.replace(want.find('@'), 1, d.work);
    EXPECT_EQ(msg(l.back()), want);
    EXPECT_EQ(sh("find derleme paket 2>/dev/null | sort; true", d.work), listing) << "a tree was touched";
  }
}
