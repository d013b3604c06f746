// The packaged artefacts: how the launcher finds and binds the framework, and its entitlements.
#include <elf.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <type_traits>

#include "launcher/electron_framework.h"
#include "launcher_process.h"
#include "platform/electron/electron_framework.h"

namespace launcher_test {
namespace {

namespace fs = std::filesystem;

// Both headers are in this file: a disagreement between the launcher's declarations and the
// stand-in's stops the build here.
static_assert(std::is_same_v<decltype(electron::fuses::IsRunAsNodeEnabled), bool()>);
// A difference in linkage declarations aside, the function types are compared whole, so a changed
// return type or parameter list fails here rather than at link or run time.
static_assert(std::is_same_v<decltype(ElectronMain), int(int, char**)>);
static_assert(std::is_same_v<decltype(ElectronInitializeICUandStartNode), int(int, char**)>);

// Gathers what the tests compare. The type comes from the ELF header, the rest from dynamic
// entries. A file with no dynamic section leaves the lists empty and soname unset instead of
// raising an error.
struct DynamicSection {
  uint16_t type = ET_NONE;
  std::vector<std::string> needed;
  std::vector<std::string> runPaths;  // DT_RUNPATH values
  std::vector<std::string> rPaths;    // DT_RPATH values
  std::optional<std::string> soname;
  uint64_t flags1 = 0;
};

// A file that cannot be opened gives an empty vector, so the failure shows up later, when At finds
// no room for the ELF header.
std::vector<char> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies the bytes out instead of casting a pointer, because a file offset need not be aligned for
// T. T must be trivially copyable.
template <typename T>
T At(const std::vector<char>& bytes, uint64_t offset) {
  // The order matters: the subtraction is unsigned and would wrap if offset were past the end.
  // With 100 bytes and offset 60, 40 bytes remain, so a 64-byte section header is refused.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
    throw std::runtime_error("ELF out of bounds");
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

std::string StringAt(const std::vector<char>& bytes, uint64_t offset) {
  if (offset >= bytes.size()) throw std::runtime_error("ELF string out of bounds");
  // strnlen stops at the end of the buffer, so a string without a terminator is cut there and not
  // read beyond it.
  return std::string(bytes.data() + offset, strnlen(bytes.data() + offset, bytes.size() - offset));
}

// Reads the dynamic section of a 64-bit ELF file through its section headers.
DynamicSection ReadDynamicSection(const fs::path& path) {
  const std::vector<char> bytes = ReadBytes(path);
  const auto header = At<Elf64_Ehdr>(bytes, 0);
  // Only the magic and the class are checked; the Elf64 structures used below have the wrong
  // layout for a 32-bit file.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error(path.string() + " is not a 64-bit ELF file");
  }
  // Steps by the entry size recorded in the header. A wrong index or offset ends in At's bounds
  // check.
  const auto section = [&](uint64_t index) {
    return At<Elf64_Shdr>(bytes, header.e_shoff + index * header.e_shentsize);
  };
  DynamicSection result;
  result.type = header.e_type;
  for (uint64_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    // For a dynamic section, sh_link is the index of its string table. String entries hold offsets
    // into that table: with the table at 0x400 and a value of 0x1b, the text is read from 0x41b.
    const uint64_t strings = section(dynamic.sh_link).sh_offset;
    // Only whole 16-byte entries are read, so a size of 40 gives two. The section size ends the
    // loop, and DT_NULL entries fall through to the default case.
    for (uint64_t offset = 0; offset + sizeof(Elf64_Dyn) <= dynamic.sh_size;
         offset += sizeof(Elf64_Dyn)) {
      const auto entry = At<Elf64_Dyn>(bytes, dynamic.sh_offset + offset);
      const uint64_t value = entry.d_un.d_val;
      switch (entry.d_tag) {
        case DT_NEEDED:
          result.needed.push_back(StringAt(bytes, strings + value));
          break;
        case DT_RUNPATH:
          result.runPaths.push_back(StringAt(bytes, strings + value));
          break;
        case DT_RPATH:
          result.rPaths.push_back(StringAt(bytes, strings + value));
          break;
        case DT_SONAME:
          result.soname = StringAt(bytes, strings + value);
          break;
        // This value is the bit mask itself, not an offset into the string table.
        case DT_FLAGS_1:
          result.flags1 = value;
          break;
        default:
          break;
      }
    }
  }
  return result;
}

fs::path FrameworkIn(const fs::path& app) {
  return app / "Contents" / "Frameworks" / "libElectronFramework.so";
}

// $ORIGIN stands for the directory of the executable, so from Contents/MacOS the entry leads to
// Contents/Frameworks, wherever the application folder lies.
TEST(LauncherArtefacts, OneRunPathEntryToTheFrameworksBesideTheExecutable) {
  for (const Fuse fuse : {Fuse::kOn, Fuse::kOff}) {
    const fs::path launcher = LauncherIn(AppFolder(fuse));
    SCOPED_TRACE(launcher.string());
    const DynamicSection dynamic = ReadDynamicSection(launcher);
    // The loader searches DT_RPATH before LD_LIBRARY_PATH but DT_RUNPATH after it, which is why
    // the two tags are collected and checked apart.
    EXPECT_TRUE(dynamic.rPaths.empty());
    // One entry, and not a colon-separated list inside it.
    EXPECT_EQ(dynamic.runPaths, std::vector<std::string>{"$ORIGIN/../Frameworks"});
  }
}

TEST(LauncherArtefacts, FrameworkIsALoadTimeDependencyFoundByItsSoname) {
  for (const Fuse fuse : {Fuse::kOn, Fuse::kOff}) {
    const fs::path app = AppFolder(fuse);
    SCOPED_TRACE(app.string());
    const DynamicSection launcher = ReadDynamicSection(LauncherIn(app));
    const DynamicSection framework = ReadDynamicSection(FrameworkIn(app));
    // Must stop the test on failure, since the optional is dereferenced on the next line.
    ASSERT_TRUE(framework.soname);
    EXPECT_EQ(*framework.soname, "libElectronFramework.so");
    // The loader looks for the name in DT_NEEDED, so it has to match the framework's soname
    // exactly and appear once.
    EXPECT_EQ(std::ranges::count(launcher.needed, *framework.soname), 1);
    EXPECT_EQ(std::ranges::count_if(launcher.needed,
                                    [](const std::string& name) {
                                      return name.find("macplatform") != std::string::npos;
                                    }),
              0);
  }
}

TEST(LauncherArtefacts, LauncherIsAPositionIndependentExecutable) {
  const DynamicSection launcher = ReadDynamicSection(LauncherIn(AppFolder(Fuse::kOn)));
  // Shared libraries have the type ET_DYN as well; the DF_1_PIE flag below is what marks an
  // executable.
  EXPECT_EQ(launcher.type, ET_DYN);
  EXPECT_TRUE(launcher.flags1 & DF_1_PIE);
}

TEST(LauncherArtefacts, EntitlementsAreTenTrueKeysInAnXmlPropertyList) {
  // If the file cannot be opened the text is empty, and the check of the XML declaration stops the
  // test.
  std::ifstream in(ZENTAVO_ENTITLEMENTS, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"))
      << "not a plain XML plist";
  EXPECT_NE(text.find("<!DOCTYPE plist"), std::string::npos);

  plist_t parsed = nullptr;
  plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &parsed);
  // Takes ownership before the assertions, so an early return still frees the tree. A null pointer
  // from a failed parse is not passed to plist_free.
  const std::unique_ptr<void, decltype(&plist_free)> root(parsed, &plist_free);
  ASSERT_NE(root.get(), nullptr) << "not well-formed";
  ASSERT_EQ(plist_get_node_type(root.get()), PLIST_DICT);

  // Kept in alphabetical order, because the keys found are sorted before the comparison.
  const std::vector<std::string> expected = {
      "com.apple.security.cs.allow-jit",
      "com.apple.security.cs.allow-unsigned-executable-memory",
      "com.apple.security.cs.disable-library-validation",
      "com.apple.security.device.audio-input",
      "com.apple.security.device.bluetooth",
      "com.apple.security.device.camera",
      "com.apple.security.device.microphone",
      "com.apple.security.files.user-selected.read-only",
      "com.apple.security.files.user-selected.read-write",
      "com.apple.security.network.client",
  };
  std::vector<std::string> keys;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(root.get(), &iterator);
  // The iterator signals its end by leaving key null. Each key is a separate allocation that the
  // caller frees, while the value still belongs to the tree and goes with root.
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root.get(), iterator, &key, &value);
    if (key == nullptr) break;
    keys.emplace_back(key);
    std::free(key);
    SCOPED_TRACE(keys.back());
    ASSERT_EQ(plist_get_node_type(value), PLIST_BOOLEAN);
    uint8_t flag = 0;
    plist_get_bool_val(value, &flag);
    EXPECT_TRUE(flag);
  }
  std::free(iterator);
  std::ranges::sort(keys);
  EXPECT_EQ(keys, expected);

  // A repeated key would be folded into one by the parser.
  size_t keyElements = 0;
  // Counts in the raw text, so with one key written twice this gives 11 while the parsed list
  // still has 10.
  for (size_t at = text.find("<key>"); at != std::string::npos; at = text.find("<key>", at + 1))
    ++keyElements;
  EXPECT_EQ(keyElements, expected.size());
}

}  // namespace
}  // namespace launcher_test
