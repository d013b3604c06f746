/*
 * Runs SettingsStore against real files in temporary folders and checks both its answers and what
 * is left on disk. A store reads its file when constructed, and a write reads the file again
 * before changing one key, so many tests open a second store on the same path to see what was
 * saved rather than what is in memory. Bad files take different paths: damaged property lists are
 * moved aside, unreadable paths are kept and refuse writes, and foreign or non-regular files make
 * the constructor throw. Small builders produce XML and binary lists of chosen depth, and forked
 * children stand in for competing or killed writers.
 */
#include "settings_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace plugin_host {
namespace {

using host_test::ReadFile;
using host_test::TempDir;
using host_test::WriteFile;

// Collects what a store reports. The callback from sink() captures this object's address, so a
// Warnings must stay in place and outlive each store that was given its sink; declaring it before
// the store ensures that, since locals are destroyed in reverse order.
struct Warnings {
  std::vector<std::string> seen;
  SettingsStore::Warning sink() {
    return [this](const std::string& warning) { seen.push_back(warning); };
  }
};

// Lists direct children only, without "." and "..", in whatever order the system returns them.
// Callers that expect more than one entry must sort before comparing.
std::vector<std::filesystem::path> Entries(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    entries.push_back(entry.path());
  return entries;
}

TEST(SettingsStore, ValuesWrittenInOneStoreAreReadBackByTheNext) {
  TempDir dir;
  // Nothing here creates the "state" folder, so the first write has to make it.
  const auto file = dir.path() / "state" / "plug-in.plist";
  Warnings warnings;
  const SInt32 seven = 7;
  // 48000.5 has an exact binary form, so the later comparison can demand equality, and its
  // fraction would be lost if the number were stored as an integer.
  const Float64 rate = 48000.5;
  {
    SettingsStore store(file, warnings.sink());
    CfRef<CFNumberRef> integer(CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven));
    CfRef<CFNumberRef> real(CFNumberCreate(nullptr, kCFNumberFloat64Type, &rate));
    ASSERT_TRUE(store.Write("box acquired", kCFBooleanFalse));
    ASSERT_TRUE(store.Write("count", integer.get()));
    ASSERT_TRUE(store.Write("rate", real.get()));
    ASSERT_TRUE(store.Write("box name", CFSTR("Studio Loop")));
  }
  // The first store is gone by now, so each value read below has to come from the file.
  SettingsStore store(file, warnings.sink());
  CfRef<CFPropertyListRef> flag(store.Copy("box acquired"));
  ASSERT_TRUE(flag);
  ASSERT_EQ(CFGetTypeID(flag.get()), CFBooleanGetTypeID());
  EXPECT_FALSE(CFBooleanGetValue(static_cast<CFBooleanRef>(flag.get())));

  CfRef<CFPropertyListRef> count(store.Copy("count"));
  // The type is checked before the cast because static_cast on a Core Foundation reference
  // verifies nothing; a failed check ends the test before a wrong type is used.
  ASSERT_TRUE(count && CFGetTypeID(count.get()) == CFNumberGetTypeID());
  SInt32 readCount = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(count.get()), kCFNumberSInt32Type, &readCount);
  EXPECT_EQ(readCount, 7);

  CfRef<CFPropertyListRef> real(store.Copy("rate"));
  ASSERT_TRUE(real && CFGetTypeID(real.get()) == CFNumberGetTypeID());
  Float64 readRate = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(real.get()), kCFNumberFloat64Type, &readRate);
  EXPECT_EQ(readRate, rate);

  CfRef<CFPropertyListRef> name(store.Copy("box name"));
  ASSERT_TRUE(name && CFGetTypeID(name.get()) == CFStringGetTypeID());
  EXPECT_EQ(ToStdString(static_cast<CFStringRef>(name.get())), "Studio Loop");
  // A missing key gives null and counts as an ordinary answer: the warning list is still empty
  // afterwards.
  EXPECT_EQ(store.Copy("never written"), nullptr);
  EXPECT_TRUE(warnings.seen.empty());
}

TEST(SettingsStore, WritesLeaveOnlyTheFinishedFileBehind) {
  TempDir dir;
  const auto file = dir.path() / "plug-in.plist";
  SettingsStore store(file, nullptr);
  // Five writes in a row: a temporary file left by any of them would show up as a second entry in
  // the folder.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(store.Write("box acquired", i % 2 ? kCFBooleanTrue : kCFBooleanFalse));
  EXPECT_EQ(Entries(dir.path()), std::vector<std::filesystem::path>{file});
  EXPECT_NE(ReadFile(file).find("<key>box acquired</key>"), std::string::npos);
}

// Writers killed mid-write leave their temporary files; the next write removes those, but not one
// a live writer still holds, nor files of other names.
TEST(SettingsStore, TemporaryFilesOfKilledWritersAreRemovedByTheNextWrite) {
  TempDir dir;
  const auto file = dir.path() / "plug-in.plist";
  // The delay before the kill grows from 500 to 4283 microseconds (500 + 97 * 39) over the 40
  // runs, so the signal lands at different stages of a write.
  for (int run = 0; run < 40; ++run) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SettingsStore store(file, nullptr);
      // The loop has no exit: the child ends only by SIGKILL and so never returns into the test
      // framework.
      for (int i = 0;; ++i) store.Write("count", i % 2 ? kCFBooleanTrue : kCFBooleanFalse);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 97 * run));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // This name has the full form of a temporary file, with six characters after "tmp-", so only the
  // lock taken below can save it from removal.
  const auto live = dir.path() / "plug-in.plist.tmp-Live01";
  // Each name departs from that form in one way: five characters in place of six, another settings
  // file's name in front, or something added at the end.
  const auto others = {dir.path() / "plug-in.plist.tmp-short",
                       dir.path() / "other.plist.tmp-Abc123",
                       dir.path() / "plug-in.plist.tmp-Abc123.bak"};
  WriteFile(live, "being written");
  // A flock belongs to the open file description, so this one also conflicts with a descriptor the
  // store opens in the same process. The kernel drops such locks when a process dies, which is how
  // the files of killed writers can be told from this one.
  const int held = ::open(live.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  for (const auto& other : others) WriteFile(other, "not ours");

  SettingsStore store(file, nullptr);
  ASSERT_TRUE(store.Write("box acquired", kCFBooleanTrue));
  ::close(held);
  std::vector<std::filesystem::path> expected{file, live};
  expected.insert(expected.end(), others.begin(), others.end());
  std::sort(expected.begin(), expected.end());
  // Both lists are sorted because directory order is unspecified. The comparison is exact, so it
  // catches a leftover temporary file as well as one removed by mistake.
  auto entries = Entries(dir.path());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, expected);
  SettingsStore again(file, nullptr);
  EXPECT_NE(again.Copy("box acquired"), nullptr);
}

TEST(SettingsStore, AWriteKeepsTheFileMode) {
  // The trace prints these in decimal: 0644 appears as 420, 0640 as 416 and 0600 as 384.
  for (const auto mode : {0644, 0640, 0600}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const auto file = dir.path() / "plug-in.plist";
    WriteFile(file, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
    // The mode is set explicitly, since the one a new file gets depends on the process's umask.
    ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(mode)), 0);
    SettingsStore store(file, nullptr);
    ASSERT_TRUE(store.Write("box acquired", kCFBooleanTrue));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(mode));
  }
}

// The host's records live beside the plug-in's settings, where the plug-in cannot reach them.
TEST(SettingsStore, ASectionIsReadBackAndTheStorageInterfaceCannotReplaceIt) {
  TempDir dir;
  const auto file = dir.path() / "plug-in.plist";
  // Braced pairs whose first element is a string become JSON objects, so this is nested objects,
  // not arrays. It mixes a real, an integer, strings and a boolean so that each has to survive the
  // trip through the property list.
  const nlohmann::json records = {
      {"devices", {{"Device_UID", {{"device", {{"nsrt", 48000.0}}}, {"mute", {{"bcvl", 1}}}}}}},
      {"boxes", {{"Box_UID", {{"box", {{"lnam", "Studio"}}}}}}},
      {"flag", true}};
  {
    SettingsStore store(file, nullptr);
    // The section calls return an error text, so an empty string means success.
    ASSERT_EQ(store.WriteSection("host", records), "");
    Warnings warnings;
    SettingsStore shared(file, warnings.sink());
    EXPECT_EQ(shared.Copy("host"), nullptr);
    EXPECT_FALSE(shared.Write("host", kCFBooleanTrue));
    EXPECT_FALSE(shared.Delete("host"));
    // Three calls named the reserved key, but together they give a single warning.
    EXPECT_EQ(warnings.seen.size(), 1u);
  }
  SettingsStore store(file, nullptr);
  EXPECT_EQ(store.Section("host"), records);
  // An absent section comes back as an empty object rather than null, so callers can look things
  // up in it without a check.
  EXPECT_EQ(store.Section("nothing here"), nlohmann::json::object());
}

TEST(SettingsStore, DeleteRemovesTheKeyFromTheFile) {
  TempDir dir;
  const auto file = dir.path() / "plug-in.plist";
  {
    SettingsStore store(file, nullptr);
    ASSERT_TRUE(store.Write("a", kCFBooleanTrue));
    ASSERT_TRUE(store.Write("b", kCFBooleanTrue));
    ASSERT_TRUE(store.Delete("a"));
    // Deleting a key that does not exist succeeds, because the wanted state already holds; false
    // is for a refused or failed change.
    EXPECT_TRUE(store.Delete("never there"));
  }
  SettingsStore store(file, nullptr);
  EXPECT_EQ(store.Copy("a"), nullptr);
  EXPECT_NE(store.Copy("b"), nullptr);
}

TEST(SettingsStore, AValueOfAnotherTypeIsRefusedAndNothingIsWritten) {
  TempDir dir;
  const auto file = dir.path() / "plug-in.plist";
  Warnings warnings;
  SettingsStore store(file, warnings.sink());
  // A CFUUID is a valid Core Foundation object but not one of the property list types, so it
  // cannot be saved.
  CfRef<CFUUIDRef> uuid(
      CFUUIDCreateFromString(nullptr, CFSTR("443ABAB8-E7B3-491A-B985-BEB9187030DB")));
  ASSERT_TRUE(uuid);
  EXPECT_FALSE(store.Write("uuid", uuid.get()));
  // The refused value must not linger in memory either, or this store would report a setting that
  // the next one cannot find.
  EXPECT_EQ(store.Copy("uuid"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(warnings.seen.size(), 1u);
}

// Leaves the plist element open: each user appends the body and the closing tag, or omits the
// closing tags to make a damaged file.
constexpr const char* kHeader = "<?xml version=\"1.0\"?><plist version=\"1.0\">";

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A dictionary holding "x": arrays nested that deep, in XML.
std::string NestedXml(int arrays, const std::string& open = "<array>",
                      const std::string& close = "</array>") {
  // The dictionary counts as a level too. With arrays = 2 the body is dict, array, array; with 31
  // it is 32 levels deep, which the tests expect to be read, and with 32 it is 33 levels, which
  // they expect to be refused.
  return std::string(kHeader) + "<dict><key>x</key>" + Repeat(open, arrays) +
         Repeat(close, arrays) + "</dict></plist>";
}

// A binary property list of the given objects (each its marker byte and what follows, with
// one-byte references), the first one on top.
std::string BinaryPlist(const std::vector<std::string>& objects) {
  // The layout is an 8-byte header, the objects, a table of 4-byte offsets and a 32-byte trailer.
  // Four objects of 5, 2, 3 and 1 bytes start at 8, 13, 15 and 18, so the table starts at 19 and
  // the whole list takes 19 + 16 + 32 = 67 bytes.
  std::string out = "bplist00";
  std::vector<std::uint32_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out += object;
  }
  // Must be taken before the offsets are appended, as the trailer has to point at the table's
  // first byte.
  const auto table = static_cast<std::uint64_t>(out.size());
  for (std::uint32_t offset : offsets)
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((offset >> shift) & 0xff);
  // Numbers are stored most significant byte first: 19 becomes seven zero bytes and then 0x13.
  auto be64 = [&out](std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
  };
  // The zero bytes need a string of explicit length, because a literal passed as a C string would
  // end at the first of them. These 8 bytes and the three 8-byte numbers make up the trailer:
  // object count, index of the top object and position of the table.
  out += std::string(6, '\0') + '\x04' + '\x02';  // 4-byte offsets, 2-byte references
  be64(objects.size());
  be64(0);
  be64(table);
  return out;
}

// Writes an object's index as the two-byte reference announced in the trailer, high byte first:
// Ref(300) gives 0x01, 0x2C.
std::string Ref(std::size_t object) {
  return {static_cast<char>((object >> 8) & 0xff), static_cast<char>(object & 0xff)};
}

// Object i an array holding object i + 1 (twice when doubled); the last an empty array.
std::string NestedBinary(std::size_t depth, bool doubled = false, bool cycle = false) {
  // The high half of each marker says array and the low half gives its length: 0xA0 is empty, 0xA1
  // holds one reference and 0xA2 two. Doubling keeps the file tiny while its expansion explodes:
  // depth 30 takes 306 bytes, yet following each reference visits 2^30 - 1 arrays. With cycle the
  // last array points back to object 0, so following references never ends.
  std::vector<std::string> objects;
  for (std::size_t i = 0; i + 1 < depth; ++i)
    objects.push_back(doubled ? "\xA2" + Ref(i + 1) + Ref(i + 1) : "\xA1" + Ref(i + 1));
  objects.push_back(cycle ? "\xA1" + Ref(0) : "\xA0");
  return BinaryPlist(objects);
}

std::vector<std::filesystem::path> MovedAside(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : Entries(file.parent_path())) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (entry.filename().string().rfind(file.filename().string() + ".corrupt-", 0) == 0)
      aside.push_back(entry);
  }
  return aside;
}

// A property list that cannot be read as settings (nested too deep for libplist's recursive
// copy, free and binary parser included) is moved aside with a warning, never overwritten; the
// file written in its place keeps its mode.
TEST(SettingsStore, AFileOfOursThatCannotBeReadIsMovedAsideAndItsModeKept) {
  // Cases that give no name use the usual one. The last case needs its own: its content is no
  // property list, which under an ordinary name is an error, but under a name of the temporary
  // form it is moved aside like a damaged file.
  struct Case {
    const char* what;
    std::string content;
    std::string name = "plug-in.plist";
  };
  // clang-format off
  const Case cases[] = {
      {"cut short", std::string(kHeader) + "<dict><key>a</key>"},
      {"not a dictionary", std::string(kHeader) + "<array><true/></array></plist>"},
      {"one level too deep", NestedXml(32)},
      {"100k arrays deep", NestedXml(100000)},
      {"100k dictionaries deep", NestedXml(100000, "<dict><key>k</key>", "</dict>")},
      {"closers hidden in comments", NestedXml(100000, "<array><!-- </array> -->")},
      {"binary, 100k arrays deep", NestedBinary(100000)},
      {"binary, 2^30 nodes in 30 levels", NestedBinary(30, true)},
      {"binary, an array holding itself", NestedBinary(3, false, true)},
      {"binary, cut short", NestedBinary(3).substr(0, 20)},
      {"a temporary name", "garbage", "plug-in.plist.tmp-Ab12Cd"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto file = dir.path() / c.name;
    WriteFile(file, c.content);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    Warnings warnings;
    SettingsStore store(file, warnings.sink());
    // The constructor alone reads, warns and moves the file; nothing has been written yet.
    ASSERT_EQ(warnings.seen.size(), 1u);
    EXPECT_NE(warnings.seen[0].find("moved aside"), std::string::npos) << warnings.seen[0];
    EXPECT_EQ(store.Copy("x"), nullptr);
    const auto aside = MovedAside(file);
    ASSERT_EQ(aside.size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure does not print both strings, which for the
    // deepest XML cases run to over a megabyte.
    EXPECT_TRUE(ReadFile(aside[0]) == c.content);

    ASSERT_TRUE(store.Write("box acquired", kCFBooleanTrue));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The damaged file has left this path before the write, so its mode has to be remembered by
    // the store and given to the new file.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    SettingsStore again(file, nullptr);
    EXPECT_NE(again.Copy("box acquired"), nullptr);
  }
}

// Within the limits, XML and binary files alike are read, and comments hide no element.
TEST(SettingsStore, FilesNestedToTheLimitAreRead) {
  // clang-format off
  const std::pair<const char*, std::string> cases[] = {
      {"xml, 31 arrays in the dictionary", NestedXml(31)},
      {"xml, tags in comments and CDATA", std::string(kHeader) + "<!-- <array> --><dict><key>x</key><string><![CDATA[</dict>]]></string></dict></plist>"},
      {"binary", BinaryPlist({"\xD1" + Ref(1) + Ref(2), "\x51x", "\xA1" + Ref(3), "\x09"})},
  };
  // clang-format on
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    TempDir dir;
    const auto file = dir.path() / "plug-in.plist";
    WriteFile(file, content);
    Warnings warnings;
    SettingsStore store(file, warnings.sink());
    // The streamed part is evaluated only when the check fails, so the first element is not
    // touched while the list is empty.
    EXPECT_TRUE(warnings.seen.empty()) << warnings.seen[0];
    EXPECT_TRUE(MovedAside(file).empty());
    ASSERT_TRUE(store.Write("box acquired", kCFBooleanTrue));
    // The write touched another key, so "x" must be carried over into the new file.
    EXPECT_NE(ReadFile(file).find("<key>x</key>"), std::string::npos);
  }
}

// A file that is no property list was never ours: it is an error, and nothing changes.
TEST(SettingsStore, AFileThatIsNoPropertyListIsAnErrorAndIsLeftAsItIs) {
  // clang-format off
  const std::string cases[] = {
      "this is not a property list",
      "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n",
      "{\"plugin-host\": {}}",
      "<?xml version=\"1.0\"?><config><dict/></config>",
  };
  // clang-format on
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    TempDir dir;
    const auto file = dir.path() / "passwd";
    WriteFile(file, content);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // The refusal comes from the constructor, so no store exists that could later write over the
    // file.
    try {
      SettingsStore store(file, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(file.string() + " is not a property list"), std::string::npos)
          << message;
    }
    // Being the sole entry shows that no copy was moved aside and no temporary file was made.
    EXPECT_EQ(Entries(dir.path()), std::vector<std::filesystem::path>{file});
    EXPECT_EQ(ReadFile(file), content);
  }
}

// An empty file holds no settings and nothing to keep aside; it is written over in its mode.
TEST(SettingsStore, AnEmptyFileIsNoSettings) {
  TempDir dir;
  const auto file = dir.path() / "plug-in.plist";
  WriteFile(file, "");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  Warnings warnings;
  SettingsStore store(file, warnings.sink());
  // Reading an empty file is no error and gives no warning, but the file does exist, so its 0640
  // must carry over to the one written now.
  ASSERT_TRUE(store.Write("box acquired", kCFBooleanTrue));
  EXPECT_TRUE(warnings.seen.empty());
  EXPECT_EQ(Entries(dir.path()), std::vector<std::filesystem::path>{file});
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(SettingsStore, EachFileMovedAsideKeepsItsOwnCopy) {
  TempDir dir;
  const auto file = dir.path() / "plug-in.plist";
  // An opening plist tag is enough for these to be treated as damaged settings rather than as a
  // foreign file.
  const std::string contents[] = {"<plist>first", "<plist>second", "<plist>third"};
  for (const auto& content : contents) {
    // Each round starts with a free path because the store before it moved its file away. The
    // names chosen for the copies must differ although the rounds follow each other within
    // moments.
    WriteFile(file, content);
    SettingsStore store(file, nullptr);
  }
  std::vector<std::string> aside;
  for (const auto& entry : Entries(dir.path())) aside.push_back(ReadFile(entry));
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(aside, (std::vector<std::string>{"<plist>first", "<plist>second", "<plist>third"}));
}

// Root writing a user's file, or the file that replaces a user's damaged one, leaves it the
// user's.
TEST(SettingsStore, RootWritingAnotherUsersFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can write another user's file";
  constexpr uid_t kNobody = 65534;
  // The first content is a valid empty dictionary; the second is cut short, so it is moved aside
  // and the write has to create a new file.
  for (const std::string& content :
       {std::string(kHeader) + "<dict/></plist>", std::string(kHeader) + "<dict>"}) {
    SCOPED_TRACE(content);
    TempDir dir;
    const auto file = dir.path() / "plug-in.plist";
    WriteFile(file, content);
    // Ownership is set by number, so no account with this id has to exist.
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    SettingsStore store(file, nullptr);
    ASSERT_TRUE(store.Write("box acquired", kCFBooleanTrue));
    // The second write starts from the file the first one produced, so ownership must hold across
    // repeated replacement, not just once.
    ASSERT_TRUE(store.Write("box acquired", kCFBooleanFalse));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kNobody);
    EXPECT_EQ(info.st_gid, kNobody);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
  }
}

// Each write reads the file afresh and changes only its own key: what another writer saved
// since this one read stays.
TEST(SettingsStore, AWriteKeepsWhatAnotherWriterSavedSince) {
  TempDir dir;
  const auto file = dir.path() / "plug-in.plist";
  // Both stores open before the file exists, so neither has seen the other's keys. If a write
  // saved only what its store remembered, the write of "b" would erase "a".
  SettingsStore first(file, nullptr), second(file, nullptr);
  // Makes an updater that ignores the old entry and returns a new one. It keeps only the pointer,
  // which is fine for string literals because they live as long as the program.
  auto record = [](const char* value) {
    return [value](const nlohmann::json&) { return nlohmann::json{{"lnam", value}}; };
  };
  ASSERT_TRUE(first.Write("a", kCFBooleanTrue));
  ASSERT_TRUE(second.Write("b", kCFBooleanTrue));
  // The objects along the path do not exist yet and are created by the update; the next call then
  // adds "y" beside "x" under the same parents.
  ASSERT_EQ(first.UpdateSection("host", {"boxes", "uid", "x"}, record("X")), "");
  ASSERT_EQ(second.UpdateSection("host", {"boxes", "uid", "y"}, record("Y")), "");
  EXPECT_NE(first.Copy("b"), nullptr);  // read back at its own write
  SettingsStore after(file, nullptr);
  EXPECT_NE(after.Copy("a"), nullptr);
  EXPECT_NE(after.Copy("b"), nullptr);
  EXPECT_EQ(
      after.Section("host"),
      (nlohmann::json{{"boxes", {{"uid", {{"x", {{"lnam", "X"}}}, {"y", {{"lnam", "Y"}}}}}}}}));
}

// Writers in many processes, each setting its own key over and over (the plug-in's keys, and
// entries of the host's records), lose nothing to each other: every key ends at its last value.
TEST(SettingsStore, RacingWritersInManyProcessesLoseNoUpdate) {
  constexpr int kWriters = 8, kSets = 50;
  TempDir dir;
  const auto file = dir.path() / "plug-in.plist";
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status, as a failed check here would not reach the
    // parent's results. It leaves with _exit, so it neither continues the parent's test nor runs
    // exit handlers inherited from it.
    if (child == 0) {
      SettingsStore store(
          file, [](const std::string& why) { std::fprintf(stderr, "%s\n", why.c_str()); });
      const std::string name = "writer " + std::to_string(writer);
      bool saved = true;
      // Values start at 1, so the 0 used as a default in the final checks can only mean that
      // nothing was stored.
      for (SInt32 set = 1; set <= kSets; ++set) {
        if (writer % 2 == 0) {
          CfRef<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &set));
          // The call stands before "&& saved" so that it still runs after an earlier failure; the
          // other way round, short-circuiting would skip the remaining writes.
          saved = store.Write(name, number.get()) && saved;
        } else {
          saved = store
                      .UpdateSection("host", {"devices", "uid", name},
                                     [set](const nlohmann::json&) {
                                       return nlohmann::json{{"lcdv", set}};
                                     })
                      .empty() &&
                  saved;
        }
      }
      ::_exit(saved ? 0 : 1);
    }
    children.push_back(child);
  }
  // All children must have ended before the file is read, or a value could still be short of its
  // last one.
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  SettingsStore store(file, nullptr);
  const nlohmann::json records = store.Section("host");
  for (int writer = 0; writer < kWriters; ++writer) {
    const std::string name = "writer " + std::to_string(writer);
    SCOPED_TRACE(name);
    if (writer % 2 == 0) {
      CfRef<CFPropertyListRef> value(store.Copy(name));
      ASSERT_TRUE(value && CFGetTypeID(value.get()) == CFNumberGetTypeID());
      SInt32 last = 0;
      CFNumberGetValue(static_cast<CFNumberRef>(value.get()), kCFNumberSInt32Type, &last);
      EXPECT_EQ(last, kSets);
    } else {
      // Each "/" with a string adds one step to the pointer, so a name containing a space needs no
      // special care. A missing entry gives 0 and fails the comparison.
      EXPECT_EQ(records.value("/devices/uid"_json_pointer / name / "lcdv", 0), kSets) << records;
    }
  }
}

// Writers take turns by the lock of the file's folder, which a writer of another process holds.
TEST(SettingsStore, AWriteWaitsWhileAnotherWriterHoldsTheLock) {
  TempDir dir;
  const auto file = dir.path() / "plug-in.plist";
  SettingsStore store(file, nullptr);
  const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  // The lock is tied to this open description, so it blocks the store's own descriptor even though
  // both are in one process. It is taken after the store is constructed, so only the write has to
  // wait for it.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::atomic<bool> saved{false};
  std::thread writer([&] { saved = store.Write("box acquired", kCFBooleanTrue); });
  // Gives the thread time to reach the lock. The file must still be absent, and the lock must be
  // released before join, or both threads would wait for each other.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(file));
  ::close(held);
  writer.join();
  EXPECT_TRUE(saved);
  EXPECT_NE(ReadFile(file).find("box acquired"), std::string::npos);
}

// Only a missing file means no settings: a path that exists but cannot be read is kept as it is.
TEST(SettingsStore, APathThatCannotBeReadIsKeptAndNeverWritten) {
  TempDir dir;
  const auto blocker = dir.path() / "a-file";
  WriteFile(blocker, "kept");
  const auto loop = dir.path() / "loop.plist";
  // The target is the link's own bare name, resolved in its own folder, so following it never
  // reaches a file.
  std::filesystem::create_symlink(loop.filename(), loop);
  const std::filesystem::path cases[] = {
      blocker / "plug-in.plist",  // its folder is a file
      loop,                       // a link to itself
      "/proc/self/mem",           // a regular file whose first read fails
  };
  for (const auto& file : cases) {
    SCOPED_TRACE(file.string());
    Warnings warnings;
    SettingsStore store(file, warnings.sink());
    // Unlike a foreign file, an unreadable path does not throw: the store opens with one warning,
    // and each write then fails with another.
    ASSERT_EQ(warnings.seen.size(), 1u);
    EXPECT_NE(warnings.seen[0].find("cannot be read"), std::string::npos);
    EXPECT_FALSE(store.Write("box acquired", kCFBooleanTrue));
    ASSERT_EQ(warnings.seen.size(), 2u);
    EXPECT_NE(warnings.seen[1].find("cannot write settings file " + file.string()),
              std::string::npos);
    EXPECT_NE(warnings.seen[1].find("kept"), std::string::npos);
  }
  EXPECT_EQ(ReadFile(blocker), "kept");
  // Putting a new file at this path would have replaced the link itself, so it is checked to be
  // still a link with the same target.
  EXPECT_TRUE(std::filesystem::is_symlink(loop));
  EXPECT_EQ(std::filesystem::read_symlink(loop), loop.filename());
}

// Root reads a file of mode 000, so as root the store runs in a child that has become nobody.
TEST(SettingsStore, AFileWithoutReadPermissionIsKept) {
  TempDir dir;
  const auto file = dir.path() / "plug-in.plist";
  WriteFile(file, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
  std::filesystem::permissions(file, std::filesystem::perms::none);
  // Returns a plain bool so that the same check can run here or in a child, which can pass on only
  // an exit code. The two warnings are one from opening and one from the refused write.
  auto check = [&file] {
    Warnings warnings;
    SettingsStore store(file, warnings.sink());
    return !store.Write("box acquired", kCFBooleanTrue) && warnings.seen.size() == 2 &&
           warnings.seen[0].find("Permission denied") != std::string::npos;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(check());
  } else {
    // Opens the folder to everyone, so that the child can reach the file and a refusal comes from
    // the file's own mode, not from the folder's.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      constexpr uid_t kNobody = 65534;
      // The group must change first: after setuid the process no longer has the right to change
      // it. Status 77 is kept apart from 0 and 1 so that the parent can skip instead of reporting
      // a failure.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(77);
      ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
      GTEST_SKIP() << "running as root without the right to become another user, which the "
                      "check of an unreadable file needs";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // Without this a parent that is not root could not read the file back.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read);
  EXPECT_EQ(ReadFile(file).find("box acquired"), std::string::npos);
}

TEST(SettingsStore, APathThatIsNotAFileIsAnErrorNamingIt) {
  TempDir dir;
  const auto folder = dir.path() / "plug-in.plist";
  std::filesystem::create_directory(folder);
  const auto fifo = dir.path() / "fifo.plist";
  // Opening a FIFO for reading normally blocks until a writer appears, so the store has to
  // recognise the type without such an open, or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [file, what] :
       {std::pair{folder, "is a directory"}, std::pair{fifo, "is not a regular file"}}) {
    SCOPED_TRACE(file.string());
    try {
      SettingsStore store(file, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(file.string()), std::string::npos) << message;
      EXPECT_NE(message.find(what), std::string::npos) << message;
      // The message must be a single line.
      EXPECT_EQ(message.find('\n'), std::string::npos);
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(SettingsStore, DefaultPathFollowsTheStateDirectory) {
  const char* saved = std::getenv("XDG_STATE_HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv or
  // unsetenv changes the variable.
  const std::string savedValue = saved ? saved : "";
  ::setenv("XDG_STATE_HOME", "/var/tmp/state", 1);
  EXPECT_EQ(DefaultSettingsPath("com.example.plugin"),
            std::filesystem::path("/var/tmp/state/zentavo/plugin-host/com.example.plugin.plist"));
  ::unsetenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  // The fallback is built on HOME, so it is checked only where that is set and not empty.
  if (home != nullptr && home[0] != '\0') {
    EXPECT_EQ(DefaultSettingsPath("id"),
              std::filesystem::path(home) / ".local/state/zentavo/plugin-host/id.plist");
  }
  // The environment is shared by the whole process, so later tests need the old value back; if
  // there was none, the variable stays unset.
  if (saved) ::setenv("XDG_STATE_HOME", savedValue.c_str(), 1);
}

}  // namespace
}  // namespace plugin_host
