/*
 * Checks the ELF reader through its three entry points: elf_parse on bytes in memory,
 * elf_read_file and elf_check on paths. Images assembled by mini_elf cover both classes and byte
 * orders, while the ElfFiles suite compiles real files once into a shared temporary directory that
 * its tests then read, link to or load and mutate in memory. The remaining tests compare the
 * reader with objdump on installed binaries and run it over stored seed and finding files. Besides
 * yes or no, the checks look at the class, byte order, type, needed names, run paths and trailing
 * data left in ElfInfo.
 */
#include "elf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

bool parse(const std::vector<uint8_t>& b, ElfInfo* info) {
  return elf_parse(b.data(), b.size(), info);
}

// Writes an unsigned field of `width` bytes in the chosen byte order.
void put(std::vector<uint8_t>& b, size_t off, size_t width, uint64_t v, bool be = false) {
  // Writing past the end grows the buffer with zeros, so a wrong offset in a caller lengthens the
  // file instead of failing.
  if (b.size() < off + width) b.resize(off + width);
  for (size_t i = 0; i < width; ++i) {
    uint8_t byte = static_cast<uint8_t>(v >> (8 * i));
    // The lowest byte comes first in v, so big-endian places it last: the value 3 in two bytes
    // becomes 03 00 or, with be, 00 03.
    b[be ? off + width - 1 - i : off + i] = byte;
  }
}

// Reads little-endian whatever the file's own order is, and does no bounds check: off + width must
// lie within b.
uint64_t get(const std::vector<uint8_t>& b, size_t off, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t(b[off + i]) << (8 * i);
  return v;
}

// A minimal shared object built by hand, so that both classes and both byte
// orders can be checked on a machine whose compiler makes only one of them.
// It has a PT_LOAD over everything up to the section header table, a
// PT_DYNAMIC, and the sections .dynstr, .dynamic and .shstrtab.
struct MiniOpts {
  bool xindex = false;       // counts and name index through section 0
  bool no_sections = false;  // no section header table at all
  bool dyn_link = true;      // .dynamic's sh_link names .dynstr
  // The length is given because the text starts with a NUL, which would otherwise end the string
  // at once. It counts 1 + 11 + 1 + 9 + 1 = 23 bytes, which puts the two names at offsets 1 and
  // 13.
  std::string dynstr{"\0libfoo.so.1\0libbar.so\0", 23};
  std::vector<uint64_t> needed = {1, 13};  // DT_NEEDED offsets into dynstr
};

// Lays the parts out one after another and computes all offsets before writing. With the defaults
// and 64 bits, the file header takes 0-63, two program headers 64-175, .dynstr starts at 176,
// .dynamic at 200 (199 rounded up to 8), .shstrtab at 280 and the section headers at 312, for 568
// bytes in all.
std::vector<uint8_t> mini_elf(int bits, bool be, MiniOpts o = {}) {
  const bool is64 = bits == 64;
  const size_t eh = is64 ? 64 : 52, phent = is64 ? 56 : 32, shent = is64 ? 64 : 40;
  const size_t dynent = is64 ? 16 : 8, w = is64 ? 8 : 4;
  const uint64_t base = 0x10000;
  const std::string& dynstr = o.dynstr;
  // The section names start at 1, 9 and 18, the numbers passed to shdr below. Changing a name here
  // moves the ones after it.
  const std::string shstr("\0.dynstr\0.dynamic\0.shstrtab\0", 28);
  auto align8 = [](size_t x) { return (x + 7) & ~size_t(7); };
  const size_t phoff = eh, dynstr_off = phoff + 2 * phent;
  // The three extra entries are DT_STRTAB, DT_STRSZ and the closing DT_NULL.
  const size_t ndyn = o.needed.size() + 3;
  const size_t dyn_off = align8(dynstr_off + dynstr.size()), dyn_size = ndyn * dynent;
  const size_t shstr_off = dyn_off + dyn_size, shoff = align8(shstr_off + shstr.size());

  std::vector<uint8_t> b(shoff + 4 * shent, 0);
  auto P = [&](size_t off, size_t width, uint64_t v) { put(b, off, width, v, be); };
  b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F';
  b[4] = is64 ? 2 : 1, b[5] = be ? 2 : 1, b[6] = 1;
  P(16, 2, 3);                // ET_DYN
  P(18, 2, be ? 0x15 : 0x3e);  // any machine will do
  P(20, 4, 1);
  P(is64 ? 32 : 28, w, phoff);
  P(is64 ? 40 : 32, w, o.no_sections ? 0 : shoff);
  // From this field on, both classes use the same run of two-byte fields, so one set of relative
  // offsets serves both.
  const size_t h = is64 ? 52 : 40;  // e_ehsize and the five fields after it
  P(h, 2, eh);
  P(h + 2, 2, phent);
  P(h + 4, 2, 2);
  P(h + 6, 2, o.no_sections ? 0 : shent);
  // For xindex the header holds a count of 0 and a name index of 0xffff, which send the reader to
  // section 0 for the real values. Without sections both are plain zeros.
  P(h + 8, 2, o.no_sections || o.xindex ? 0 : 4);
  P(h + 10, 2, o.no_sections ? 0 : o.xindex ? 0xffff : 3);

  // The 64-bit layout keeps p_flags right after the type, so its offset field starts at 8 instead
  // of 4. The flags are left zero in both.
  auto phdr = [&](size_t i, uint32_t type, uint64_t off, uint64_t size) {
    size_t p = phoff + i * phent;
    P(p, 4, type);
    P(p + (is64 ? 8 : 4), w, off);
    P(p + (is64 ? 16 : 8), w, base + off);
    P(p + (is64 ? 24 : 12), w, base + off);
    P(p + (is64 ? 32 : 16), w, size);
    P(p + (is64 ? 40 : 20), w, size);
  };
  // Segment 0 maps file offset 0 to base, so an address turns back into a file offset by
  // subtracting base. The DT_STRTAB lookup depends on this.
  phdr(0, 1, 0, shoff);
  phdr(1, 2, dyn_off, dyn_size);

  std::copy(dynstr.begin(), dynstr.end(), b.begin() + dynstr_off);
  std::copy(shstr.begin(), shstr.end(), b.begin() + shstr_off);
  std::vector<std::pair<uint64_t, uint64_t>> dyn;
  for (uint64_t off : o.needed) dyn.push_back({1, off});
  // DT_STRTAB holds an address and not a file offset. It is the way to the names when there are no
  // section headers or sh_link is unset.
  dyn.push_back({5, base + dynstr_off});
  dyn.push_back({10, dynstr.size()});
  dyn.push_back({0, 0});
  for (size_t i = 0; i < dyn.size(); ++i) {
    P(dyn_off + i * dynent, w, dyn[i].first);
    P(dyn_off + i * dynent + w, w, dyn[i].second);
  }

  auto shdr = [&](size_t i, uint32_t name, uint32_t type, uint64_t off, uint64_t size,
                  uint32_t link) {
    size_t s = shoff + i * shent;
    P(s, 4, name);
    P(s + 4, 4, type);
    P(s + (is64 ? 16 : 12), w, off ? base + off : 0);
    P(s + (is64 ? 24 : 16), w, off);
    P(s + (is64 ? 32 : 20), w, size);
    P(s + (is64 ? 40 : 24), 4, link);
  };
  // Section 0 carries the real section count, 4, in its size field and the name table index, 3, in
  // its link field.
  if (o.xindex) shdr(0, 0, 0, 0, 4, 3);
  shdr(1, 1, 3, dynstr_off, dynstr.size(), 0);
  shdr(2, 9, 6, dyn_off, dyn_size, o.dyn_link ? 1 : 0);
  shdr(3, 18, 3, shstr_off, shstr.size(), 0);
  // Cuts the file where the section headers would start. That is also where the PT_LOAD segment
  // ends, so nothing counts as trailing data.
  if (o.no_sections) b.resize(shoff);
  return b;
}

TEST(ElfParse, HandBuiltClassesByteOrdersAndExtensions) {
  struct { const char* name; MiniOpts o; } variants[] = {
      {"plain", {}},
      {"counts through section 0", {.xindex = true}},
      {"no section headers (PT_DYNAMIC, DT_STRTAB)", {.no_sections = true}},
      {"dynamic without sh_link (DT_STRTAB)", {.dyn_link = false}},
  };
  for (int bits : {32, 64}) {
    for (bool be : {false, true}) {
      for (auto& v : variants) {
        SCOPED_TRACE(testing::Message() << bits << (be ? " big " : " little ") << v.name);
        std::vector<uint8_t> b = mini_elf(bits, be, v.o);
        ElfInfo info;
        ASSERT_TRUE(parse(b, &info));
        EXPECT_EQ(info.bits, bits);
        EXPECT_EQ(info.big_endian, be);
        EXPECT_EQ(info.type, 3);
        EXPECT_EQ(info.needed, (std::vector<std::string>{"libfoo.so.1", "libbar.so"}));
        EXPECT_FALSE(info.trailing_data);
        // One byte past the last described part is enough to be reported, even a zero, and the
        // file is still accepted.
        b.push_back(0);
        ASSERT_TRUE(parse(b, &info));
        EXPECT_TRUE(info.trailing_data);
      }
    }
  }
}

TEST(ElfParse, DamagedDynamicTableLosesNamesNotTheFile) {
  // The second DT_NEEDED points past .dynstr; the first still resolves.
  std::vector<uint8_t> b = mini_elf(64, true);
  const size_t dyn_off = 64 + 2 * 56 + 24;  // after the headers and .dynstr, aligned
  // Confirms that dyn_off (64 + 112 + 24 = 200) really hits the second entry before it is damaged.
  // The big-endian tag 1 has its set byte last, which the little-endian get sees as 1 << 56.
  ASSERT_EQ(get(b, dyn_off + 16, 8), uint64_t(1) << 56);  // big-endian DT_NEEDED
  // The entry's value follows its 8-byte tag. 5000 is far beyond the 23 bytes of .dynstr, and even
  // beyond the file.
  put(b, dyn_off + 24, 8, 5000, true);
  ElfInfo info;
  ASSERT_TRUE(parse(b, &info));
  EXPECT_EQ(info.needed, std::vector<std::string>{"libfoo.so.1"});
}

TEST(ElfParse, RepeatedNamesStayWithinTheFileSize) {
  // Thousands of DT_NEEDED entries all naming one long string: the list must
  // not grow with entries times string length.
  MiniOpts o;
  o.dynstr = '\0' + std::string(4000, 'a') + '\0';
  // All 3000 entries point at the one 4000-byte name. Copied out in full they would come to
  // 12,000,000 bytes from a file of 52,520.
  o.needed.assign(3000, 1);
  std::vector<uint8_t> b = mini_elf(64, false, o);
  ElfInfo info;
  ASSERT_TRUE(parse(b, &info));
  ASSERT_FALSE(info.needed.empty());
  size_t total = 0;
  for (const auto& n : info.needed) total += n.size();
  EXPECT_LE(total, b.size());
}

// Builds the real fixtures once for the suite.
class ElfFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // The raw string hands the \n sequences to printf untouched, and the single quotes keep bash
    // from expanding $ORIGIN. "pie" is linked without a flag, so the tests that expect type 3 for
    // it need a compiler that makes position-independent executables by default.
    sh(R"(set -e
      printf 'int dep(void){return 1;}\n' > dep.c
      printf 'int dep(void);\nint lib(void){return dep();}\n' > lib.c
      printf 'int dep(void);\nint main(void){return dep();}\n' > main.c
      gcc -shared -fPIC dep.c -o libdep.so
      gcc -shared -fPIC lib.c -L. -Wl,--no-as-needed -ldep -o libmain.so
      gcc main.c -L. -Wl,--no-as-needed -ldep -o pie
      gcc -no-pie -fno-pie main.c -L. -Wl,--no-as-needed -ldep -o nopie
      gcc -c lib.c -o lib.o
      gcc main.c -L. -ldep -Wl,--enable-new-dtags,-rpath,'$ORIGIN/../lib:/opt/x' -o runpath
      gcc main.c -L. -ldep -Wl,--disable-new-dtags,-rpath,lib: -o rpath
      ar rcs libx.a lib.o
      printf '#!/bin/sh\necho hi\n' > script; chmod +x script
      : > empty
      cp pie stripped; strip --strip-all stripped
      { cat pie; printf 'PAYLOAD-after-the-end'; } > pie_payload
      { cat libmain.so; printf 'x'; } > lib_payload
    )", dir_->path);
    // A failure here is allowed, since many machines lack 32-bit support. It is only remembered,
    // and the 32-bit test skips itself. -nostdlib avoids the need for a 32-bit libc and keeps libc
    // out of the expected names.
    has_m32_ = run_proc({"bash", "-c", R"(set -e
      gcc -m32 -c dep.c -o dep32.o
      gcc -m32 -shared -fPIC -nostdlib dep.c -o libdep32.so
      gcc -m32 -shared -fPIC -nostdlib lib.c -L. -Wl,--no-as-needed -ldep32 -o libmain32.so
    )"}, dir_->path).status == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Dereferences dir_, so it works only between the suite's set-up and tear-down.
  static std::string at(const std::string& name) { return *dir_ / name; }
  static std::vector<uint8_t> load(const std::string& name) { return bytes_of(read_text(at(name))); }

  // Static because gtest creates a new fixture object for each test, while the compiled files must
  // outlive them all.
  static TempDir* dir_;
  static bool has_m32_;
};
TempDir* ElfFiles::dir_ = nullptr;
bool ElfFiles::has_m32_ = false;

TEST_F(ElfFiles, KindsAndNeeded) {
  // The two entry points differ on purpose: elf_check gives the type for executables and shared
  // objects and -1 for everything else here, while elf_read_file also accepts the relocatable
  // lib.o, with type 1. libdep.so expects no names at all, which holds only where the linker drops
  // an unused libc.
  struct {
    const char* file;
    int check;    // elf_check
    bool parsed;  // elf_read_file
    int type;
    std::vector<std::string> needed;
  } cases[] = {
      {"libmain.so", 3, true, 3, {"libdep.so", "libc.so.6"}},
      {"libdep.so", 3, true, 3, {}},
      {"pie", 3, true, 3, {"libdep.so", "libc.so.6"}},
      {"nopie", 2, true, 2, {"libdep.so", "libc.so.6"}},
      {"stripped", 3, true, 3, {"libdep.so", "libc.so.6"}},
      {"pie_payload", 3, true, 3, {"libdep.so", "libc.so.6"}},
      {"lib.o", -1, true, 1, {}},
      {"libx.a", -1, false, 0, {}},
      {"script", -1, false, 0, {}},
      {"empty", -1, false, 0, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(elf_check(at(c.file)), c.check);
    ElfInfo info;
    ASSERT_EQ(elf_read_file(at(c.file), &info), c.parsed);
    // After a refusal the contents of info are not looked at, so the type 0 in those rows is a
    // filler.
    if (!c.parsed) continue;
    EXPECT_EQ(info.bits, 64);
    EXPECT_FALSE(info.big_endian);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.needed, c.needed);
  }
}

TEST_F(ElfFiles, RunPaths) {
  ElfInfo info;
  ASSERT_TRUE(elf_read_file(at("runpath"), &info));
  // The path list is kept as one string, neither split at the colon nor with $ORIGIN replaced.
  EXPECT_EQ(info.runpath, std::vector<std::string>{"$ORIGIN/../lib:/opt/x"});
  EXPECT_TRUE(info.rpath.empty());
  EXPECT_EQ(info.needed, (std::vector<std::string>{"libdep.so", "libc.so.6"}));
  // The same info is used again on purpose: the empty runpath expected below holds only if a new
  // read clears what the previous file left.
  ASSERT_TRUE(elf_read_file(at("rpath"), &info));
  EXPECT_EQ(info.rpath, std::vector<std::string>{"lib:"});
  EXPECT_TRUE(info.runpath.empty());
  ASSERT_TRUE(elf_read_file(at("pie"), &info));
  EXPECT_TRUE(info.rpath.empty() && info.runpath.empty());
}

TEST_F(ElfFiles, ThirtyTwoBit) {
  if (!has_m32_) GTEST_SKIP() << "gcc -m32 does not work here";
  ElfInfo info;
  ASSERT_TRUE(elf_read_file(at("dep32.o"), &info));
  EXPECT_EQ(info.bits, 32);
  EXPECT_EQ(info.type, 1);
  EXPECT_FALSE(info.trailing_data);
  ASSERT_TRUE(elf_read_file(at("libmain32.so"), &info));
  EXPECT_EQ(info.bits, 32);
  EXPECT_EQ(info.needed, std::vector<std::string>{"libdep32.so"});
  EXPECT_EQ(elf_check(at("libmain32.so")), 3);
  EXPECT_EQ(elf_check(at("dep32.o")), -1);
}

// The two payload files differ in size, down to a single added byte. lib.o has no program headers,
// so its end must be worked out from its sections.
TEST_F(ElfFiles, TrailingDataOnlyWhenSomethingIsAppended) {
  struct { const char* file; bool trailing; } cases[] = {
      {"libmain.so", false}, {"pie", false}, {"nopie", false}, {"stripped", false},
      {"lib.o", false},      {"pie_payload", true}, {"lib_payload", true},
  };
  for (auto& c : cases) {
    ElfInfo info;
    ASSERT_TRUE(elf_read_file(at(c.file), &info)) << c.file;
    EXPECT_EQ(info.trailing_data, c.trailing) << c.file;
  }
}

TEST_F(ElfFiles, OnlyRegularFilesAreOpened) {
  // These names stay in the suite's shared directory, so they must not clash with the compiled
  // files. Links to regular files are followed; a dangling one counts as missing.
  sh("mkfifo fifo; ln -s pie link_pie; ln -s libmain.so link_lib; ln -s nothing dangling; "
     "mkdir subdir",
     dir_->path);
  EXPECT_EQ(elf_check(at("link_pie")), 3);
  EXPECT_EQ(elf_check(at("link_lib")), 3);
  // A named pipe must be refused without blocking on it.
  for (std::string p : {at("fifo"), at("dangling"), at("subdir"), at("missing"),
                        std::string("/dev/null"), std::string("/dev/zero")}) {
    ElfInfo info;
    // /dev/zero never ends, so a reader that did not check the file type first could go on without
    // limit.
    EXPECT_FALSE(elf_read_file(p, &info)) << p;
    EXPECT_EQ(elf_check(p), -1) << p;
  }
}

// Mutations of a real 64-bit little-endian executable: each names what it
// breaks and whether the result is still an acceptable file.
TEST_F(ElfFiles, MutatedHeaders) {
  const std::vector<uint8_t> orig = load("pie");
  ElfInfo info;
  ASSERT_TRUE(parse(orig, &info));
  const uint64_t size = orig.size();
  // These are the positions of e_phoff and e_shoff in a 64-bit header, followed by the counts and
  // the name table index. They suit "pie" because it is 64-bit and little-endian.
  const uint64_t phoff = get(orig, 32, 8), shoff = get(orig, 40, 8);
  const uint64_t phnum = get(orig, 56, 2), shnum = get(orig, 60, 2), shstrndx = get(orig, 62, 2);
  // Several cases rest on this: one extra section or one byte less must cross the end of the file,
  // and resizing to shoff must remove the whole table.
  ASSERT_EQ(shoff + shnum * 64, size);  // section headers last, as the linker lays them
  // Fields used below: 0 name, 4 type, 24 offset, 32 size, 40 link, 44 info.
  auto sec = [&](uint64_t i, size_t field) { return shoff + i * 64 + field; };
  uint64_t nobits = 0;
  for (uint64_t i = 1; i < shnum; ++i)
    if (get(orig, sec(i, 4), 4) == 8) nobits = i;
  // Type 8 is SHT_NOBITS. Such a section takes no bytes in the file, which is why its offset may
  // be anything, and the case that shows this needs one to exist.
  ASSERT_NE(nobits, 0u);
  using V = std::vector<uint8_t>;
  // The largest 64-bit value makes a careless offset + size check wrap. For two program headers,
  // big - 8 + 112 comes to 103, which looks well inside the file.
  const uint64_t big = ~uint64_t(0);

  struct Case { const char* name; std::function<void(V&)> mutate; bool accepted; };
  // Most rows change one field. The section 0 rows come in pairs: a header value of 0xffff (or a
  // section count of 0) is fine when section 0 supplies a usable number, and refused when that
  // number is missing or too large. A section count of 0 is also fine when the table offset is 0
  // too.
  const Case cases[] = {
      {"bad magic", [](V& b) { b[1] = 'X'; }, false},
      {"class 0", [](V& b) { b[4] = 0; }, false},
      {"class 3", [](V& b) { b[4] = 3; }, false},
      {"data 0", [](V& b) { b[5] = 0; }, false},
      {"data 3", [](V& b) { b[5] = 3; }, false},
      {"read as big-endian", [](V& b) { b[5] = 2; }, false},
      {"identification version 0", [](V& b) { b[6] = 0; }, false},
      {"identification version 2", [](V& b) { b[6] = 2; }, false},
      {"other machine", [](V& b) { put(b, 18, 2, 0x1234); }, true},
      {"phentsize wrong", [](V& b) { put(b, 54, 2, 55); }, false},
      {"shentsize wrong", [](V& b) { put(b, 58, 2, 40); }, false},
      {"phoff zero with segments", [](V& b) { put(b, 32, 8, 0); }, false},
      {"phoff past end", [&](V& b) { put(b, 32, 8, size); }, false},
      {"phoff wraps around", [&](V& b) { put(b, 32, 8, big - 8); }, false},
      {"phnum past end", [](V& b) { put(b, 56, 2, 0xfffe); }, false},
      {"phnum through section 0", [&](V& b) { put(b, 56, 2, 0xffff); put(b, sec(0, 44), 4, phnum); }, true},
      {"phnum through section 0, too many", [&](V& b) { put(b, 56, 2, 0xffff); put(b, sec(0, 44), 4, 0xffffffff); }, false},
      {"shoff zero with sections", [](V& b) { put(b, 40, 8, 0); }, false},
      {"no section headers", [](V& b) { put(b, 40, 8, 0); put(b, 60, 2, 0); put(b, 62, 2, 0); }, true},
      {"shoff near end", [&](V& b) { put(b, 40, 8, size - 10); }, false},
      {"shoff wraps around", [&](V& b) { put(b, 40, 8, big); }, false},
      {"shnum one too many", [&](V& b) { put(b, 60, 2, shnum + 1); }, false},
      {"shnum through section 0", [&](V& b) { put(b, 60, 2, 0); put(b, sec(0, 32), 8, shnum); }, true},
      {"shnum zero, section 0 empty", [](V& b) { put(b, 60, 2, 0); }, false},
      {"shnum through section 0, huge", [&](V& b) { put(b, 60, 2, 0); put(b, sec(0, 32), 8, big); }, false},
      {"shstrndx out of range", [&](V& b) { put(b, 62, 2, shnum); }, false},
      {"shstrndx reserved value", [](V& b) { put(b, 62, 2, 0xff00); }, false},
      {"shstrndx through section 0", [&](V& b) { put(b, 62, 2, 0xffff); put(b, sec(0, 40), 4, shstrndx); }, true},
      {"shstrndx through section 0, out of range", [&](V& b) { put(b, 62, 2, 0xffff); put(b, sec(0, 40), 4, shnum); }, false},
      {"shstrndx through section 0, unset", [](V& b) { put(b, 62, 2, 0xffff); }, false},
      {"name table not a string table", [&](V& b) { put(b, sec(shstrndx, 4), 4, 1); }, false},
      {"name table past end", [&](V& b) { put(b, sec(shstrndx, 24), 8, size); }, false},
      {"name table size wraps", [&](V& b) { put(b, sec(shstrndx, 32), 8, big); }, false},
      {"section name outside name table", [&](V& b) { put(b, sec(1, 0), 4, 0xffffff); }, false},
      {"section data past end", [&](V& b) { put(b, sec(1, 32), 8, size); }, false},
      {"section offset wraps", [&](V& b) { put(b, sec(1, 24), 8, big - 1); }, false},
      {"NOBITS section anywhere", [&](V& b) { put(b, sec(nobits, 24), 8, big - 1); }, true},
      {"segment past end", [&](V& b) { put(b, phoff + 32, 8, size); }, false},
      {"segment offset wraps", [&](V& b) { put(b, phoff + 8, 8, big); }, false},
      {"truncated to nothing", [](V& b) { b.clear(); }, false},
      {"truncated to the magic", [](V& b) { b.resize(4); }, false},
      {"truncated identification", [](V& b) { b.resize(15); }, false},
      {"truncated file header", [](V& b) { b.resize(63); }, false},
      {"truncated program headers", [&](V& b) { b.resize(phoff + phnum * 56 - 1); }, false},
      {"section headers cut off", [&](V& b) { b.resize(shoff); }, false},
      {"last section header cut", [&](V& b) { b.resize(size - 1); }, false},
      {"cut in half", [&](V& b) { b.resize(size / 2); }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that the damage does not add up.
    V b = orig;
    c.mutate(b);
    EXPECT_EQ(parse(b, &info), c.accepted) << c.name;
  }
  // The type field is reported as it stands.
  V b = orig;
  put(b, 16, 2, 2);
  ASSERT_TRUE(parse(b, &info));
  EXPECT_EQ(info.type, 2);
}

// Names the way the library lists used to get them: the second field of
// every `objdump -x` line that mentions NEEDED.
std::set<std::string> objdump_needed(const std::string& path) {
  // The path is passed as $0 rather than pasted into the command, so spaces or quotes in a file
  // name do no harm. Error output is dropped, so a failing objdump looks like an empty list.
  ProcResult r = run_proc({"bash", "-c", "objdump -x \"$0\" 2>/dev/null | grep NEEDED", path}, ".");
  std::set<std::string> names;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first, second;
    // A line such as "  NEEDED   libc.so.6" splits into the tag and the name. The set drops order
    // and repeats, so the comparison covers neither.
    if (fields >> first >> second) names.insert(second);
  }
  return names;
}

bool starts_with_magic(const std::string& path) {
  struct stat st;
  // The type is checked before opening, because opening a named pipe for reading would block.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char magic[4] = {};
  std::ifstream f(path, std::ios::binary);
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x
  // escape. A file shorter than four bytes fails the read and counts as no match.
  return f.read(magic, 4) && memcmp(magic, "\x7f" "ELF", 4) == 0;
}

TEST(ElfSystem, NeededMatchesObjdumpOnInstalledBinaries) {
  if (run_proc({"bash", "-c", "command -v objdump"}, ".").status != 0)
    GTEST_SKIP() << "objdump not installed";
  namespace fs = std::filesystem;
  size_t compared = 0;
  for (const char* dir : {"/usr/bin", "/usr/lib/x86_64-linux-gnu"}) {
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code, a directory that does not exist gives an empty loop instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string p = e.path().string(), name = e.path().filename().string();
      bool lib_dir = std::string(dir) != "/usr/bin";
      // The library directory also holds object files and archives, so only names containing ".so"
      // are taken from it.
      if (lib_dir && name.find(".so") == std::string::npos) continue;
      if (starts_with_magic(p)) files.push_back(p);
    }
    // Directory order is unspecified. Sorting gives the same sample on every run over the same
    // files.
    std::sort(files.begin(), files.end());
    // Every ELF file there is accepted; a sample is compared with objdump.
    const size_t step = std::max<size_t>(1, files.size() / 30);
    for (size_t i = 0; i < files.size(); ++i) {
      ElfInfo info;
      ASSERT_TRUE(elf_read_file(files[i], &info)) << files[i];
      EXPECT_EQ(info.bits, 64) << files[i];
      // With 3000 files the step is 100, so 30 are compared; with fewer than 60 it is 1 and all
      // are. The lower limit of 1 also avoids a remainder by zero.
      if (i % step != 0) continue;
      std::set<std::string> ours(info.needed.begin(), info.needed.end());
      EXPECT_EQ(ours, objdump_needed(files[i])) << files[i];
      ++compared;
    }
  }
  // Keeps the test from passing on a machine where both directories were missing or almost empty.
  EXPECT_GE(compared, 20u);
}

// The fuzzing seeds are all good files, among them real files turned
// big-endian and files using the section-0 count extensions; inputs kept
// under tests/data/elf/fuzz (fuzz findings) must parse to a plain yes or no.
TEST(ElfParse, SeedCorpusAndFuzzFindings) {
  namespace fs = std::filesystem;
  const fs::path root(RUVD_SOURCE_DIR);
  auto load = [](const fs::path& p) { return bytes_of(read_text(p.string())); };
  size_t seeds = 0;
  // No error code is passed here, so a missing seed directory throws and fails the test, unlike
  // the findings directory below, which may be absent.
  for (const auto& e : fs::directory_iterator(root / "fuzz/corpus/elf")) {
    ElfInfo info;
    EXPECT_TRUE(parse(load(e.path()), &info)) << e.path();
    ++seeds;
  }
  EXPECT_GT(seeds, 0u);
  struct { const char* file; int bits; bool be; std::vector<std::string> needed; } cases[] = {
      {"pie_be", 64, true, {"libdep.so", "libc.so.6"}},
      {"pie_xindex", 64, false, {"libdep.so", "libc.so.6"}},
      {"libmain32_be_xindex.so", 32, true, {"libdep32.so"}},
      {"nopie_nosections", 64, false, {"libdep.so", "libc.so.6"}},
  };
  for (auto& c : cases) {
    ElfInfo info;
    ASSERT_TRUE(parse(load(root / "fuzz/corpus/elf" / c.file), &info)) << c.file;
    EXPECT_EQ(info.bits, c.bits) << c.file;
    EXPECT_EQ(info.big_endian, c.be) << c.file;
    EXPECT_EQ(info.needed, c.needed) << c.file;
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "tests/data/elf/fuzz", ec)) {
    std::vector<uint8_t> b = load(e.path());
    ElfInfo info;
    // The result is ignored because either answer is acceptable. What matters is that the call
    // returns and that the names it left stay within the file's size.
    parse(b, &info);
    size_t total = 0;
    // The added 1 stands for each name's closing NUL, so a long run of empty names counts as well.
    for (const auto& n : info.needed) total += n.size() + 1;
    EXPECT_LE(total, b.size()) << e.path();
  }
}

}  // namespace
