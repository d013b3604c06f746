// Reading a Mach-O plug-in for x86_64 (thin, or a slice of a universal file): its segments, the
// libraries it imports from, its rebases and binds, its initialisers, and its exported symbols.
//
// The file is untrusted input: every offset, size, count and opcode is checked against the file
// and the segments before it is used, and a file that does not hold up is refused with a
// FormatError saying what is wrong. Nothing here maps or runs anything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plugin_host::macho {

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the bytes begin as a Mach-O file or a universal file does, of any architecture.
bool LooksLikeMachO(std::span<const std::uint8_t> bytes);

struct Segment {
  std::string name;
  std::uint64_t address = 0;  // as linked; the image's base is the lowest segment's address
  std::uint64_t size = 0;
  std::uint64_t fileOffset = 0;  // within the slice
  std::uint64_t fileSize = 0;
  std::uint32_t protection = 0;  // VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE
};

// Library ordinals with a meaning of their own, besides 1..libraries.size().
inline constexpr int kOrdinalSelf = 0;
inline constexpr int kOrdinalMainExecutable = -1;
inline constexpr int kOrdinalFlatLookup = -2;
inline constexpr int kOrdinalWeakLookup = -3;

struct Bind {
  enum class Table { kNonLazy, kLazy, kWeak };
  static constexpr std::uint32_t kNoSymbol = ~std::uint32_t{0};
  std::uint64_t address = 0;         // of the pointer to write
  std::uint32_t symbol = kNoSymbol;  // in Image::symbolNames
  int ordinal = 0;                   // which library; unused for Table::kWeak
  std::int64_t addend = 0;
  bool weakImport = false;  // may stay unbound (null)
  Table table = Table::kNonLazy;
};

struct Image {
  std::vector<std::uint8_t> bytes;  // the x86_64 slice
  std::uint32_t fileType = 0;       // MH_BUNDLE or MH_DYLIB
  std::vector<Segment> segments;
  std::vector<std::string> libraries;  // install names, ordinal 1 first
  std::vector<std::uint64_t> rebases;  // pointers to slide
  std::vector<Bind> binds;
  std::vector<std::string> symbolNames;  // as linked, with the leading underscore; binds share them
  std::vector<std::uint64_t> initializers;  // pointers to initialiser functions, in order
  std::vector<std::pair<std::uint64_t, std::uint64_t>> code;  // [begin, end) of code sections
  struct Range {
    std::size_t offset = 0, size = 0;  // within bytes
  };
  Range exportTrie;
  Range symbols;  // nlist_64 records
  Range strings;

  std::uint64_t lowest = 0;  // the lowest address a segment covers, where the mapping begins
  std::uint64_t header = 0;  // the address of the Mach-O header, which exports count from
  std::uint64_t span = 0;    // bytes from lowest to the end of the highest segment

  bool IsCode(std::uint64_t address) const;
  const std::string& SymbolOf(const Bind& bind) const { return symbolNames[bind.symbol]; }
  std::span<const std::uint8_t> Bytes(Range range) const {
    return std::span(bytes).subspan(range.offset, range.size);
  }
};

// Parses the x86_64 slice of a file. Throws FormatError.
Image Parse(std::span<const std::uint8_t> file);

// The address a regular symbol that the image defines and exports (export trie, else symbol
// table) has, as linked. name is as linked, with its leading underscore.
std::optional<std::uint64_t> FindExport(const Image& image, std::string_view name);

}  // namespace plugin_host::macho
