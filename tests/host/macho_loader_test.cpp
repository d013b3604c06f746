// The Mach-O loader, on a small x86_64 plug-in built here without an SDK (tests/host/macho): every
// kind of fixup bound to what the host provides, the shims where the Mac's ABI differs, and each
// damaged file refused in one line with exit status 3.
#include "macho_loader.h"

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "bundle_loader.h"
#include "macho_image.h"
#include "test_support.h"

namespace host_test {
namespace {

namespace fs = std::filesystem;
using namespace plugin_host;

const fs::path kFixture = HOST_TEST_MACHO_FIXTURE;
const fs::path kUnknownImport = HOST_TEST_MACHO_UNKNOWN_IMPORT;

// The fixture, loaded once for the whole process as a host loads a plug-in.
const macho::LoadedImage& Fixture() {
  // A function-local static: the first test to ask does the loading, and later tests share the
  // image with whatever state its probes left behind.
  static const std::unique_ptr<macho::LoadedImage> image = macho::LoadFile(kFixture);
  return *image;
}

// Looks up an export and turns its address in the image into one that can be called in this
// process. C symbols carry a leading underscore in Mach-O, hence the prefix. The cast checks
// nothing, so the Function type given by a test must match the probe's C declaration.
template <typename Function>
Function* Probe(const char* name) {
  const auto address = macho::FindExport(Fixture().image(), std::string("_") + name);
  EXPECT_TRUE(address.has_value()) << name;
  // The first operand keeps an empty optional from being dereferenced when the expectation above
  // has already failed.
  EXPECT_TRUE(address && Fixture().image().IsCode(*address)) << name;
  return address ? reinterpret_cast<Function*>(Fixture().At(*address)) : nullptr;
}

// CoreFoundation may have no direct UTF-8 pointer to give and then returns null. The empty string
// makes a comparison fail in that case instead of crashing.
std::string Text(CFStringRef string) {
  const char* text = CFStringGetCStringPtr(string, kCFStringEncodingUTF8);
  return text != nullptr ? text : "";
}

TEST(MachOLoader, RebasesBindsWeakImportsAndInitialisersAreAllInPlace) {
  auto name = Probe<const char*(int)>("FixtureName");
  // An assertion rather than an expectation, because the next lines call the pointer.
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name(0), "first");
  EXPECT_STREQ(name(1), "second");
  // Compares addresses, not text: the initialiser must have stored the same rebased pointer that
  // the table holds now.
  EXPECT_EQ(Probe<const char*()>("FixtureInitialisedWith")(), name(1))
      << "the initialiser ran before the rebases, or not at all";
  // Pointer equality again: the import has to lead to the very object this process uses, not to a
  // copy.
  EXPECT_EQ(Probe<CFBooleanRef()>("FixtureTrue")(), kCFBooleanTrue);
  EXPECT_EQ(Probe<int()>("FixtureWeakImportIsNull")(), 1);
}

TEST(MachOLoader, TheMacsConstantStringsAreStringsOfThisCoreFoundation) {
  // The wide text is spelt in UTF-8 bytes here and with code points in the fixture: C3 A9 is
  // U+00E9, and F0 9F 8E B5 is U+1F3B5.
  const struct {
    const char* probe;
    CFStringRef same;
    const char* text;
  } cases[] = {
      {"FixtureAsciiString", CFSTR("Fixture Device"), "Fixture Device"},
      {"FixtureWideString", CFSTR("Fixture \xC3\xA9\xF0\x9F\x8E\xB5"),
       "Fixture \xC3\xA9\xF0\x9F\x8E\xB5"},
  };
  for (const auto& c : cases) {
    const CFStringRef string = Probe<CFStringRef()>(c.probe)();
    // A string whose class pointer was bound wrongly would not report the type ID of a string.
    EXPECT_EQ(CFGetTypeID(string), CFStringGetTypeID()) << c.probe;
    EXPECT_TRUE(CFEqual(string, c.same)) << c.probe;
    EXPECT_EQ(Text(string), c.text);
    // Retaining returns its argument, and the release below balances it. Both must work on an
    // object that lies in the image's data and was never allocated.
    EXPECT_EQ(CFRetain(string), string);
    CFRelease(string);
  }
}

TEST(MachOLoader, ImportsOfTheSameAbiReachTheCLibrary) {
  // Exact comparisons suit these inputs, whose results are whole or exactly representable: 10 to
  // the power 2 is 100, the logarithm of 1000 is 3, and 7.5 - 3 * 2 is 1.5.
  EXPECT_EQ(Probe<float(float)>("FixtureExp10f")(2.0f), 100.0f);
  EXPECT_EQ(Probe<float(float)>("FixtureLog10f")(1000.0f), 3.0f);
  EXPECT_EQ(Probe<double(double, double)>("FixtureFmod")(7.5, 2.0), 1.5);
  // The sum is 256, one more than a byte holds, so a result cut to eight bits would show up as 0.
  const unsigned char bytes[] = {1, 2, 3, 250};
  EXPECT_EQ(Probe<int(const unsigned char*, std::size_t)>("FixtureCopySum")(bytes, sizeof bytes),
            256);
  unsigned char zeroed[32];
  std::memset(zeroed, 0xEE, sizeof zeroed);
  // Clears bytes 4 to 23. The 4 bytes before and the 8 after must keep 0xEE, which catches a wrong
  // start, a wrong length or swapped arguments.
  Probe<void(void*, std::size_t)>("FixtureZero")(zeroed + 4, 20);
  for (std::size_t i = 0; i < sizeof zeroed; ++i) {
    EXPECT_EQ(zeroed[i], i >= 4 && i < 24 ? 0 : 0xEE) << "byte " << i;
  }
}

TEST(MachOLoader, TheMacsStaticMutexLocksAndAnUninitialisedOneIsRefused) {
  // Starts at -1, a value not expected in any slot, so a result the probe failed to write cannot
  // pass for success.
  int results[4] = {-1, -1, -1, -1};
  Probe<void(int*)>("FixtureMutex")(results);
  EXPECT_EQ(results[0], 0) << "lock";
  EXPECT_EQ(results[1], EBUSY) << "trylock while held";
  EXPECT_EQ(results[2], 0) << "unlock";
  EXPECT_EQ(results[3], 0) << "trylock when free";
  // A signature of zero must be reported as an error, not treated as a free mutex.
  EXPECT_EQ(Probe<int()>("FixtureLockUninitialised")(), EINVAL);
}

TEST(MachOLoader, SyslogFormatsTheVariadicArguments) {
  ::openlog("macho-test", LOG_PERROR | LOG_NDELAY, LOG_USER);
  // LOG_PERROR above makes syslog copy its messages to standard error, which is where the test
  // reads the line back.
  testing::internal::CaptureStderr();
  Probe<void(const char*, int, double)>("FixtureLog")("word", 42, 2.5);
  const std::string logged = testing::internal::GetCapturedStderr();
  ::closelog();
  EXPECT_NE(logged.find("fixture word 42 2.50"), std::string::npos) << logged;
}

TEST(MachOLoaderDeathTest, AStackOverrunEndsTheProcessThroughTheProtector) {
  // Looked up before the death test, so that a missing export is reported in this process and not
  // inside the child.
  auto overrun = Probe<void(std::size_t)>("FixtureOverrun");
  Probe<void(std::size_t)>("FixtureOverrun")(4);  // within its buffer: nothing happens
  // The statement runs in a child process, and the text is matched against that child's standard
  // error. Here 64 bytes go into a buffer of 8.
  EXPECT_DEATH(overrun(64), "stack smashing detected");
}

// --- Through the program, as a user loads a bundle ---

fs::path FixtureBundle(const fs::path& root, const std::string& name, const fs::path& executable,
                       const std::string& function = "FixturePlugIn_Create") {
  // Whichever file is passed in, it is installed under the name Fixture, which the Info.plist and
  // Executable() below both rely on.
  return MakeBundle(root, name, InfoPlist("Fixture", function), executable, "Fixture");
}

fs::path Executable(const fs::path& bundle) { return bundle / "Contents" / "MacOS" / "Fixture"; }

// Copies byte by byte, since fields in a file need not be aligned, and returns zero when the value
// would reach past the end. The result is in this machine's byte order, which matches the
// little-endian fields of the fixture.
template <typename T>
T ReadAt(const std::string& bytes, std::size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}
// The assertion leaves this helper alone: the caller goes on, with the test marked as failed and
// the bytes unchanged.
template <typename T>
void WriteAt(std::string& bytes, std::size_t offset, T value) {
  ASSERT_LE(offset + sizeof(T), bytes.size());
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// The offset of the first load command of a kind, walking the commands after the 32-byte header.
constexpr uint32_t kSegment64 = 0x19, kDyldInfoOnly = 0x80000022;
// The number of commands is at offset 16 of the header, and each command begins with its kind and
// its size. A segment's name follows at offset 8 in a field of 16 bytes that may lack a
// terminator, hence the bounded comparison. Without a match the test fails and 0 is returned.
std::size_t FindCommand(const std::string& file, uint32_t kind, const char* segment = nullptr) {
  std::size_t at = 32;
  for (uint32_t i = 0, count = ReadAt<uint32_t>(file, 16); i < count; ++i) {
    const auto cmd = ReadAt<uint32_t>(file, at), size = ReadAt<uint32_t>(file, at + 4);
    if (cmd == kind &&
        (segment == nullptr || std::strncmp(file.data() + at + 8, segment, 16) == 0)) {
      return at;
    }
    at += size;
  }
  ADD_FAILURE() << "no load command " << kind;
  return 0;
}

// A universal file of the slices, each on a 4096-byte boundary, as the Mac's tools lay one out.
std::string Universal(const std::vector<std::pair<uint32_t, std::string>>& slices) {
  // The universal header is big-endian even when the slices are not, so its fields are swapped
  // before being written.
  auto big = [](uint32_t value) { return __builtin_bswap32(value); };
  std::string file(4096, '\0');
  WriteAt<uint32_t>(file, 0, big(0xCAFEBABE));
  WriteAt<uint32_t>(file, 4, big(static_cast<uint32_t>(slices.size())));
  for (std::size_t i = 0; i < slices.size(); ++i) {
    // The header takes 8 bytes and each record 20, so the first two records start at 8 and 28. The
    // subtype, at offset 4 of a record, stays zero.
    const std::size_t record = 8 + i * 20;
    WriteAt<uint32_t>(file, record, big(slices[i].first));
    // The file has been padded to a multiple of 4096 by now, so its current size is where the
    // slice will begin. This has to be written before the slice is appended.
    WriteAt<uint32_t>(file, record + 8, big(static_cast<uint32_t>(file.size())));
    WriteAt<uint32_t>(file, record + 12, big(static_cast<uint32_t>(slices[i].second.size())));
    // Alignment is given as a power of two: 2 to the 12th is 4096.
    WriteAt<uint32_t>(file, record + 16, big(12));
    file += slices[i].second;
    // Rounds up to the next boundary: 5000 bytes become 9095 / 4096 = 2 blocks, or 8192, while
    // 8192 stays as it is.
    file.resize((file.size() + 4095) / 4096 * 4096, '\0');
  }
  return file;
}

constexpr uint32_t kCpuX86_64 = 0x01000007, kCpuArm64 = 0x0100000C;

// A copy of the fixture as another slice: the same bytes, another CPU type.
std::string AsArm64(std::string file) {
  WriteAt<uint32_t>(file, 4, kCpuArm64);
  return file;
}

// Goes the whole way in a separate process: the bundle is loaded, the factory called and the
// fixture's one property read.
ProgramResult GetManufacturer(const fs::path& bundle, const fs::path& settings) {
  return RunProgram(
      {"get", "plugin", "lmak", "--bundle", bundle.string(), "--settings", settings.string()});
}

// Thin, universal, and without an export trie (the factory then comes from the symbol table).
TEST(MachOLoader, ThinAndUniversalBundlesLoadThroughTheLoadersRulesAndAnswer) {
  TempDir dir;
  const fs::path thin = FixtureBundle(dir.path(), "Thin", kFixture);
  const fs::path universal = FixtureBundle(dir.path(), "Universal", kFixture);
  const fs::path noTrie = FixtureBundle(dir.path(), "NoTrie", kFixture);
  const std::string bytes = ReadFile(kFixture);
  // The arm64 slice comes first, so a loader that simply took the first slice would fail here.
  WriteFile(Executable(universal), Universal({{kCpuArm64, AsArm64(bytes)}, {kCpuX86_64, bytes}}));
  std::string untried = bytes;
  // A size of zero says that there is no trie, while the symbol table is left intact.
  WriteAt<uint32_t>(untried, FindCommand(untried, kDyldInfoOnly) + 44, 0);  // export_size
  WriteFile(Executable(noTrie), untried);
  for (const fs::path& bundle : {thin, universal, noTrie}) {
    const auto result = GetManufacturer(bundle, dir.path() / "settings.plist");
    EXPECT_EQ(result.status, 0) << bundle << ": " << result.err;
    EXPECT_NE(result.out.find("\"Fixture Maker\""), std::string::npos)
        << bundle << ": " << result.out;
  }
}

// Ways to damage a copy of the fixture.
void Halve(std::string& bytes) { bytes.resize(bytes.size() / 2); }
// Less than the 32 bytes of the header, so the load commands are not even reached.
void CutInTheHeader(std::string& bytes) { bytes.resize(20); }
void MakeArm64(std::string& bytes) { bytes = AsArm64(bytes); }
void LeaveOnlyArm64(std::string& bytes) { bytes = Universal({{kCpuArm64, AsArm64(bytes)}}); }
// The first BIND_OPCODE_SET_DYLIB_ORDINAL_IMM of the binds names ordinal 15.
void BindBeyondTheLibraries(std::string& bytes) {
  // The offset and the size of the bind opcodes are at 16 and 20 in this command.
  const std::size_t info = FindCommand(bytes, kDyldInfoOnly);
  const auto begin = bytes.begin() + ReadAt<uint32_t>(bytes, info + 16);
  const auto end = begin + ReadAt<uint32_t>(bytes, info + 20);
  // The high four bits hold the opcode and the low four its operand, so 0x1F below is the same
  // opcode with operand 15.
  const auto at = std::find_if(begin, end, [](char op) { return (op & 0xF0) == 0x10; });
  ASSERT_NE(at, end) << "no ordinal in the binds";
  *at = 0x1F;
}
void MoveDataPastTheEnd(std::string& bytes) {
  // A segment that starts where the file ends has no bytes left to map.
  WriteAt<uint64_t>(bytes, FindCommand(bytes, kSegment64, "__DATA") + 40, bytes.size());  // fileoff
}

// The step and the cause are matched separately in the program's message, so a case fails if the
// right complaint comes from the wrong stage of loading.
struct DamagedCase {
  const char* name;
  void (*damage)(std::string& bytes);  // none: the file as built
  const char* executable;
  const char* factory;
  const char* step;
  const char* cause;  // a part of the message that says what was wrong
};

TEST(MachOLoader, EachDamagedFileIsRefusedInOneLineWithExitStatusThree) {
  TempDir dir;
  // clang-format off
  const DamagedCase cases[] = {
      {"truncated", Halve, HOST_TEST_MACHO_FIXTURE, "FixturePlugIn_Create", kStepOpenExecutable, "runs past the end of the file"},
      {"truncated in the header", CutInTheHeader, HOST_TEST_MACHO_FIXTURE, "FixturePlugIn_Create", kStepOpenExecutable, "truncated"},
      {"another CPU type", MakeArm64, HOST_TEST_MACHO_FIXTURE, "FixturePlugIn_Create", kStepOpenExecutable, "built for arm64, not x86_64"},
      {"a universal file without x86_64", LeaveOnlyArm64, HOST_TEST_MACHO_FIXTURE, "FixturePlugIn_Create", kStepOpenExecutable, "a universal file without an x86_64 slice (it holds arm64)"},
      {"an import the host does not bind", nullptr, HOST_TEST_MACHO_UNKNOWN_IMPORT, "FixturePlugIn_Create", kStepOpenExecutable, "imports without a binding in this host: _fixture_unbound (from /usr/lib/libSystem.B.dylib)"},
      {"a bind to a library the file does not name", BindBeyondTheLibraries, HOST_TEST_MACHO_FIXTURE, "FixturePlugIn_Create", kStepOpenExecutable, "is bound to library ordinal 15, and the file names 2 libraries"},
      {"a segment beyond the file", MoveDataPastTheEnd, HOST_TEST_MACHO_FIXTURE, "FixturePlugIn_Create", kStepOpenExecutable, "segment __DATA runs past the end of the file"},
      {"a factory that is data", nullptr, HOST_TEST_MACHO_FIXTURE, "FixtureData", kStepFindFactoryFunction, "is not a function (a data symbol)"},
      {"a factory the image only imports", nullptr, HOST_TEST_MACHO_FIXTURE, "CFRetain", kStepFindFactoryFunction, "missing symbol CFRetain"},
  };
  // clang-format on
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case a folder of its own, so no case sees the files of another.
    const fs::path bundle =
        FixtureBundle(dir.path(), "Damaged" + std::to_string(made++), c.executable, c.factory);
    // The damage is done to bytes read into memory and written over the bundle's copy; the built
    // fixture stays whole for the other cases.
    if (c.damage != nullptr) {
      std::string bytes = ReadFile(c.executable);
      c.damage(bytes);
      WriteFile(Executable(bundle), bytes);
    }
    const auto result = GetManufacturer(bundle, dir.path() / "settings.plist");
    // A crash is told apart from a refusal: a process ended by a signal has no exit status of its
    // own.
    EXPECT_EQ(result.signal, 0) << "the host crashed";
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    // Exactly one line break: neither silence nor a message spread over several lines passes.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find("cannot load " + bundle.string() + ": " + c.step), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(c.cause), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace host_test
