/*
 * Turns the bytes of a Mach-O file into an Image that holds what a loader needs to map it. Parse()
 * picks the x86_64 slice, copies it and walks the load commands, noting segments, libraries and
 * the ranges of the opcode streams. Those streams are decoded only after CheckSegments() has
 * accepted the layout, because fixups are checked against the finished segment and library lists.
 * The small readers at the top check bounds and report failure by throwing, so their callers test
 * no error codes. FindExport() works later on the finished Image, reading the export trie and the
 * symbol table afresh at each call.
 */
#include "macho_image.h"

#include <llvm/BinaryFormat/MachO.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace plugin_host::macho {
namespace {

namespace mo = llvm::MachO;

// Larger than any plug-in: the mapping is reserved whole, and every fixup lies inside it.
constexpr std::uint64_t kMaxImageSpan = 64ull << 20;
constexpr std::uint64_t kPageSize = 4096;
constexpr std::uint64_t kPointerSize = 8;

// Being [[noreturn]], this lets functions such as UniversalSlice() end in a failure without a
// return value, and a switch case end without a break.
[[noreturn]] void Fail(const std::string& why) { throw FormatError(why); }

std::string Hex(std::uint64_t value) {
  // The longest result is "0x", 16 digits and the terminating zero, 19 characters in all, so
  // nothing is ever cut off.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Whether [offset, offset + size) lies inside a buffer of total bytes.
bool Within(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  // Subtracts instead of adding, since offset + size could wrap. With offset 8, size 2^64 - 4 and
  // total 100 the sum would wrap to 4 and seem to fit, while here size is compared with 92 and
  // refused.
  return offset <= total && size <= total - offset;
}

// Copies the value out with memcpy because the offset may not be aligned for T. Bytes are taken in
// the host's order, so callers swap the big-endian fields of a universal header themselves. T must
// be trivially copyable.
template <typename T>
T ReadAt(std::span<const std::uint8_t> bytes, std::uint64_t offset, const char* what) {
  if (!Within(offset, sizeof(T), bytes.size())) {
    Fail(std::string("truncated: ") + what + " at byte " + std::to_string(offset) +
         " ends past the " + std::to_string(bytes.size()) + " bytes there are");
  }
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Swaps unconditionally, which is right only on a little-endian host such as x86-64.
std::uint32_t BigEndian32(std::uint32_t value) { return __builtin_bswap32(value); }
std::uint64_t BigEndian64(std::uint64_t value) { return __builtin_bswap64(value); }

// Serves error messages only. An unlisted CPU is given by number, so the message still says what
// the file holds.
std::string CpuName(std::uint32_t cpu) {
  switch (cpu) {
    case mo::CPU_TYPE_X86_64:
      return "x86_64";
    case mo::CPU_TYPE_ARM64:
      return "arm64";
    case mo::CPU_TYPE_ARM64_32:
      return "arm64_32";
    case mo::CPU_TYPE_I386:
      return "i386";
    case mo::CPU_TYPE_ARM:
      return "arm";
    case mo::CPU_TYPE_POWERPC:
      return "ppc";
    case mo::CPU_TYPE_POWERPC64:
      return "ppc64";
    default:
      return "CPU type " + Hex(cpu);
  }
}

// The x86_64 slice's [offset, size) within a universal file.
std::pair<std::uint64_t, std::uint64_t> UniversalSlice(std::span<const std::uint8_t> file,
                                                       bool wide) {
  // The universal header is two big-endian words, the magic number and the slice count, so the
  // count is at byte 4 and the records start at byte 8.
  const std::uint32_t count = BigEndian32(ReadAt<std::uint32_t>(file, 4, "the universal header"));
  const std::uint64_t entrySize = wide ? sizeof(mo::fat_arch_64) : sizeof(mo::fat_arch);
  // The whole record table is checked before the loop, so an absurd count fails at once. Two
  // 20-byte fat_arch records, for example, need 8 + 40 = 48 bytes. The product is computed in 64
  // bits and cannot wrap for a 32-bit count.
  if (!Within(8, count * entrySize, file.size())) {
    Fail("truncated: a universal file of " + std::to_string(count) + " slices in " +
         std::to_string(file.size()) + " bytes");
  }
  std::string others;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = 8 + i * entrySize;
    std::uint32_t cpu = 0;
    std::uint64_t offset = 0, size = 0;
    if (wide) {
      const auto arch = ReadAt<mo::fat_arch_64>(file, at, "a slice record");
      cpu = BigEndian32(arch.cputype);
      offset = BigEndian64(arch.offset);
      size = BigEndian64(arch.size);
    } else {
      const auto arch = ReadAt<mo::fat_arch>(file, at, "a slice record");
      cpu = BigEndian32(arch.cputype);
      offset = BigEndian32(arch.offset);
      size = BigEndian32(arch.size);
    }
    // Other architectures are collected for the final message, and their ranges are not checked
    // since they go unused.
    if (cpu != mo::CPU_TYPE_X86_64) {
      others += (others.empty() ? "" : ", ") + CpuName(cpu);
      continue;
    }
    if (!Within(offset, size, file.size())) {
      Fail("truncated: the x86_64 slice ends at byte " + std::to_string(offset + size) +
           ", the file has " + std::to_string(file.size()));
    }
    // The first x86_64 record wins. The CPU subtype is not looked at.
    return {offset, size};
  }
  Fail("a universal file without an x86_64 slice (it holds " +
       (others.empty() ? std::string("none") : others) + ")");
}

// Decodes an unsigned LEB128 number: seven bits per byte, lowest group first, with the top bit set
// on all but the last byte. E5 8E 26 gives 0x65 + (0x0E << 7) + (0x26 << 14) = 624485. On return,
// at is just past the number, which is how the callers step through a stream.
std::uint64_t Uleb(std::span<const std::uint8_t> stream, std::size_t& at) {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (at >= stream.size()) Fail("truncated: a number runs past the end of its opcodes");
    const std::uint8_t byte = stream[at++];
    // Nine bytes supply 63 bits, so a tenth may add only bit 63. More payload there, or an
    // eleventh byte, would be lost in the shift.
    if (shift >= 64 || (shift == 63 && (byte & 0x7E) != 0)) Fail("a number wider than 64 bits");
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

// The signed form of Uleb(), used for addends. It gathers the groups as an unsigned value, so the
// shifts are well defined, and extends the sign at the end.
std::int64_t Sleb(std::span<const std::uint8_t> stream, std::size_t& at) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  std::uint8_t byte = 0;
  do {
    if (at >= stream.size()) Fail("truncated: a number runs past the end of its opcodes");
    if (shift >= 64) Fail("a number wider than 64 bits");
    byte = stream[at++];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    shift += 7;
  } while (byte & 0x80);
  // Bit 0x40 of the last byte is the sign. The single byte 0x78 gives 120 with shift 7, and
  // setting all bits from 7 upwards makes it -8. After ten bytes shift is 70 and there is nothing
  // left to fill; shifting by that much would be undefined.
  if (shift < 64 && (byte & 0x40)) value |= ~std::uint64_t{0} << shift;
  return static_cast<std::int64_t>(value);
}

// Reads a zero-terminated string and leaves at after its terminator. A start beyond the buffer is
// clamped to its end, so the search covers no bytes and fails as truncated.
std::string CString(std::span<const std::uint8_t> bytes, std::size_t& at, const char* what) {
  const auto* begin = bytes.data() + std::min(at, bytes.size());
  const auto* end = static_cast<const std::uint8_t*>(
      std::memchr(begin, 0, bytes.size() - std::min(at, bytes.size())));
  if (end == nullptr) Fail(std::string("truncated: ") + what + " without its end");
  std::string text(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
  at += text.size() + 1;
  return text;
}

// Where the opcodes of rebases and binds point: a segment by its index and an offset in it.
struct Cursor {
  const Image& image;
  const char* table;
  // Stays -1 until an opcode names a segment, so that Target() can tell a stream that forgot to do
  // so.
  int segment = -1;
  std::uint64_t offset = 0;
  std::uint64_t budget = 0;  // fixups left; each one names a distinct pointer of a data segment

  // The address of the pointer at the cursor, after checking it lies in a writable segment.
  std::uint64_t Target() {
    if (segment < 0) Fail(std::string(table) + ": a fixup before any segment was named");
    const Segment& in = image.segments[static_cast<std::size_t>(segment)];
    // The first test keeps the subtraction from wrapping. In a segment of 0x1000 bytes, offset
    // 0xFF8 is the last that fits; 0xFF9 leaves only 7 bytes and is refused.
    if (offset > in.size || in.size - offset < kPointerSize) {
      Fail(std::string(table) + ": a fixup at offset " + Hex(offset) + " beyond segment " +
           in.name + " (" + Hex(in.size) + " bytes)");
    }
    if ((in.protection & mo::VM_PROT_WRITE) == 0) {
      Fail(std::string(table) + ": a fixup in segment " + in.name + ", which is not writable");
    }
    // Bounds the work and the memory a few opcode bytes can ask for. A skip of 2^64 - 8 plus the
    // pointer size wraps to 0 and keeps the cursor on one valid slot, so the segment check alone
    // would not end a huge repeat count.
    if (budget == 0) Fail(std::string(table) + ": more fixups than the image has pointers");
    --budget;
    return in.address + offset;
  }
  void SetSegment(unsigned index, std::uint64_t at) {
    if (index >= image.segments.size()) {
      Fail(std::string(table) + ": segment " + std::to_string(index) + " of " +
           std::to_string(image.segments.size()));
    }
    segment = static_cast<int>(index);
    offset = at;
  }
  void Advance(std::uint64_t by) { offset += by; }  // wraps: Target() then refuses it
};

// Supplies the fixup budget: 0x2000 writable bytes, for example, allow 0x2000 / 8 = 1024 fixups
// per stream. Read-only segments do not count, as Target() refuses them.
std::uint64_t WritableBytes(const Image& image) {
  std::uint64_t total = 0;
  for (const auto& segment : image.segments) {
    if (segment.protection & mo::VM_PROT_WRITE) total += segment.size;
  }
  return total;
}

// Runs the rebase opcodes, a small program that moves a cursor and records the linked address of
// each pointer to slide. The high four bits of a byte select the operation and the low four carry
// a small operand. The segments must be final, since the cursor keeps a reference to the image and
// indexes them.
void ReadRebases(Image& image, std::span<const std::uint8_t> stream) {
  Cursor cursor{image, "rebases", -1, 0, WritableBytes(image) / kPointerSize};
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::uint8_t byte = stream[at++];
    const std::uint8_t immediate = byte & mo::REBASE_IMMEDIATE_MASK;
    // The skip comes on top of the pointer just handled. Three times with a skip of 8 from offset
    // 0x10 records 0x10, 0x20 and 0x30, and leaves the cursor at 0x40.
    auto rebase = [&](std::uint64_t times, std::uint64_t skip) {
      for (std::uint64_t i = 0; i < times; ++i) {
        image.rebases.push_back(cursor.Target());
        cursor.Advance(skip + kPointerSize);
      }
    };
    switch (byte & mo::REBASE_OPCODE_MASK) {
      case mo::REBASE_OPCODE_DONE:
        // Whatever follows is ignored, as the stream may be padded. A stream that simply ends
        // without DONE is accepted too.
        return;
      case mo::REBASE_OPCODE_SET_TYPE_IMM:
        if (immediate != mo::REBASE_TYPE_POINTER) {
          Fail("rebases: type " + std::to_string(immediate) + ", not a pointer");
        }
        break;
      case mo::REBASE_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
        cursor.SetSegment(immediate, Uleb(stream, at));
        break;
      case mo::REBASE_OPCODE_ADD_ADDR_ULEB:
        cursor.Advance(Uleb(stream, at));
        break;
      case mo::REBASE_OPCODE_ADD_ADDR_IMM_SCALED:
        cursor.Advance(immediate * kPointerSize);
        break;
      case mo::REBASE_OPCODE_DO_REBASE_IMM_TIMES:
        rebase(immediate, 0);
        break;
      case mo::REBASE_OPCODE_DO_REBASE_ULEB_TIMES:
        rebase(Uleb(stream, at), 0);
        break;
      case mo::REBASE_OPCODE_DO_REBASE_ADD_ADDR_ULEB:
        rebase(1, Uleb(stream, at));
        break;
      case mo::REBASE_OPCODE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB: {
        // Read in a statement of its own because C++ does not fix the order in which function
        // arguments are evaluated, and the count comes before the skip in the stream.
        const std::uint64_t times = Uleb(stream, at);
        rebase(times, Uleb(stream, at));
        break;
      }
      default:
        Fail("rebases: unknown opcode " + Hex(byte));
    }
  }
}

// Runs one of the three bind streams and appends to image.binds. The fields of bind and the cursor
// act as registers: an opcode changes one and the rest keep their values for later binds. Parse()
// must have read all library commands first, as ordinals are checked against their number.
void ReadBinds(Image& image, std::span<const std::uint8_t> stream, Bind::Table table) {
  const char* name = table == Bind::Table::kLazy   ? "lazy binds"
                     : table == Bind::Table::kWeak ? "weak binds"
                                                   : "binds";
  Cursor cursor{image, name, -1, 0, WritableBytes(image) / kPointerSize};
  Bind bind;
  bind.table = table;
  std::uint8_t flags = 0;
  std::size_t at = 0;
  // Writes out the current registers times over, with the same stepping as in ReadRebases().
  // Symbol and ordinal cannot change within a run, so they are checked once before it.
  auto emit = [&](std::uint64_t times, std::uint64_t skip) {
    // Without a symbol, the index would lie outside symbolNames and SymbolOf() would read past the
    // vector.
    if (bind.symbol == Bind::kNoSymbol) Fail(std::string(name) + ": a bind without a symbol");
    const auto libraries = static_cast<std::int64_t>(image.libraries.size());
    // Accepts -3 up to the number of libraries, so the loader can index image.libraries with
    // ordinal - 1 unchecked. Weak binds are exempt because they are looked up by name alone and
    // their ordinal is not used.
    if (table != Bind::Table::kWeak &&
        (bind.ordinal > libraries || bind.ordinal < kOrdinalWeakLookup)) {
      Fail(std::string(name) + ": " + image.SymbolOf(bind) + " is bound to library ordinal " +
           std::to_string(bind.ordinal) + ", and the file names " + std::to_string(libraries) +
           (libraries == 1 ? " library" : " libraries"));
    }
    for (std::uint64_t i = 0; i < times; ++i) {
      bind.address = cursor.Target();
      // A strong definition in the weak table only announces itself: there is nothing to bind.
      if (!(table == Bind::Table::kWeak && (flags & mo::BIND_SYMBOL_FLAGS_NON_WEAK_DEFINITION))) {
        image.binds.push_back(bind);
      }
      cursor.Advance(skip + kPointerSize);
    }
  };
  while (at < stream.size()) {
    const std::uint8_t byte = stream[at++];
    const std::uint8_t immediate = byte & mo::BIND_IMMEDIATE_MASK;
    switch (byte & mo::BIND_OPCODE_MASK) {
      case mo::BIND_OPCODE_DONE:
        if (table != Bind::Table::kLazy) return;
        break;  // lazy binds end each entry with DONE
      case mo::BIND_OPCODE_SET_DYLIB_ORDINAL_IMM:
        bind.ordinal = immediate;
        break;
      case mo::BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB: {
        const std::uint64_t ordinal = Uleb(stream, at);
        // Clamped before narrowing, so that a huge ordinal cannot turn into a negative int and
        // pass for one of the special lookups.
        bind.ordinal = static_cast<int>(std::min<std::uint64_t>(ordinal, 1u << 20));
        break;
      }
      case mo::BIND_OPCODE_SET_DYLIB_SPECIAL_IMM:
        // Sign-extends the four-bit operand by filling the high bits: 0xF becomes 0xFF, which is
        // -1, and 0xE becomes -2. Zero must stay apart, as 0xF0 would come out as -16.
        bind.ordinal =
            immediate == 0 ? 0 : static_cast<std::int8_t>(mo::BIND_OPCODE_MASK | immediate);
        break;
      case mo::BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM:
        flags = immediate;
        bind.weakImport = (flags & mo::BIND_SYMBOL_FLAGS_WEAK_IMPORT) != 0;
        // The name follows the opcode directly in the stream. Binds keep its index, so thousands
        // of pointers to one symbol share a single string.
        image.symbolNames.push_back(CString(stream, at, "a symbol name"));
        bind.symbol = static_cast<std::uint32_t>(image.symbolNames.size() - 1);
        break;
      case mo::BIND_OPCODE_SET_TYPE_IMM:
        if (immediate != mo::BIND_TYPE_POINTER) {
          Fail(std::string(name) + ": type " + std::to_string(immediate) + ", not a pointer");
        }
        break;
      case mo::BIND_OPCODE_SET_ADDEND_SLEB:
        bind.addend = Sleb(stream, at);
        break;
      case mo::BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB:
        cursor.SetSegment(immediate, Uleb(stream, at));
        break;
      case mo::BIND_OPCODE_ADD_ADDR_ULEB:
        cursor.Advance(Uleb(stream, at));
        break;
      case mo::BIND_OPCODE_DO_BIND:
        emit(1, 0);
        break;
      case mo::BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB:
        emit(1, Uleb(stream, at));
        break;
      case mo::BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED:
        emit(1, immediate * kPointerSize);
        break;
      case mo::BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB: {
        // Taken before the skip for the same reason as in ReadRebases(): the order of evaluation
        // within a call is not fixed.
        const std::uint64_t times = Uleb(stream, at);
        emit(times, Uleb(stream, at));
        break;
      }
      default:
        Fail(std::string(name) + ": unknown opcode " + Hex(byte));
    }
  }
}

// Checks a table's place in the slice and returns it as offsets, not as a span, so that the ranges
// kept in an Image stay valid when the Image is copied or moved. An empty table at offset 0
// passes.
Image::Range LinkeditRange(const Image& image, std::uint64_t offset, std::uint64_t size,
                           const char* what) {
  if (!Within(offset, size, image.bytes.size())) {
    Fail(std::string("truncated: ") + what + " ends at byte " + std::to_string(offset + size) +
         ", the file has " + std::to_string(image.bytes.size()));
  }
  return {static_cast<std::size_t>(offset), static_cast<std::size_t>(size)};
}

// Adds one segment, with its initialiser slots and code ranges, to the image. Position matters:
// fixups name a segment by its index in command order. The at parameter serves error messages
// only.
void ReadSegment(Image& image, std::span<const std::uint8_t> command, std::uint64_t at) {
  const auto header = ReadAt<mo::segment_command_64>(command, 0, "a segment command");
  Segment segment;
  // Segment and section names fill a 16-byte field and have no terminator when they use all of it,
  // hence strnlen.
  segment.name.assign(header.segname, strnlen(header.segname, sizeof header.segname));
  segment.address = header.vmaddr;
  segment.size = header.vmsize;
  segment.fileOffset = header.fileoff;
  segment.fileSize = header.filesize;
  segment.protection = static_cast<std::uint32_t>(header.initprot);
  if (!Within(header.fileoff, header.filesize, image.bytes.size())) {
    Fail("segment " + segment.name + " runs past the end of the file: it needs " +
         std::to_string(header.fileoff + header.filesize) + " bytes, the file has " +
         std::to_string(image.bytes.size()));
  }
  // The loader copies fileSize bytes into a mapping of size bytes, so a larger file part would
  // spill into whatever comes next. A smaller one is normal and leaves a zero-filled tail.
  if (header.filesize > header.vmsize) {
    Fail("segment " + segment.name + " holds more of the file than its size");
  }
  // Page alignment is what mprotect needs later. The two limits together ensure that address +
  // size cannot wrap, which CheckSegments() and the section checks below rely on.
  if (header.vmaddr % kPageSize != 0 || header.vmsize > kMaxImageSpan ||
      header.vmaddr > std::numeric_limits<std::uint64_t>::max() - kMaxImageSpan) {
    Fail("segment " + segment.name + " at " + Hex(header.vmaddr) + " of " + Hex(header.vmsize) +
         " bytes cannot be mapped");
  }
  // Divides instead of multiplying the count. A 232-byte command has 232 - 72 = 160 bytes after
  // its header, room for two 80-byte sections. ReadAt() above has already shown that the
  // subtraction cannot wrap.
  if (header.nsects > (command.size() - sizeof header) / sizeof(mo::section_64)) {
    Fail("segment " + segment.name + ": " + std::to_string(header.nsects) +
         " sections do not fit its command at byte " + std::to_string(at));
  }
  for (std::uint32_t i = 0; i < header.nsects; ++i) {
    const auto section =
        ReadAt<mo::section_64>(command, sizeof header + i * sizeof(mo::section_64), "a section");
    const std::string sectionName(section.sectname, strnlen(section.sectname, 16));
    // The first test keeps section.addr - header.vmaddr from wrapping. Sections are measured
    // against the segment's size in memory, so zero-filled ones without file content pass too.
    if (section.addr < header.vmaddr ||
        !Within(section.addr - header.vmaddr, section.size, header.vmsize)) {
      Fail("section " + sectionName + " lies outside its segment " + segment.name);
    }
    const std::uint32_t type = section.flags & mo::SECTION_TYPE;
    if (type == mo::S_MOD_INIT_FUNC_POINTERS) {
      // The loader reads these slots after setting the final protections, so a segment with
      // neither read nor write access is refused here instead of faulting there.
      if ((segment.protection & mo::VM_PROT_WRITE) == 0 &&
          (segment.protection & mo::VM_PROT_READ) == 0) {
        Fail("initialisers in segment " + segment.name + ", which cannot be read");
      }
      // Records the address of each slot, not its content: the pointers are not valid until the
      // fixups have been applied. Fewer than 8 bytes left over at the end are ignored.
      for (std::uint64_t p = 0; p + kPointerSize <= section.size; p += kPointerSize) {
        image.initializers.push_back(section.addr + p);
      }
    } else if (type >= mo::S_THREAD_LOCAL_REGULAR &&
               type <= mo::S_THREAD_LOCAL_INIT_FUNCTION_POINTERS) {
      Fail("thread-local variables (section " + sectionName +
           "), which this loader does not support");
    }
    // These ranges are what IsCode() consults before an initialiser is called. A section with
    // either attribute counts, whatever its name.
    if (section.flags & (mo::S_ATTR_PURE_INSTRUCTIONS | mo::S_ATTR_SOME_INSTRUCTIONS)) {
      image.code.emplace_back(section.addr, section.addr + section.size);
    }
  }
  image.segments.push_back(std::move(segment));
}

// The offset counts from the start of the command, and the search for the terminator stops at the
// command's end, so a name cannot run on into the next command.
std::string LoadCommandString(std::span<const std::uint8_t> command, std::uint32_t offset) {
  std::size_t at = offset;
  if (offset >= command.size()) Fail("a library name outside its command");
  return CString(command, at, "a library name");
}

// Holds the stream ranges until all load commands are read, since a stream's command may come
// before the segments it refers to. A range that no command sets stays empty and decodes to
// nothing.
struct Opcodes {
  Image::Range rebases, binds, weakBinds, lazyBinds;
};

// Checks the segments as a whole and derives lowest, header and span from them. It must run before
// any fixup is decoded and before the image is mapped.
void CheckSegments(Image& image) {
  if (image.segments.empty()) Fail("no segments");
  bool header = false;
  image.lowest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < image.segments.size(); ++i) {
    const Segment& a = image.segments[i];
    // The Mach-O header is at byte 0 of the slice, so the first segment that maps this byte also
    // gives the header's address in memory.
    if (a.fileOffset == 0 && a.fileSize > 0 && !header) {
      header = true;
      image.header = a.address;
    }
    // Empty segments still widen the span, although the overlap test below skips them.
    image.lowest = std::min(image.lowest, a.address);
    end = std::max(end, a.address + a.size);
    for (std::size_t j = i + 1; j < image.segments.size(); ++j) {
      const Segment& b = image.segments[j];
      // The ranges are half-open, so a segment ending at 0x2000 may be followed by one starting
      // there. As starts are page-aligned, rounding sizes up to whole pages later cannot make
      // separate segments collide.
      if (a.size > 0 && b.size > 0 && a.address < b.address + b.size &&
          b.address < a.address + a.size) {
        Fail("segments " + a.name + " and " + b.name + " overlap");
      }
    }
  }
  if (!header) Fail("no segment maps the file's header");
  image.span = end - image.lowest;
  if (image.span > kMaxImageSpan) {
    Fail("segments spanning " + Hex(image.span) + " bytes, more than a plug-in may map");
  }
}

}  // namespace

// Takes an address as linked, not one in the running process, so callers subtract the slide first.
// The end of each range is excluded.
bool Image::IsCode(std::uint64_t address) const {
  return std::any_of(code.begin(), code.end(), [address](const auto& range) {
    return address >= range.first && address < range.second;
  });
}

// Accepts both byte orders and 32-bit files as well, so that a plug-in of the wrong kind can go on
// to Parse() and get a message that says what it is.
bool LooksLikeMachO(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return false;
  std::uint32_t magic = 0;
  std::memcpy(&magic, bytes.data(), 4);
  for (std::uint32_t known : {mo::MH_MAGIC, mo::MH_CIGAM, mo::MH_MAGIC_64, mo::MH_CIGAM_64,
                              mo::FAT_MAGIC, mo::FAT_CIGAM, mo::FAT_MAGIC_64, mo::FAT_CIGAM_64}) {
    if (magic == known) return true;
  }
  return false;
}

Image Parse(std::span<const std::uint8_t> file) {
  if (file.size() < 4) Fail("truncated: " + std::to_string(file.size()) + " bytes");
  // Universal headers are big-endian: the bytes CA FE BA BE load as 0xBEBAFECA here and swap back
  // to FAT_MAGIC. A thin file matches neither constant and is taken whole as its own slice.
  const std::uint32_t bigMagic = BigEndian32(ReadAt<std::uint32_t>(file, 0, "the magic number"));
  std::uint64_t sliceOffset = 0, sliceSize = file.size();
  if (bigMagic == mo::FAT_MAGIC || bigMagic == mo::FAT_MAGIC_64) {
    std::tie(sliceOffset, sliceSize) = UniversalSlice(file, bigMagic == mo::FAT_MAGIC_64);
  }
  Image image;
  // Copies the slice so the image does not depend on the caller's buffer. Offsets in the load
  // commands count from the slice's start, so from here on they index image.bytes directly.
  image.bytes.assign(file.begin() + static_cast<std::ptrdiff_t>(sliceOffset),
                     file.begin() + static_cast<std::ptrdiff_t>(sliceOffset + sliceSize));
  const std::span<const std::uint8_t> bytes(image.bytes);

  const auto magic = ReadAt<std::uint32_t>(bytes, 0, "the Mach-O header");
  // The near misses are told apart first, to give a more useful message than the general one
  // below.
  if (magic == mo::MH_MAGIC || magic == mo::MH_CIGAM) Fail("a 32-bit Mach-O file, not x86_64");
  if (magic == mo::MH_CIGAM_64) Fail("a big-endian Mach-O file, not x86_64");
  if (magic != mo::MH_MAGIC_64) Fail("not a Mach-O file");
  const auto header = ReadAt<mo::mach_header_64>(bytes, 0, "the Mach-O header");
  if (header.cputype != mo::CPU_TYPE_X86_64) {
    Fail("built for " + CpuName(header.cputype) + ", not x86_64");
  }
  if (header.filetype != mo::MH_BUNDLE && header.filetype != mo::MH_DYLIB) {
    Fail("Mach-O file type " + std::to_string(header.filetype) + ", not a bundle or a library");
  }
  if (!Within(sizeof header, header.sizeofcmds, bytes.size())) {
    Fail("truncated: its load commands end at byte " +
         std::to_string(sizeof header + std::uint64_t{header.sizeofcmds}) + ", the file has " +
         std::to_string(bytes.size()));
  }
  image.fileType = header.filetype;

  Opcodes opcodes;
  const auto commands = bytes.subspan(sizeof header, header.sizeofcmds);
  std::uint64_t at = 0;
  for (std::uint32_t i = 0; i < header.ncmds; ++i) {
    const auto load = ReadAt<mo::load_command>(commands, at, "a load command");
    // The minimum size guarantees progress: a command of size 0 would otherwise be read again for
    // each of the ncmds rounds. The last test keeps the next position within the commands.
    if (load.cmdsize < sizeof load || load.cmdsize % 8 != 0 ||
        !Within(at, load.cmdsize, commands.size())) {
      Fail("load command " + std::to_string(i) + " of size " + std::to_string(load.cmdsize) +
           " does not fit the commands' " + std::to_string(commands.size()) + " bytes");
    }
    // Each command is parsed from a span of its own, so a field or name that exceeds cmdsize fails
    // instead of reading its neighbour.
    const auto command = commands.subspan(at, load.cmdsize);
    switch (load.cmd) {
      case mo::LC_SEGMENT_64:
        ReadSegment(image, command, sizeof header + at);
        break;
      case mo::LC_DYLD_INFO:
      case mo::LC_DYLD_INFO_ONLY: {
        const auto info = ReadAt<mo::dyld_info_command>(command, 0, "the dyld info command");
        opcodes.rebases = LinkeditRange(image, info.rebase_off, info.rebase_size, "the rebases");
        opcodes.binds = LinkeditRange(image, info.bind_off, info.bind_size, "the binds");
        opcodes.weakBinds =
            LinkeditRange(image, info.weak_bind_off, info.weak_bind_size, "the weak binds");
        opcodes.lazyBinds =
            LinkeditRange(image, info.lazy_bind_off, info.lazy_bind_size, "the lazy binds");
        image.exportTrie =
            LinkeditRange(image, info.export_off, info.export_size, "the export trie");
        break;
      }
      case mo::LC_DYLD_EXPORTS_TRIE: {
        const auto data = ReadAt<mo::linkedit_data_command>(command, 0, "the export trie command");
        image.exportTrie = LinkeditRange(image, data.dataoff, data.datasize, "the export trie");
        break;
      }
      case mo::LC_DYLD_CHAINED_FIXUPS:
        // Refused outright, because ignoring the command would leave the image's pointers unslid
        // and its imports unbound.
        Fail("chained fixups, which this loader does not read");
      case mo::LC_SYMTAB: {
        const auto symtab = ReadAt<mo::symtab_command>(command, 0, "the symbol table command");
        image.symbols =
            LinkeditRange(image, symtab.symoff, std::uint64_t{symtab.nsyms} * sizeof(mo::nlist_64),
                          "the symbol table");
        image.strings = LinkeditRange(image, symtab.stroff, symtab.strsize, "the string table");
        break;
      }
      case mo::LC_LOAD_DYLIB:
      case mo::LC_LOAD_WEAK_DYLIB:
      case mo::LC_REEXPORT_DYLIB:
      case mo::LC_LAZY_LOAD_DYLIB:
      case mo::LC_LOAD_UPWARD_DYLIB: {
        // All these kinds take a place in the list, since bind ordinals count them in command
        // order. Leaving one out would shift every later ordinal to the wrong library.
        const auto dylib = ReadAt<mo::dylib_command>(command, 0, "a library command");
        image.libraries.push_back(LoadCommandString(command, dylib.dylib.name));
        break;
      }
      default:
        break;
    }
    at += load.cmdsize;
  }
  // From here on the order is fixed. The layout comes first, as the cursors depend on it, and weak
  // binds come last, so that in image.binds an override found for a weak symbol is written after
  // the ordinary bind of the same pointer.
  CheckSegments(image);
  ReadRebases(image, image.Bytes(opcodes.rebases));
  ReadBinds(image, image.Bytes(opcodes.binds), Bind::Table::kNonLazy);
  ReadBinds(image, image.Bytes(opcodes.lazyBinds), Bind::Table::kLazy);
  ReadBinds(image, image.Bytes(opcodes.weakBinds), Bind::Table::kWeak);
  return image;
}

std::optional<std::uint64_t> FindExport(const Image& image, std::string_view name) {
  // The trie: each node's terminal information, then its edges, each a label and a child's offset.
  // Every edge consumes at least one character of the name, so the walk ends.
  const auto trie = image.Bytes(image.exportTrie);
  std::size_t node = 0;
  std::string_view rest = name;
  while (!trie.empty()) {
    std::size_t at = node;
    const std::uint64_t terminalSize = Uleb(trie, at);
    const std::size_t children = at + terminalSize;
    // Compared with what is left after the size field, so an oversized node is refused before
    // children is used.
    if (terminalSize > trie.size() - at) Fail("the export trie: a node beyond its end");
    if (rest.empty()) {
      // The name ends at a node that only joins longer names. That counts as a final answer, and
      // the symbol table is not asked.
      if (terminalSize == 0) return std::nullopt;
      const std::uint64_t flags = Uleb(trie, at);
      // Re-exports live in another library, resolvers would have to be run, and thread-local or
      // absolute symbols are not plain offsets, so none of them yields an address here.
      if ((flags &
           (mo::EXPORT_SYMBOL_FLAGS_REEXPORT | mo::EXPORT_SYMBOL_FLAGS_STUB_AND_RESOLVER)) ||
          (flags & mo::EXPORT_SYMBOL_FLAGS_KIND_MASK) != mo::EXPORT_SYMBOL_FLAGS_KIND_REGULAR) {
        return std::nullopt;
      }
      return image.header + Uleb(trie, at);
    }
    at = children;
    if (at >= trie.size()) Fail("the export trie: a node beyond its end");
    const std::uint8_t edges = trie[at++];
    std::optional<std::size_t> next;
    // Takes the first edge whose label starts the remaining name and never backtracks. For "_main"
    // an edge "_m" leaves "ain" to match at the child. Edges that do not match must still be
    // decoded, as their length is known only by reading them.
    for (unsigned i = 0; i < edges && !next; ++i) {
      const std::string label = CString(trie, at, "an export trie label");
      const std::uint64_t child = Uleb(trie, at);
      if (label.empty()) Fail("the export trie: an edge without a label");
      if (rest.starts_with(label)) {
        if (child >= trie.size()) Fail("the export trie: an edge beyond its end");
        rest.remove_prefix(label.size());
        next = static_cast<std::size_t>(child);
      }
    }
    if (!next) break;
    node = *next;
  }
  // No trie, or not in it: the symbol table's external definitions.
  const auto symbols = image.Bytes(image.symbols);
  const auto strings = image.Bytes(image.strings);
  for (std::size_t at = 0; at + sizeof(mo::nlist_64) <= symbols.size();
       at += sizeof(mo::nlist_64)) {
    const auto symbol = ReadAt<mo::nlist_64>(symbols, at, "a symbol");
    // Skips debugging entries, symbols not defined in a section, and those that are not external.
    // An n_strx beyond the string table is passed over, not treated as an error.
    if ((symbol.n_type & mo::N_STAB) || (symbol.n_type & mo::N_TYPE) != mo::N_SECT ||
        !(symbol.n_type & mo::N_EXT) || symbol.n_strx >= strings.size()) {
      continue;
    }
    const auto* text = reinterpret_cast<const char*>(strings.data()) + symbol.n_strx;
    // The scan for the terminator is limited to the rest of the string table, so a final name
    // without one is still compared correctly.
    if (std::string_view(text, strnlen(text, strings.size() - symbol.n_strx)) == name) {
      return symbol.n_value;
    }
  }
  return std::nullopt;
}

}  // namespace plugin_host::macho
