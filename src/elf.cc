// ELF reader. Every field comes from an untrusted file, so each offset, size
// and count is checked against the buffer before it is used; all arithmetic
// on file values is done in uint64_t with explicit overflow checks.
#include "elf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Constants of the format (kept here rather than taken from the system
// header so the reader builds anywhere and never clashes with our own name).
constexpr uint8_t kClass32 = 1, kClass64 = 2;
constexpr uint8_t kDataLsb = 1, kDataMsb = 2;
constexpr uint32_t kShtNull = 0, kShtStrtab = 3, kShtDynamic = 6, kShtNobits = 8;
constexpr uint32_t kPtLoad = 1, kPtDynamic = 2;
constexpr uint16_t kShnLoreserve = 0xff00, kShnXindex = 0xffff, kPnXnum = 0xffff;
constexpr int64_t kDtNull = 0, kDtNeeded = 1, kDtStrtab = 5, kDtStrsz = 10, kDtRpath = 15, kDtRunpath = 29;

// Byte ranges of the two classes' records.
struct Layout {
  size_t ehsize, phentsize, shentsize, dynentsize;
  // file header
  size_t e_phoff, e_shoff, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
  // program header
  size_t p_offset, p_vaddr, p_filesz;
  // section header
  size_t sh_type, sh_offset, sh_size, sh_link, sh_info;
};

constexpr Layout kLayout32 = {52, 32, 40, 8, 28, 32, 42, 44, 46, 48, 50, 4, 8, 16, 4, 16, 20, 24, 28};
constexpr Layout kLayout64 = {64, 56, 64, 16, 32, 40, 54, 56, 58, 60, 62, 8, 16, 32, 4, 24, 32, 40, 44};

struct Reader {
  const uint8_t* data;
  size_t size;
  bool big_endian;
  bool is64;
  const Layout* layout;

  uint64_t uint(size_t off, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      uint8_t b = big_endian ? data[off + i] : data[off + width - 1 - i];
      v = (v << 8) | b;
    }
    return v;
  }
  uint16_t u16(size_t off) const { return static_cast<uint16_t>(uint(off, 2)); }
  uint32_t u32(size_t off) const { return static_cast<uint32_t>(uint(off, 4)); }
  // An address/offset/size field: 4 bytes in 32-bit files, 8 in 64-bit ones.
  uint64_t word(size_t off) const { return uint(off, is64 ? 8 : 4); }

  // [off, off+len) lies inside the buffer.
  bool in_file(uint64_t off, uint64_t len) const { return off <= size && len <= size - off; }
};

struct Section {
  uint32_t type;
  uint64_t offset, size;
  uint32_t link;
};

struct Segment {
  uint32_t type;
  uint64_t offset, vaddr, filesz;
};

// A table of `count` records of `entsize` bytes at `off` fits in the file.
bool table_fits(const Reader& r, uint64_t off, uint64_t count, uint64_t entsize) {
  if (off > r.size) return false;
  return count <= (r.size - off) / entsize;
}

Section read_section(const Reader& r, uint64_t shoff, uint64_t i) {
  size_t base = static_cast<size_t>(shoff + i * r.layout->shentsize);
  Section s;
  s.type = r.u32(base + r.layout->sh_type);
  s.offset = r.word(base + r.layout->sh_offset);
  s.size = r.word(base + r.layout->sh_size);
  s.link = r.u32(base + r.layout->sh_link);
  return s;
}

// Bytes of a string table: [off, off+size) already checked to be in the file.
struct StringTable {
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  // The NUL-terminated string at `idx`; false when it does not end inside the table.
  bool get(uint64_t idx, std::string* out) const {
    if (!bytes || idx >= size) return false;
    const void* end = memchr(bytes + idx, 0, static_cast<size_t>(size - idx));
    if (!end) return false;
    out->assign(reinterpret_cast<const char*>(bytes + idx),
                static_cast<const uint8_t*>(end) - (bytes + idx));
    return true;
  }
};

// Maps a virtual address to a file offset through the PT_LOAD segments; the
// result is how many bytes of that segment's file image follow the address.
bool vaddr_to_offset(const std::vector<Segment>& segments, uint64_t addr, uint64_t* off,
                     uint64_t* avail) {
  for (const Segment& s : segments) {
    if (s.type != kPtLoad) continue;
    if (addr < s.vaddr || addr - s.vaddr >= s.filesz) continue;
    *off = s.offset + (addr - s.vaddr);
    *avail = s.filesz - (addr - s.vaddr);
    return true;
  }
  return false;
}

// Collects the DT_NEEDED, DT_RPATH and DT_RUNPATH strings. Best effort: a
// damaged dynamic table gives fewer names, never a rejection of the file
// (acceptance is the headers' job).
void read_dynamic(const Reader& r, const std::vector<Section>& sections,
                  const std::vector<Segment>& segments, ElfInfo* info) {
  uint64_t dyn_off = 0, dyn_size = 0;
  bool have_dyn = false;
  StringTable strtab;
  // The dynamic section, when the file has one, names its string table
  // through sh_link.
  for (const Section& s : sections) {
    if (s.type != kShtDynamic) continue;
    dyn_off = s.offset;
    dyn_size = s.size;
    have_dyn = true;
    if (s.link != 0 && s.link < sections.size() && sections[s.link].type == kShtStrtab) {
      strtab.bytes = r.data + sections[s.link].offset;
      strtab.size = sections[s.link].size;
    }
    break;
  }
  if (!have_dyn) {
    for (const Segment& s : segments) {
      if (s.type != kPtDynamic) continue;
      dyn_off = s.offset;
      dyn_size = s.filesz;
      have_dyn = true;
      break;
    }
  }
  if (!have_dyn || !r.in_file(dyn_off, dyn_size)) return;

  const size_t ent = r.layout->dynentsize, half = ent / 2;
  const uint64_t count = dyn_size / ent;
  std::vector<uint64_t> offsets;
  std::vector<std::pair<int64_t, uint64_t>> paths;  // DT_RPATH/DT_RUNPATH and their strings
  uint64_t strtab_addr = 0, strsz = 0;
  bool have_strtab_addr = false, have_strsz = false;
  for (uint64_t i = 0; i < count; ++i) {
    size_t base = static_cast<size_t>(dyn_off + i * ent);
    uint64_t raw_tag = r.word(base);
    // d_tag is signed: widen a 32-bit tag with its sign.
    int64_t tag = r.is64 ? static_cast<int64_t>(raw_tag)
                         : static_cast<int64_t>(static_cast<int32_t>(raw_tag));
    uint64_t val = r.word(base + half);
    if (tag == kDtNull) break;
    if (tag == kDtNeeded) offsets.push_back(val);
    if ((tag == kDtRpath || tag == kDtRunpath) && paths.size() < 64) paths.emplace_back(tag, val);
    if (tag == kDtStrtab) have_strtab_addr = true, strtab_addr = val;
    if (tag == kDtStrsz) have_strsz = true, strsz = val;
  }
  if (offsets.empty() && paths.empty()) return;

  if (!strtab.bytes && have_strtab_addr) {
    uint64_t off, avail;
    if (vaddr_to_offset(segments, strtab_addr, &off, &avail) && r.in_file(off, avail)) {
      strtab.bytes = r.data + off;
      strtab.size = have_strsz && strsz < avail ? strsz : avail;
    }
  }
  // Many entries naming one long string would otherwise make the list grow
  // with the square of the file size; real files stay far below this cap.
  std::string name;
  uint64_t total = 0;
  for (uint64_t idx : offsets) {
    if (!strtab.get(idx, &name)) continue;
    total += name.size() + 1;
    if (total > r.size) break;
    info->needed.push_back(name);
  }
  for (const auto& [tag, idx] : paths) {
    if (!strtab.get(idx, &name)) continue;
    (tag == kDtRpath ? info->rpath : info->runpath).push_back(name);
  }
}

}  // namespace

bool elf_parse(const uint8_t* data, size_t size, ElfInfo* info) {
  *info = ElfInfo();
  if (!data || size < 16) return false;
  if (data[0] != 0x7f || data[1] != 'E' || data[2] != 'L' || data[3] != 'F') return false;
  if (data[4] != kClass32 && data[4] != kClass64) return false;
  if (data[5] != kDataLsb && data[5] != kDataMsb) return false;
  if (data[6] != 1) return false;

  Reader r;
  r.data = data;
  r.size = size;
  r.is64 = data[4] == kClass64;
  r.big_endian = data[5] == kDataMsb;
  r.layout = r.is64 ? &kLayout64 : &kLayout32;
  const Layout& layout = *r.layout;
  if (size < layout.ehsize) return false;

  const uint16_t type = r.u16(16);
  const uint64_t phoff = r.word(layout.e_phoff);
  const uint64_t shoff = r.word(layout.e_shoff);
  const uint16_t phentsize = r.u16(layout.e_phentsize);
  const uint16_t e_phnum = r.u16(layout.e_phnum);
  const uint16_t shentsize = r.u16(layout.e_shentsize);
  const uint16_t e_shnum = r.u16(layout.e_shnum);
  const uint16_t e_shstrndx = r.u16(layout.e_shstrndx);
  uint64_t end = layout.ehsize;  // where the file's described contents end

  // Section header table. Section 0 carries the real count and name-table
  // index when they do not fit the 16-bit header fields.
  std::vector<Section> sections;
  uint64_t shnum = e_shnum;
  uint64_t shstrndx = e_shstrndx;
  Section sec0 = {};
  if (shoff == 0) {
    if (e_shnum != 0 || e_shstrndx != 0) return false;
  } else {
    if (shentsize != layout.shentsize) return false;
    if (!table_fits(r, shoff, 1, layout.shentsize)) return false;
    sec0 = read_section(r, shoff, 0);
    if (shnum == 0) shnum = sec0.size;
    if (shnum == 0 || !table_fits(r, shoff, shnum, layout.shentsize)) return false;
    if (e_shstrndx == kShnXindex)
      shstrndx = sec0.link;
    else if (e_shstrndx >= kShnLoreserve)
      return false;
    if (shstrndx >= shnum) return false;
    if (e_shstrndx == kShnXindex && shstrndx == 0) return false;
    end = std::max(end, shoff + shnum * layout.shentsize);
    sections.reserve(static_cast<size_t>(shnum));
    for (uint64_t i = 0; i < shnum; ++i) {
      Section s = read_section(r, shoff, i);
      if (i > 0 && s.type != kShtNull && s.type != kShtNobits && s.size != 0) {
        if (!r.in_file(s.offset, s.size)) return false;
        end = std::max(end, s.offset + s.size);
      }
      sections.push_back(s);
    }
    if (shstrndx != 0) {
      const Section& names = sections[static_cast<size_t>(shstrndx)];
      if (names.type != kShtStrtab || names.size == 0) return false;
      // Every section's name must point into the name table.
      for (uint64_t i = 0; i < shnum; ++i) {
        size_t base = static_cast<size_t>(shoff + i * layout.shentsize);
        if (r.u32(base) >= names.size) return false;
      }
    }
  }

  // Program header table; PN_XNUM defers the count to section 0's sh_info.
  std::vector<Segment> segments;
  uint64_t phnum = e_phnum;
  if (e_phnum == kPnXnum) {
    if (sections.empty()) return false;
    size_t base = static_cast<size_t>(shoff);
    phnum = r.u32(base + layout.sh_info);
  }
  if (phnum != 0) {
    if (phoff == 0 || phentsize != layout.phentsize) return false;
    if (!table_fits(r, phoff, phnum, layout.phentsize)) return false;
    end = std::max(end, phoff + phnum * layout.phentsize);
    segments.reserve(static_cast<size_t>(phnum));
    for (uint64_t i = 0; i < phnum; ++i) {
      size_t base = static_cast<size_t>(phoff + i * layout.phentsize);
      Segment g;
      g.type = r.u32(base);
      g.offset = r.word(base + layout.p_offset);
      g.vaddr = r.word(base + layout.p_vaddr);
      g.filesz = r.word(base + layout.p_filesz);
      if (g.filesz != 0) {
        if (!r.in_file(g.offset, g.filesz)) return false;
        end = std::max(end, g.offset + g.filesz);
      }
      segments.push_back(g);
    }
  }

  info->bits = r.is64 ? 64 : 32;
  info->big_endian = r.big_endian;
  info->type = type;
  info->trailing_data = size > end;
  read_dynamic(r, sections, segments, info);
  return true;
}

bool elf_read_file(const std::string& path, ElfInfo* info, bool follow_link) {
  *info = ElfInfo();
  struct stat st;
  if ((follow_link ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0 || !S_ISREG(st.st_mode)) return false;
  // O_NONBLOCK: should the path be swapped for a pipe after the stat, the open
  // still returns at once, and the fstat below turns it away.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return false;
  bool ok = elf_read_fd(fd, info);
  close(fd);
  return ok;
}

bool elf_read_fd(int fd, ElfInfo* info) {
  *info = ElfInfo();
  struct stat st;
  bool ok = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) <= SIZE_MAX) {
    size_t len = static_cast<size_t>(st.st_size);
    void* p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      ok = elf_parse(static_cast<const uint8_t*>(p), len, info);
      munmap(p, len);
    }
  }
  return ok;
}

int elf_check(const std::string& path) {
  ElfInfo info;
  if (!elf_read_file(path, &info)) return -1;
  if (info.type == kElfExecutable || info.type == kElfSharedObject) return info.type;
  return -1;
}
