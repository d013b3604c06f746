// Loading treats the bundle as untrusted input: each damaged or hostile bundle, built here as a
// small fixture, is refused in one line that names the bundle, the step and the real cause, and
// the host itself never crashes or hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "bundle_loader.h"
#include "session.h"
#include "settings_store.h"
#include "test_support.h"

namespace host_test {
namespace {

namespace fs = std::filesystem;
using namespace plugin_host;

const fs::path kBundle = HOST_TEST_BUNDLE;
const fs::path kDriverExecutable = kBundle / "Contents" / "MacOS" / "ZentavoAudioDevice";

// Wraps the working driver, so a test can change one thing, such as the factory's name, and know
// that the refusal comes from that.
fs::path DriverBundle(const fs::path& root, const std::string& name,
                      const std::string& function = "ZentavoAudioDevice_Create") {
  return MakeBundle(root, name, InfoPlist("ZentavoAudioDevice", function), kDriverExecutable,
                    "ZentavoAudioDevice");
}

fs::path HostileBundle(const fs::path& root, const std::string& name, const fs::path& library) {
  return MakeBundle(root, name, InfoPlist("HostilePlugIn", "HostilePlugIn_Create"), library,
                    "HostilePlugIn");
}

// The default name is the one DriverBundle uses; bundles with another executable must pass theirs.
fs::path Executable(const fs::path& bundle, const std::string& name = "ZentavoAudioDevice") {
  return bundle / "Contents" / "MacOS" / name;
}

// Overwrites bytes of a file in place, as a hand-made header would.
void Patch(const fs::path& file, off_t offset, const std::string& bytes) {
  // Opened without O_CREAT or O_TRUNC: a missing file is an error, and bytes outside the patch
  // stay as they were.
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The two bytes of an ELF machine code in the byte order of this host's own objects.
std::string MachineBytes(uint16_t machine) {
  // Copied in memory order, so on a little-endian host 62 becomes the bytes 3E 00.
  std::string bytes(2, '\0');
  std::memcpy(bytes.data(), &machine, 2);
  return bytes;
}

// The machine code is the two bytes at offset 18 of an ELF header, hence the first 20 bytes. The
// file must be at least that long.
uint16_t MachineOf(const fs::path& file) {
  const std::string header = ReadFile(file).substr(0, 20);
  uint16_t machine = 0;
  std::memcpy(&machine, header.data() + 18, 2);
  return machine;
}

// One damaged bundle and the refusal expected for it. The bundle is built only when its turn
// comes, under a root all cases share, so each case needs a bundle name of its own.
struct HostileCase {
  const char* name;
  std::function<fs::path(const fs::path& root)> make;
  const char* step;
  std::string cause;  // a part of the message that says what was wrong
};

TEST(PluginHostLoading, EachHostileBundleIsRefusedInOneLineWithItsStepAndCause) {
  TempDir dir;
  const fs::path outside = dir.path() / "Outside";
  fs::create_directories(outside);
  // This library crashes in its factory. If a path out of the bundle were followed, the message
  // would report a crash in that later step and the case would fail.
  fs::copy_file(HOST_TEST_HOSTILE_CRASH_IN_FACTORY, outside / "HostilePlugIn");
  // Taken from the C library, so the expected text is whatever this system says for a loop of
  // links.
  const std::string loop = std::strerror(ELOOP);

  const HostileCase cases[] = {
      {"executable named by an absolute path",
       [&](const fs::path& root) {
         // The file does exist at that path, so the refusal must come from the form of the name
         // and not from a missing file.
         return MakeBundle(root, "Absolute",
                           InfoPlist((outside / "HostilePlugIn").string(), "HostilePlugIn_Create"),
                           {}, "");
       },
       kStepOpenExecutable, "does not name a file inside Contents/MacOS"},
      {"executable climbing out with ..",
       [&](const fs::path& root) {
         // From Contents/MacOS the three steps up leave MacOS, Contents and the bundle folder,
         // which leads to the Outside folder beside the bundle.
         return MakeBundle(root, "Climbing",
                           InfoPlist("../../../Outside/HostilePlugIn", "HostilePlugIn_Create"), {},
                           "");
       },
       kStepOpenExecutable, "does not name a file inside Contents/MacOS"},
      {"executable a link to a library outside the bundle",
       [&](const fs::path& root) {
         const auto bundle = MakeBundle(root, "LinkOut",
                                        InfoPlist("HostilePlugIn", "HostilePlugIn_Create"), {}, "");
         // The name in Info.plist is harmless here; only following the link shows that the file
         // lies elsewhere.
         fs::create_symlink(outside / "HostilePlugIn", Executable(bundle, "HostilePlugIn"));
         return bundle;
       },
       kStepOpenExecutable, "outside Contents/MacOS of the bundle"},
      {"Contents/MacOS a link to a folder outside the bundle",
       [&](const fs::path& root) {
         const auto bundle = MakeBundle(root, "FolderOut",
                                        InfoPlist("HostilePlugIn", "HostilePlugIn_Create"), {}, "");
         // The folder has to go first, since a link cannot be created over an existing entry.
         // fs::remove deletes it only because no executable was put into it.
         fs::remove(bundle / "Contents" / "MacOS");
         fs::create_directory_symlink(outside, bundle / "Contents" / "MacOS");
         return bundle;
       },
       kStepOpenExecutable, "outside the bundle"},
      {"factory named abort, a function of the C library",
       [](const fs::path& root) { return DriverBundle(root, "Abort", "abort"); },
       kStepFindFactoryFunction, "abort is not defined in "},
      {"factory named environ, a data symbol of the C library",
       [](const fs::path& root) { return DriverBundle(root, "Environ", "environ"); },
       kStepFindFactoryFunction, "environ is not defined in "},
      {"factory name exported as data by the bundle",
       [](const fs::path& root) {
         // The symbol exists in this library, but it names an array of int, so finding the name is
         // not enough: its type must be checked before it is called.
         return HostileBundle(root, "DataFactory", HOST_TEST_HOSTILE_DATA_FACTORY);
       },
       kStepFindFactoryFunction, "is not a function (a data symbol)"},
      {"QueryInterface slot null",
       [](const fs::path& root) {
         // The factory itself succeeds and returns an object; the empty slot has to be noticed
         // before the host calls through it.
         return HostileBundle(root, "NullQuery", HOST_TEST_HOSTILE_NULL_QUERY);
       },
       kStepQueryInterface, "the factory's object has no QueryInterface (null slot)"},
      {"a driver slot the host calls null",
       [](const fs::path& root) {
         // Only StartIO is null in this driver. The refusal comes at load time, before any IO is
         // started.
         return HostileBundle(root, "NullSlot", HOST_TEST_HOSTILE_NULL_SLOT);
       },
       kStepQueryInterface, "the driver interface has no StartIO (null slot)"},
      {"executable truncated to 1000 bytes",
       [](const fs::path& root) {
         const auto bundle = DriverBundle(root, "Truncated");
         // 1000 bytes keep the 64-byte ELF header whole, so the damage shows only when the sizes
         // its segments claim are compared with the file's.
         fs::resize_file(Executable(bundle), 1000);
         return bundle;
       },
       kStepOpenExecutable, "truncated: its segments need "},
      {"executable truncated inside its ELF header",
       [](const fs::path& root) {
         const auto bundle = DriverBundle(root, "TruncatedHeader");
         // Less than the 64 bytes of a 64-bit ELF header, so not even the header's fields can all
         // be read.
         fs::resize_file(Executable(bundle), 40);
         return bundle;
       },
       kStepOpenExecutable, "truncated: 40 bytes, shorter than an ELF header"},
      {"crash while the executable is opened",
       [](const fs::path& root) {
         // The fault sits in a constructor, which runs while the loader opens the library, so it
         // counts against the open step although no function was called yet.
         return HostileBundle(root, "CrashOnOpen", HOST_TEST_HOSTILE_CRASH_ON_OPEN);
       },
       kStepOpenExecutable, "the plug-in crashed during open executable (SIGSEGV)"},
      {"crash in the factory",
       [](const fs::path& root) {
         return HostileBundle(root, "CrashInFactory", HOST_TEST_HOSTILE_CRASH_IN_FACTORY);
       },
       kStepCallFactory, "the plug-in crashed during call factory (SIGSEGV)"},
      {"bus error in Initialize",
       [](const fs::path& root) {
         // The plug-in reads a mapping of an empty file, which raises SIGBUS, so this also checks
         // that the signal's own name is reported.
         return HostileBundle(root, "BusInInitialize", HOST_TEST_HOSTILE_BUS_IN_INITIALIZE);
       },
       kStepInitialize, "the plug-in crashed during initialize (SIGBUS)"},
      {"factory ends the process",
       [](const fs::path& root) {
         // The plug-in calls exit with status 7, so there is no signal to report; the early end of
         // the process must itself be taken as a failure.
         return HostileBundle(root, "ExitInFactory", HOST_TEST_HOSTILE_EXIT_IN_FACTORY);
       },
       kStepCallFactory, "the plug-in ended the process during call factory"},
      {"Initialize never returns",
       [](const fs::path& root) {
         // Uses the limit the program applies by itself, so this case takes about the 5 seconds
         // its message names.
         return HostileBundle(root, "HangInInitialize", HOST_TEST_HOSTILE_HANG_IN_INITIALIZE);
       },
       kStepInitialize, "the plug-in did not answer during initialize within 5 s"},
      {"Info.plist a folder",
       [](const fs::path& root) {
         const auto bundle = MakeBundle(root, "PlistFolder", "", {}, "");
         // The bundle was made with an empty plist text, which leaves this path free for a folder.
         fs::create_directories(bundle / "Contents" / "Info.plist");
         return bundle;
       },
       kStepReadInfoPlist, "Info.plist is a folder, not a file"},
      {"Info.plist a named pipe",
       [](const fs::path& root) {
         // Nobody writes to the pipe, so a plain open for reading would wait without end. The
         // file's type has to be found out without such an open.
         const auto bundle = MakeBundle(root, "PlistPipe", "", {}, "");
         ::mkfifo((bundle / "Contents" / "Info.plist").c_str(), 0644);
         return bundle;
       },
       kStepReadInfoPlist, "Info.plist is not a regular file"},
      {"executable a named pipe",
       [](const fs::path& root) {
         const auto bundle = MakeBundle(root, "ExecutablePipe",
                                        InfoPlist("A", "ZentavoAudioDevice_Create"), {}, "");
         ::mkfifo(Executable(bundle, "A").c_str(), 0755);
         return bundle;
       },
       kStepOpenExecutable, "not a regular file"},
      {"Info.plist a link to itself",
       [](const fs::path& root) {
         const auto bundle = MakeBundle(root, "PlistLoop", "", {}, "");
         // The target is relative to the link's own folder, so the link names itself and following
         // it fails with ELOOP.
         fs::create_symlink("Info.plist", bundle / "Contents" / "Info.plist");
         return bundle;
       },
       kStepReadInfoPlist, loop},
      {"executable links in a loop",
       [](const fs::path& root) {
         const auto bundle = MakeBundle(root, "ExecutableLoop",
                                        InfoPlist("A", "ZentavoAudioDevice_Create"), {}, "");
         // A leads to B and B back to A, so neither ever reaches a file.
         fs::create_symlink("B", Executable(bundle, "A"));
         fs::create_symlink("A", Executable(bundle, "B"));
         return bundle;
       },
       kStepOpenExecutable, loop},
      {"bundle folder a link to itself",
       [](const fs::path& root) {
         // Built without MakeBundle, because here the bundle folder itself is the broken link.
         const auto bundle = root / "FolderLoop.driver";
         fs::create_symlink("FolderLoop.driver", bundle);
         return bundle;
       },
       kStepOpenBundle, loop},
      {"executable a folder",
       [](const fs::path& root) {
         const auto bundle = MakeBundle(root, "ExecutableFolder",
                                        InfoPlist("A", "ZentavoAudioDevice_Create"), {}, "");
         fs::create_directories(Executable(bundle, "A"));
         return bundle;
       },
       kStepOpenExecutable, "a folder, not a file"},
      {"executable built for another machine",
       [](const fs::path& root) {
         const auto bundle = DriverBundle(root, "OtherMachine");
         // Picks whichever of the two machines the driver was not built for, so the case works on
         // either; 62 becomes 183, and any other value becomes 62.
         const uint16_t other = MachineOf(kDriverExecutable) == 62 ? 183 : 62;  // x86-64, aarch64
         Patch(Executable(bundle), 18, MachineBytes(other));
         return bundle;
       },
       kStepOpenExecutable,
       MachineOf(kDriverExecutable) == 62 ? "built for aarch64, not for this x86-64 host"
                                          : "built for x86-64, not for this "},
      {"a 32-bit executable",
       [](const fs::path& root) {
         const auto bundle = DriverBundle(root, "ThirtyTwoBit");
         Patch(Executable(bundle), 4, std::string(1, '\x01'));  // EI_CLASS: ELFCLASS32
         return bundle;
       },
       kStepOpenExecutable, "a 32-bit ELF object; this host is 64-bit"},
      {"an ELF object under the start of a Mach-O header",
       [](const fs::path& root) {
         // Only the first eight bytes change. A Mach-O header keeps its file type at bytes 12 to
         // 15, which in an ELF header are zero padding, hence the file type 0 in the message.
         const auto bundle = DriverBundle(root, "MachO");
         // MH_MAGIC_64, CPU_TYPE_X86_64: read as Mach-O, whose file type is then ELF bytes.
         Patch(Executable(bundle), 0, std::string("\xCF\xFA\xED\xFE\x07\x00\x00\x01", 8));
         return bundle;
       },
       kStepOpenExecutable, "Mach-O file type 0, not a bundle or a library"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = c.make(dir.path());
    // Runs the real program as a separate process, with a settings file in the temporary folder,
    // so a crash of the host is seen as a signal and cannot end the tests.
    const auto result = RunProgram({"list", "--bundle", bundle.string(), "--settings",
                                    (dir.path() / "settings.plist").string()});
    EXPECT_EQ(result.signal, 0) << "the host crashed";
    // A refused bundle ends the program with status 3, whichever step failed.
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    // Exactly one line break: a plug-in's failure must not add further lines to the message.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find("cannot load " + bundle.string() + ": "), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(c.step), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.cause), std::string::npos) << result.err;
  }
}

// The probe's limit is per step: a factory that never returns is stopped at the limit, and the
// process that asked goes on.
TEST(PluginHostLoading, AFactoryThatNeverReturnsIsStoppedAtTheProbeLimit) {
  TempDir dir;
  const auto bundle = HostileBundle(dir.path(), "HangInFactory", HOST_TEST_HOSTILE_HANG_IN_FACTORY);
  const auto began = std::chrono::steady_clock::now();
  try {
    // Loads inside the test's own process, so reaching the checks below shows that the caller
    // survived. The 300 ms limit appears as 0.3 s in the message.
    PlugIn plugIn(ReadBundleInfo(bundle), nullptr, std::chrono::milliseconds(300));
    FAIL() << "loaded";
  } catch (const LoadError& error) {
    EXPECT_EQ(error.step(), kStepCallFactory);
    EXPECT_EQ(std::string(error.what()), "cannot load " + bundle.string() +
                                             ": the plug-in did not answer during call factory "
                                             "within 0.3 s");
  }
  // The bound lies below the 5 s named in the other hanging case, so it holds only if the shorter
  // limit given here was used.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
}

// What a user without the right to read a file sees. The checks run in a child that is not root
// (root reads everything), as the user nobody when the tests run as root.
std::string LoadErrorAsAnotherUser(const fs::path& bundle) {
  // The child cannot return a string, so it sends its message through this pipe.
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    // Stays in place if nothing is thrown, so a check that wrongly succeeds shows up as a mismatch
    // in the caller.
    std::string message = "loaded";
    // The group is changed first, because a process that has given up root may no longer change
    // it. Without root the user stays the same, and mode 0 keeps even the owner from reading.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      message = "cannot become nobody";
    } else {
      try {
        CheckedExecutable(ReadBundleInfo(bundle));
      } catch (const std::exception& error) {
        message = error.what();
      }
    }
    // The child leaves through _exit, so it runs neither the test's destructors, which would
    // include the temporary folder's, nor its exit handlers.
    if (::write(pipeFds[1], message.data(), message.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string message;
  char chunk[512];
  // The loop ends when every write end is closed, which is why the parent closes its own first.
  // Reading comes before waitpid, so the child cannot be stuck on a full pipe while the parent
  // waits for it.
  for (ssize_t got; (got = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) {
    message.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  return message;
}

TEST(PluginHostLoading, PermissionDeniedIsReportedAsSuchWithTheFileAndStep) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // the other user must reach the bundles
  const std::string denied = std::strerror(EACCES);
  const auto plist = DriverBundle(dir.path(), "PlistDenied");
  const auto executable = DriverBundle(dir.path(), "ExecutableDenied");
  for (const auto& folder : {plist, executable}) {
    // Opens everything to the other user first, so that the single file set to mode 0 afterwards
    // is the only obstacle. The iterator does not visit the top folder itself, which therefore
    // gets its own chmod.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    }
    ::chmod(folder.c_str(), 0755);
  }
  ::chmod((plist / "Contents" / "Info.plist").c_str(), 0);
  ::chmod(Executable(executable).c_str(), 0);

  // The whole message is compared, so the step, the full path and the system's reason must all be
  // right.
  const struct {
    fs::path bundle;
    std::string expected;
  } cases[] = {
      {plist, "cannot load " + plist.string() + ": read Info.plist: " +
                  (plist / "Contents" / "Info.plist").string() + ": " + denied},
      {executable, "cannot load " + executable.string() +
                       ": open executable: " + Executable(executable).string() + ": " + denied},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadErrorAsAnotherUser(c.bundle), c.expected);
  }
}

// The probe's Initialize reads the stored settings and keeps nothing it is asked to write: a
// plug-in that counts its loads in storage counts one per load, and its crash on the third load,
// which only the stored count brings out, is caught by the probe.
TEST(PluginHostLoading, TheProbeReadsStoredSettingsAndKeepsNoWrite) {
  TempDir dir;
  SessionOptions options;
  options.bundle = HostileBundle(dir.path(), "CountsLoads", HOST_TEST_HOSTILE_WRITES_IN_INITIALIZE);
  // All three sessions share this file, which is how the count passes from one load to the next.
  options.settings = dir.path() / "settings.plist";
  // A session runs Initialize in the probe and again for the real load. If the probe's write were
  // kept, the first round would already store 2.
  for (SInt32 expected : {1, 2}) {
    { Session session(options); }
    // Opened anew after the session has ended, so the value read is the one that reached the file.
    SettingsStore stored(*options.settings, nullptr);
    CfRef<CFPropertyListRef> loads(stored.Copy("loads"));
    SInt32 value = 0;
    // Fatal, because the cast below is valid only for a number that is really there.
    ASSERT_TRUE(loads && CFGetTypeID(loads.get()) == CFNumberGetTypeID());
    CFNumberGetValue(static_cast<CFNumberRef>(loads.get()), kCFNumberSInt32Type, &value);
    EXPECT_EQ(value, expected);
  }
  try {
    // The stored count is now 2, so the plug-in crashes before it writes again. The crash arrives
    // here as an exception, which shows that it did not happen in this process.
    Session third(options);
    FAIL() << "loaded a third time";
  } catch (const LoadError& error) {
    EXPECT_NE(std::string(error.what()).find("the plug-in crashed during initialize (SIGSEGV)"),
              std::string::npos)
        << error.what();
  }
}

// Links that stay inside the bundle are the bundle's own business: an executable that is a link
// to another file in Contents/MacOS, in a bundle reached through a linked folder, loads.
TEST(PluginHostLoading, LinksThatStayInsideTheBundleLoad) {
  TempDir dir;
  const auto copy = dir.path() / "Copy.driver";
  fs::copy(kBundle, copy, fs::copy_options::recursive);
  fs::rename(Executable(copy), Executable(copy, "ZentavoAudioDevice.real"));
  // The relative target is looked up beside the link, so the resolved file is still in
  // Contents/MacOS.
  fs::create_symlink("ZentavoAudioDevice.real", Executable(copy));
  const auto linked = dir.path() / "Linked.driver";
  // Both the bundle's path and its executable now go through links, so the inside check has to
  // compare resolved paths with each other.
  fs::create_directory_symlink(copy, linked);

  SessionOptions options;
  options.bundle = linked;
  options.settings = dir.path() / "settings.plist";
  Session session(options);
  // A rate other than 0 shows that the loaded driver answers, beyond the session having been
  // created without an exception.
  EXPECT_NE(session.driver().NominalRate(), 0.0);
}

}  // namespace
}  // namespace host_test
