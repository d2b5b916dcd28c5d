// What the package file holds: every name of the tree byte for byte, the
// content list describing the same entries, and a warning for each entry
// the package leaves out.
#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "fs.h"
#include "test_util.h"

using namespace e2e;

namespace {

// "usr/", "./usr" and "usr" are the same entry.
std::string entry_name(std::string n) {
  if (n.rfind("./", 0) == 0) n = n.substr(2);
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

long long octal(const std::string& block, size_t off, size_t len) {
  long long v = 0;
  for (size_t i = off; i < off + len && block[i] >= '0' && block[i] <= '7'; ++i) v = v * 8 + (block[i] - '0');
  return v;
}

std::string cstr(const std::string& block, size_t off, size_t len) {
  std::string s = block.substr(off, len);
  return s.substr(0, s.find('\0'));
}

// The member names of a tar archive, read from its headers: ustar names
// with their prefix, GNU long names and pax paths, each byte as it stands.
std::set<std::string> tar_names(const std::string& tar) {
  std::set<std::string> names;
  std::string long_name;
  for (size_t pos = 0; pos + 512 <= tar.size();) {
    std::string h = tar.substr(pos, 512);
    if (h == std::string(512, '\0')) break;
    long long size = octal(h, 124, 12);
    char type = h[156];
    std::string data = tar.substr(pos + 512, static_cast<size_t>(size));
    pos += 512 + static_cast<size_t>((size + 511) / 512 * 512);
    if (type == 'L') {
      long_name = data.substr(0, data.find('\0'));
      continue;
    }
    if (type == 'x') {
      for (size_t at = data.find("path="); at != std::string::npos;) {
        size_t rec = data.rfind(' ', at) + 1;
        size_t len = std::stoul(data.substr(rec, at - rec));
        long_name = data.substr(at + 5, rec + len - at - 6);
        break;
      }
      continue;
    }
    std::string name = cstr(h, 0, 100);
    if (h.compare(257, 5, "ustar") == 0 && h[345] != '\0') name = cstr(h, 345, 155) + "/" + name;
    if (!long_name.empty()) name = long_name;
    long_name.clear();
    names.insert(entry_name(name));
  }
  return names;
}

// The entry names of an mtree description, its \ooo escapes decoded.
std::set<std::string> mtree_names(const std::string& text) {
  std::set<std::string> names;
  for (const std::string& line : lines_of(text)) {
    if (line.empty() || line[0] == '#' || line[0] == '/') continue;
    std::string raw = line.substr(0, line.find(' ')), name;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size()) {
        name.push_back(static_cast<char>((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0')));
        i += 3;
      } else {
        name.push_back(raw[i]);
      }
    }
    names.insert(entry_name(name));
  }
  return names;
}

// Every entry of the package tree but the hidden top-level ones.
std::set<std::string> tree_names(const std::string& pkg) {
  std::set<std::string> names;
  walk_tree(pkg, [&](const std::string& path, const struct stat&, const std::string&) {
    if (path.size() > pkg.size()) names.insert(path.substr(pkg.size() + 1));
    return true;
  });
  return names;
}

// Names with a backslash and a "t", a TAB, a doubled backslash and a line
// feed, at the top level and deep in the tree, made side by side.
const std::string kOdd =
    "[paket]\narsiv = .\n[sha256]\n[pakur]\n"
    "komut = d=$PKG/usr/share/tuhaf && mkdir -p $d"
    " && for n in 'a\\tb' $'a\\tb' 'x\\\\y' $'n\\nl' $'\\\\n'; do echo \"$n\" > \"$PKG/$n\"; echo \"$n\" > \"$d/$n\"; done"
    " && mkdir $PKG/$'dir\\\\\\ttab' && touch $PKG/$'dir\\\\\\ttab'/$'in\\nside'\n";

}  // namespace

TEST(Packing, NamesReachTheArchiveByteForByte) {
  for (bool epoch : {false, true}) {
    Distro d;
    std::vector<std::string> env;
    if (epoch) env.push_back("SOURCE_DATE_EPOCH=1600000000");
    ProcResult p = d.ruvd(d.recipe("tuhaf#1-1", kOdd), "-i", env);
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    // The trace of the packing command changes by one switch only.
    if (!epoch)
      EXPECT_NE(p.out.find("+ tar --preserve-permissions --no-unquote -cf tuhaf#1-1-x86_64.ruv -- "), std::string::npos)
          << p.out;

    std::string tar = sh("lzip -dc '" + d.work + "/tuhaf#1-1-x86_64.ruv.lz'");
    std::set<std::string> archive = tar_names(tar);
    std::set<std::string> tree = tree_names(d.work + "/paket");
    EXPECT_EQ(archive, tree);
    for (std::string n : {"a\\tb", "a\tb", "x\\\\y", "n\nl", "\\n", "dir\\\ttab/in\nside"}) {
      EXPECT_EQ(archive.count(n), 1u) << n;
      EXPECT_EQ(archive.count("usr/share/tuhaf/" + n.substr(0, n.find('/'))), n.find('/') == std::string::npos ? 1u : 0u)
          << n;
    }
    // Contents too: the file "a\tb" holds its own name, not its TAB twin's.
    std::string one = sh("lzip -dc '" + d.work + "/tuhaf#1-1-x86_64.ruv.lz' | tar --no-unquote -xOf - 'a\\tb'");
    EXPECT_EQ(one, "a\\tb\n");

    // The content list describes the same entries, but for itself and the
    // library lists, which are written after it.
    std::set<std::string> listed = mtree_names(sh("zcat '" + d.work + "/paket/.icbilgi'"));
    for (const char* later : {".icbilgi", ".meta/libgerekler", ".meta/pktlibler"}) tree.erase(later);
    EXPECT_EQ(listed, tree);
  }
}

// Hidden top-level entries stay out of the package, each named in a
// warning; a socket cannot be packed, so it leaves the tree, the content
// list and the archive alike, with a warning.
TEST(Packing, LeftOutEntriesAreNamed) {
  Distro d;
  ProcResult p = d.ruvd(
      d.recipe("gizli#1-1",
               "[paket]\narsiv = .\n[sha256]\n[pakur]\n"
               "komut = mkdir -p $PKG/usr/run $PKG/.config $PKG/.cache/s && touch $PKG/.gizli $PKG/.config/c"
               " $PKG/usr/run/keep && touch $PKG/$'.sat\\nir'"
               " && python3 -c 'import socket,sys; [socket.socket(socket.AF_UNIX).bind(p) for p in sys.argv[1:]]'"
               " $PKG/usr/run/ctl.sock $PKG/top.sock $PKG/.cache/s/hidden.sock\n"),
      "-i");
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  std::vector<std::string> warnings;
  for (const std::string& l : lines_of(p.out))
    if (l.find(" uyarı: ") != std::string::npos) warnings.push_back(l.substr(l.find(" uyarı: ") + 1));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "uyarı: gizli girdi pakete alınmadı: .cache",
                          "uyarı: gizli girdi pakete alınmadı: .config",
                          "uyarı: gizli girdi pakete alınmadı: .gizli",
                          "uyarı: gizli girdi pakete alınmadı: \".sat\\nir\"",
                          "uyarı: soket paketlenemez, paket ağacından çıkarıldı: top.sock",
                          "uyarı: soket paketlenemez, paket ağacından çıkarıldı: usr/run/ctl.sock",
                      }))
      << p.out;
  EXPECT_FALSE(path_exists(d.work + "/paket/usr/run/ctl.sock"));
  std::string mtree = sh("zcat '" + d.work + "/paket/.icbilgi'");
  EXPECT_EQ(mtree.find("socket"), std::string::npos) << mtree;
  EXPECT_NE(mtree.find("./usr/run/keep"), std::string::npos) << mtree;
  std::set<std::string> archive = tar_names(sh("lzip -dc '" + d.work + "/gizli#1-1-x86_64.ruv.lz'"));
  EXPECT_EQ(archive.count("usr/run/keep"), 1u);
  EXPECT_EQ(archive.count(".gizli"), 0u);
  EXPECT_EQ(archive.count("top.sock"), 0u);
}
