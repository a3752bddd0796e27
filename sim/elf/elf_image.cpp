/*
 * Turns an ELF file into an ElfImage and answers lookups on its symbols. The file's bytes are read
 * into memory first, then the header, the program headers, each segment and the overlaps between
 * segments are checked in that order, and symbols are read last. A refusal is thrown as a
 * LoadError, which gains the file's path on its way out of load. The libelf handle lives only
 * during parsing and the image holds copies, so it needs neither the handle nor the file buffer
 * afterwards.
 */
#include "elf/elf_image.h"

#include <cxxabi.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>

namespace sim {

namespace {

// Lets a unique_ptr end the libelf handle on each way out of parse, the throws included.
struct ElfCloser {
  void operator()(Elf *elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

// The range must fit inside a single region; two adjacent regions are not joined. Addresses are
// 64-bit here, so a range running past 4 GiB does not wrap round to a low address.
bool insideAny(const std::vector<MemoryRegion> &memories, std::uint64_t address, std::uint64_t length) {
  return std::any_of(memories.begin(), memories.end(),
                     [&](const MemoryRegion &m) { return m.contains(address, length); });
}

// "_Z10initClocksv" -> "initClocks", "_ZN7console6printfEPKcz" ->
// "console::printf": the name as the source spells it. The parameter list
// is the bracketed group that ends the name (before any qualifier), found
// from its closing bracket: "(anonymous namespace)::statusIs(unsigned
// char)" keeps its first group.
std::string sourceName(const char *linkName) {
  int status = 0;
  // With a null buffer the demangler allocates its result with malloc, so it is copied and then
  // released with free. A plain name such as "main" does not demangle and is returned unchanged.
  char *demangled = abi::__cxa_demangle(linkName, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) {
    std::free(demangled);
    return linkName;
  }
  std::string name(demangled);
  std::free(demangled);
  const std::size_t close = name.rfind(')');
  // What may follow the parameter list is a qualifier such as " const". A bracket or colon there
  // means the last group is part of a scope instead.
  if (close == std::string::npos || name.find_first_of("():", close + 1) != std::string::npos) {
    return name;  // not a function's name: "(anonymous namespace)::count"
  }
  int depth = 0;
  // Walks back from the last closing bracket until the depth returns to 0. For "f(void (*)(int))"
  // it goes 1, 2, 1, 2, 1, 0 and ends at index 1, leaving "f".
  for (std::size_t i = close + 1; i-- > 0;) {
    depth += name[i] == ')' ? 1 : name[i] == '(' ? -1 : 0;
    if (depth == 0) {
      return i > 0 ? name.substr(0, i) : name;
    }
  }
  return name;
}

// Appends to the list and never throws a LoadError: a file without a symbol table still loads,
// with no symbols.
void readSymbols(Elf *elf, std::vector<Symbol> &out) {
  Elf_Scn *section = nullptr;
  while ((section = elf_nextscn(elf, section)) != nullptr) {
    GElf_Shdr header;
    // The entry size is a divisor below, so a table that gives 0 is skipped.
    if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB || header.sh_entsize == 0) {
      continue;
    }
    Elf_Data *data = elf_getdata(section, nullptr);
    if (data == nullptr) {
      continue;
    }
    const std::size_t count = header.sh_size / header.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
        continue;
      }
      // The section's sh_link is the index of the string table that holds its names.
      const char *name = elf_strptr(elf, header.sh_link, sym.st_name);
      const int type = GELF_ST_TYPE(sym.st_info);
      // Names starting with '$' include the ARM mapping symbols ($a, $t, $d), which mark where
      // code or data begins. They have size 0, so symbolAt would otherwise take them for labels.
      if (name == nullptr || name[0] == '\0' || name[0] == '$' || type == STT_SECTION || type == STT_FILE) {
        continue;
      }
      // The ARM ELF ABI marks a Thumb function by bit 0 of its value.
      const bool thumb = type == STT_FUNC && (sym.st_value & 1U) != 0;
      // A Thumb function with value 0x101 is stored at 0x100 with isThumb set; a data symbol at an
      // odd address keeps its value.
      out.push_back(Symbol{sourceName(name), name, static_cast<std::uint32_t>(sym.st_value & ~(thumb ? 1U : 0U)),
                           static_cast<std::uint32_t>(sym.st_size), type == STT_FUNC, sym.st_shndx == SHN_ABS, thumb});
    }
  }
}

}  // namespace

ElfImage ElfImage::load(const std::string &path, const std::vector<MemoryRegion> &memories) {
  // Only a regular file of a sane size: a FIFO would block the read for
  // ever, and a device such as /dev/zero never ends.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw LoadError(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    throw LoadError(fmt::format("{}: not a regular file", path));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    throw LoadError(
        fmt::format("{}: {} bytes is too large for an image (at most {} MiB)", path, st.st_size, kMaxFileSize >> 20));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw LoadError(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
  }
  // In blocks, to the end of the file (which may have grown since the
  // stat), not a character at a time.
  std::vector<std::uint8_t> file;
  file.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 16384> block{};
  // The last, short read sets the fail state but still delivers bytes, hence the test of gcount. A
  // file of 20000 bytes comes as 16384, then 3616, then 0, which ends the loop.
  while (in.read(block.data(), block.size()) || in.gcount() > 0) {
    file.insert(file.end(), block.begin(), block.begin() + in.gcount());
  }
  // Reaching the end sets only the eof and fail bits; bad means a real read error.
  if (in.bad()) {
    throw LoadError(fmt::format("{}: cannot read", path));
  }
  try {
    return parse(file, memories);
  } catch (const LoadError &e) {
    throw LoadError(fmt::format("{}: {}", path, e.what()));
  }
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t> &file, const std::vector<MemoryRegion> &memories) {
  // libelf requires this call before its other functions are used.
  if (elf_version(EV_CURRENT) == EV_NONE) {
    throw LoadError("libelf is unusable");
  }
  // The size test comes first so that the identification bytes read here and below are within the
  // buffer.
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
    throw LoadError("not an ELF file");
  }
  if (file[EI_CLASS] != ELFCLASS32) {
    throw LoadError("not a 32-bit ELF file");
  }
  if (file[EI_DATA] != ELFDATA2LSB) {
    throw LoadError("not a little-endian ELF file");
  }
  if (file.size() < sizeof(Elf32_Ehdr)) {
    throw LoadError("truncated ELF header");
  }
  // libelf reads from the buffer in place; it does not write to it.
  ElfHandle elf(elf_memory(const_cast<char *>(reinterpret_cast<const char *>(file.data())), file.size()));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
    throw LoadError("not an ELF file");
  }
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf.get(), &ehdr) == nullptr) {
    throw LoadError("truncated ELF header");
  }
  if (ehdr.e_machine != EM_ARM) {
    throw LoadError(fmt::format("not an ARM executable (machine {})", ehdr.e_machine));
  }
  if (ehdr.e_type != ET_EXEC) {
    throw LoadError("not an executable (ELF type is not EXEC)");
  }
  std::size_t phnum = 0;
  // Asks libelf for the count, since the 16-bit header field cannot hold a very large one.
  if (elf_getphdrnum(elf.get(), &phnum) != 0 || phnum == 0) {
    throw LoadError("no program headers");
  }
  const std::uint64_t phEnd = ehdr.e_phoff + static_cast<std::uint64_t>(phnum) * ehdr.e_phentsize;
  if (ehdr.e_phoff == 0 || phEnd > file.size()) {
    throw LoadError("truncated program headers");
  }

  ElfImage image;
  // Skipped headers make the two numberings differ: if headers 0 and 2 are kept, this holds {0,
  // 2}, and an error can name header 2.
  std::vector<std::size_t> indices;  // of each kept segment's program header
  image.entry_ = static_cast<std::uint32_t>(ehdr.e_entry);
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &ph) == nullptr) {
      throw LoadError(fmt::format("unreadable program header {}", i));
    }
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) {
      continue;
    }
    // The opposite is normal: memory beyond the file bytes is zero-initialised data, recorded only
    // through memorySize.
    if (ph.p_filesz > ph.p_memsz) {
      throw LoadError(
          fmt::format("segment {}: file size 0x{:X} above its memory size 0x{:X}", i, ph.p_filesz, ph.p_memsz));
    }
    // Subtracting avoids an overflowing sum, and the first test keeps the subtraction from going
    // below zero. In a file of 0x1000 bytes, 0x200 bytes at offset 0xF00 are refused because only
    // 0x100 remain.
    if (ph.p_offset > file.size() || ph.p_filesz > file.size() - ph.p_offset) {
      throw LoadError(fmt::format("segment {}: truncated (0x{:X} bytes at offset 0x{:X}, file is 0x{:X})", i,
                                  ph.p_filesz, ph.p_offset, file.size()));
    }
    // The run-time range must hold the full memory size, the load range only the file bytes. A
    // segment without file bytes programs nothing, so its load address is not checked.
    if (!insideAny(memories, ph.p_vaddr, ph.p_memsz) ||
        (ph.p_filesz > 0 && !insideAny(memories, ph.p_paddr, ph.p_filesz))) {
      throw LoadError(
          fmt::format("segment {} at 0x{:08X} (0x{:X} bytes) lies outside flash and RAM", i, ph.p_paddr, ph.p_memsz));
    }
    Segment seg{static_cast<std::uint32_t>(ph.p_paddr), static_cast<std::uint32_t>(ph.p_vaddr),
                static_cast<std::uint32_t>(ph.p_memsz),
                std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(ph.p_offset),
                                          file.begin() + static_cast<std::ptrdiff_t>(ph.p_offset + ph.p_filesz))};
    image.segments_.push_back(std::move(seg));
    indices.push_back(i);
  }
  // Overlaps where the bytes are programmed: sorted by address, each
  // segment need only be checked against the one before it.
  std::vector<std::size_t> order(image.segments_.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    order[k] = k;
  }
  const auto &segs = image.segments_;
  // Sorts positions, not the segments, so the image keeps program header order and indices still
  // matches it.
  std::sort(order.begin(), order.end(),
            [&segs](std::size_t a, std::size_t b) { return segs[a].loadAddress < segs[b].loadAddress; });
  std::uint64_t end = 0;
  bool any = false;
  for (const std::size_t k : order) {
    const Segment &seg = segs[k];
    if (seg.bytes.empty()) {
      continue;
    }
    // Touching is allowed: after 0x80 bytes at 0x100, a segment at 0x180 passes and one at 0x17F
    // is refused.
    if (any && seg.loadAddress < end) {
      throw LoadError(fmt::format("segment {} at 0x{:08X} overlaps another segment", indices[k], seg.loadAddress));
    }
    end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(seg.loadAddress) + seg.bytes.size());
    any = true;
  }
  if (image.segments_.empty()) {
    throw LoadError("no loadable segment");
  }
  readSymbols(elf.get(), image.symbols_);
  return image;
}

// The first match in table order wins. Overloads share one source name, so the link name is the
// way to pick one of them. The pointer refers to the image's own list and must not outlive it.
const Symbol *ElfImage::find(const std::string &name) const {
  const auto it = std::find_if(symbols_.begin(), symbols_.end(),
                               [&](const Symbol &s) { return s.name == name || s.linkName == name; });
  return it == symbols_.end() ? nullptr : &*it;
}

std::optional<std::uint32_t> ElfImage::address(const std::string &name) const {
  const Symbol *s = find(name);
  if (s == nullptr) {
    return std::nullopt;
  }
  return s->address;
}

const Symbol *ElfImage::symbolAt(std::uint32_t address) const {
  const Symbol *containing = nullptr;
  for (const Symbol &s : symbols_) {
    if (s.isAbsolute) {
      continue;
    }
    // An exact label wins at once, even over a containing function found earlier. A sized data
    // object is not matched.
    if (s.address == address && (s.isFunction || s.size == 0)) {
      return &s;
    }
    // Written as a difference so that a function at the top of the address space does not
    // overflow. One of size 0x20 at 0x100 covers 0x100 to 0x11F.
    if (s.isFunction && address >= s.address && address - s.address < s.size) {
      containing = &s;
    }
  }
  return containing;
}

}  // namespace sim
