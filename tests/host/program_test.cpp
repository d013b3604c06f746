// plugin-host as a user runs it: a process per command, so each run loads the plug-in afresh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace host_test {

// Starts the program with its three standard streams on pipes, sends the input, collects both
// outputs until they close, and then takes the exit status or the signal. The caller gets whatever
// was collected, whether the run succeeded or not.
ProgramResult RunProgram(const std::vector<std::string>& arguments, const std::string& input) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The originals are closed once they have been duplicated. If the child kept the write end of
    // its own input, it would never see the end of that input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    // The pointers borrow from the caller's strings, which stay alive until execv replaces the
    // process or fails.
    std::vector<char*> argv{const_cast<char*>(HOST_TEST_PROGRAM)};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    // execv needs the closing null. If it fails, the child leaves at once with 127, without
    // running the exit handlers it inherited from the test process, and the 127 arrives as an
    // ordinary exit status.
    argv.push_back(nullptr);
    ::execv(HOST_TEST_PROGRAM, argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Input is small: it fits the pipe, and closing it tells the program there is no more.
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
  }
  ::close(in[1]);
  ProgramResult result;
  // Both outputs are watched together. Reading one to its end first could block for good, with the
  // child stuck on a full pipe for the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // The 60 seconds limit one wait for output, not the whole run. Leaving the loop does not end the
  // child: waitpid below still waits for it.
  while (open > 0 && ::poll(fds, 2, 60000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN, so both lead to a read, which then
      // returns 0 and closes this side.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream stays in the array without
        // waking the loop again.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A process either exits or is ended by a signal, so one of the two fields is set and the other
  // keeps its default.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

namespace {

const std::filesystem::path kBundle = TestBundle();

TEST(PluginHostProgram, EachLoadingFailureIsOneClearLineAndANonZeroExit) {
  TempDir dir;
  // The real driver's executable, used where the Info.plist is what must fail: with a sound
  // executable, the failure can be traced to the plist's type or symbol name.
  const std::filesystem::path driverExecutable =
      kBundle / "Contents" / "MacOS" / "ZentavoAudioDevice";
  // The cases follow the order of loading: each bundle gets as far as the step it names and fails
  // there. The last two use small plug-ins built for the purpose, since the real driver gets past
  // those steps.
  const struct {
    const char* name;
    std::filesystem::path bundle;
    const char* step;
  } cases[] = {
      {"no folder", dir.path() / "Missing.driver", "open bundle"},
      {"no Info.plist", MakeBundle(dir.path(), "NoPlist", "", {}, ""), "read Info.plist"},
      {"malformed Info.plist",
       MakeBundle(dir.path(), "Malformed", "<plist><dict><key>CFBundle", {}, ""),
       "read Info.plist"},
      {"no factory for the type",
       MakeBundle(dir.path(), "OtherType",
                  InfoPlist("ZentavoAudioDevice", "ZentavoAudioDevice_Create",
                            "00000000-0000-0000-0000-000000000001"),
                  driverExecutable, "ZentavoAudioDevice"),
       "find factory"},
      {"no executable",
       MakeBundle(dir.path(), "NoExecutable", InfoPlist("Nothing", "Nothing_Create"), {}, ""),
       "open executable"},
      {"missing symbol",
       MakeBundle(dir.path(), "NoSymbol", InfoPlist("ZentavoAudioDevice", "NoSuchFactory"),
                  driverExecutable, "ZentavoAudioDevice"),
       "find factory function"},
      {"factory answers null",
       MakeBundle(dir.path(), "NullFactory", InfoPlist("TestPlugIn", "TestPlugIn_Create"),
                  HOST_TEST_NULL_FACTORY, "TestPlugIn"),
       "call factory"},
      {"interface query fails",
       MakeBundle(dir.path(), "NoInterface", InfoPlist("TestPlugIn", "TestPlugIn_Create"),
                  HOST_TEST_NO_INTERFACE, "TestPlugIn"),
       "query driver interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = RunProgram({"list", "--bundle", c.bundle.string(), "--settings",
                                    (dir.path() / "settings.plist").string()});
    EXPECT_EQ(result.signal, 0) << "crashed";
    // Any status but zero will do here; the wording is what tells the steps apart.
    EXPECT_NE(result.status, 0);
    EXPECT_TRUE(result.out.empty()) << result.out;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // The message must name the bundle's path, so that a user can tell which one failed.
    EXPECT_NE(result.err.find(c.bundle.string()), std::string::npos) << result.err;
    // The colons on both sides matter: without them, "find factory" would also be found in a
    // message about "find factory function".
    EXPECT_NE(result.err.find(std::string(": ") + c.step + ": "), std::string::npos) << result.err;
  }
}

// Object 3 is the device. Only the direct children of the plug-in are looked at, and the tree must
// have an "objects" list.
bool DeviceListed(const nlohmann::json& tree) {
  for (const auto& child : tree["objects"]) {
    if (child["id"] == 3) return true;
  }
  return false;
}

// Returns the first match, or null when the selector is missing. Null differs from both false and
// an empty array, so an absent property cannot satisfy the checks below.
nlohmann::json PropertyOf(const nlohmann::json& object, const std::string& selector) {
  for (const auto& property : object["properties"]) {
    if (property["selector"] == selector) return property["value"];
  }
  return nullptr;
}

// The acquired state is the driver's one stored setting: it survives into the next process.
TEST(PluginHostProgram, ReleasingTheBoxInOneRunLeavesTheDeviceUnlistedInTheNext) {
  TempDir dir;
  const std::string settings = (dir.path() / "settings.plist").string();
  // The shared settings path is what links the runs: each is a new process and remembers nothing
  // else.
  const std::vector<std::string> common = {"--bundle", kBundle.string(), "--settings", settings};
  // Takes its arguments by value, so appending the common options leaves nothing behind for the
  // next call.
  auto with = [&common](std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), common.begin(), common.end());
    return RunProgram(arguments);
  };

  const auto before = with({"list", "--json"});
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_TRUE(DeviceListed(nlohmann::json::parse(before.out)));

  // The wait keeps the process alive after the write, so that notifications that arrive later are
  // still printed.
  const auto release = with({"set", "box", "bxon", "0", "--wait", "0.5"});
  ASSERT_EQ(release.status, 0) << release.err;
  // One write is announced by two objects: the box reports its own state, and the plug-in reports
  // that its list of devices has changed.
  EXPECT_NE(release.out.find("notification: box (2) 'bxon'"), std::string::npos) << release.out;
  EXPECT_NE(release.out.find("notification: plug-in (1) 'dev#'"), std::string::npos) << release.out;
  // Read after the process has ended, so this is what the next run will find.
  const std::string stored = ReadFile(settings);
  EXPECT_NE(stored.find("<key>box acquired</key>"), std::string::npos) << stored;
  EXPECT_NE(stored.find("<false/>"), std::string::npos) << stored;

  const auto after = with({"list", "--json"});
  ASSERT_EQ(after.status, 0) << after.err;
  const auto tree = nlohmann::json::parse(after.out);
  EXPECT_FALSE(DeviceListed(tree));
  // The list is empty, not missing. The box is still the first child and reports itself as
  // released, which is how it can be acquired again.
  EXPECT_EQ(PropertyOf(tree, "dev#"), nlohmann::json::array());
  EXPECT_EQ(PropertyOf(tree["objects"][0], "bxon"), false);

  // The way back: acquiring the box in one process makes the device appear in the following one.
  ASSERT_EQ(with({"set", "box", "bxon", "1", "--wait", "0.2"}).status, 0);
  const auto again = with({"list", "--json"});
  EXPECT_TRUE(DeviceListed(nlohmann::json::parse(again.out)));
}

TEST(PluginHostProgram, WatchSeesTheIdentifyNotification) {
  TempDir dir;
  // The command arrives on standard input while the program watches. Identify goes back to 0 about
  // two seconds later, so 3.5 seconds leave about 1.5 to spare.
  const auto result = RunProgram({"watch", "--seconds", "3.5", "--bundle", kBundle.string(),
                                  "--settings", (dir.path() / "settings.plist").string()},
                                 "set box iden 1\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("notification: box (2) 'iden' kAudioObjectPropertyIdentify [glob] = 0"),
            std::string::npos)
      << result.out;
}

// Identify answers two seconds later: set waits for a first notification however slow it is.
TEST(PluginHostProgram, SetWaitsForASlowFirstNotification) {
  TempDir dir;
  // The wait of 3 seconds is longer than the two that Identify takes, so the value 0 must arrive
  // before the program gives up.
  const auto result =
      RunProgram({"set", "box", "iden", "1", "--wait", "3", "--bundle", kBundle.string(),
                  "--settings", (dir.path() / "settings.plist").string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("notification: box (2) 'iden' kAudioObjectPropertyIdentify [glob] = 0"),
            std::string::npos)
      << result.out;
}

TEST(PluginHostProgram, GetAndSetAreTypedByTheProperty) {
  TempDir dir;
  const std::vector<std::string> common = {"--bundle", kBundle.string(), "--settings",
                                           (dir.path() / "settings.plist").string()};
  auto with = [&common](std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), common.begin(), common.end());
    return RunProgram(arguments);
  };
  // The settings folder is new, so this is the rate the driver starts with.
  const auto rate = with({"get", "device", "nsrt", "--json"});
  ASSERT_EQ(rate.status, 0) << rate.err;
  EXPECT_EQ(nlohmann::json::parse(rate.out)["value"], 44100.0);
  // Without --json the value is printed alone with a line break, so the whole output can be
  // compared.
  const auto latency = with({"get", "device", "ltnc", "--scope", "outp"});
  EXPECT_EQ(latency.out, "0\n");

  // The property is a scalar, yet the value is given in decibels and converted. The result,
  // 0.90625, is a position on the control's scale and not an amplitude, which would be about 0.5
  // for -6 dB. The decibel property changes with it and is announced too.
  const auto volume = with({"set", "output-volume", "lcsv", "-6dB"});
  ASSERT_EQ(volume.status, 0) << volume.err;
  EXPECT_NE(volume.out.find("'lcdv'"), std::string::npos) << volume.out;
  EXPECT_NE(volume.out.find("notification: volume control (9) 'lcsv' "
                            "kAudioLevelControlPropertyScalarValue [glob] = 0.90625"),
            std::string::npos)
      << volume.out;

  // The unit is understood: 48kHz becomes 48000. The rate changes through a configuration change
  // that the driver requests and the host carries out, with the new rate as its action number. The
  // old rate is 44100 again because the rate is not kept between runs.
  const auto newRate = with({"set", "device", "nsrt", "48kHz"});
  ASSERT_EQ(newRate.status, 0) << newRate.err;
  EXPECT_NE(
      newRate.out.find("configuration change: device (3) action 48000: ok; rate 44100 -> 48000 Hz"),
      std::string::npos)
      << newRate.out;

  // A well-formed number that the driver itself turns down: its four-character error code has to
  // reach the user.
  const auto refused = with({"set", "device", "nsrt", "12345"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("'nope'"), std::string::npos) << refused.err;
  // The bytes FF and FE never occur in UTF-8, so the name cannot become a string and the command
  // ends with an error.
  const auto badName = with({"set", "box", "lnam", "Studio \xff\xfe"});
  EXPECT_EQ(badName.status, 1) << badName.out;
  EXPECT_NE(badName.err.find("not valid UTF-8"), std::string::npos) << badName.err;
  const auto unknown = with({"get", "nonsense", "nsrt"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no object \"nonsense\""), std::string::npos) << unknown.err;
}

TEST(PluginHostProgram, LoopbackReportsAnExactRunAndWritesTheRecording) {
  TempDir dir;
  const auto recording = dir.path() / "loop.wav";
  // Half a second at 48000 Hz is 24000 frames, and a latency of 7680 frames is 7680 / 48000 = 0.16
  // seconds, or 15 buffers of 512.
  const auto result =
      RunProgram({"loopback", "--offline", "--seconds", "0.5", "--rate", "48000", "--output-volume",
                  "-6dB", "--output", recording.string(), "--bundle", kBundle.string(),
                  "--settings", (dir.path() / "settings.plist").string()});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  // The spaces inside these texts count: the columns of the report are checked along with the
  // values.
  for (const char* line :
       {"rate              48000 Hz", "buffer size       512 frames",
        "played            24000 frames", "latency           7680 frames (160.000 ms)",
        "exact             yes", "dropouts          0 (0 frames lost)", "missed cycles     0"}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
  }
  ASSERT_TRUE(std::filesystem::exists(recording));
  // The sound alone takes 24000 * 8 = 192000 bytes, at 8 bytes a frame. The file must be larger,
  // because its header comes on top.
  EXPECT_GT(std::filesystem::file_size(recording), 24000u * 8u);

  // The recording played back in its turn comes back as exactly, at the file's own rate.
  const auto replay =
      RunProgram({"loopback", "--offline", "--input", recording.string(), "--json", "--output",
                  (dir.path() / "again.wav").string(), "--bundle", kBundle.string(), "--settings",
                  (dir.path() / "settings.plist").string()});
  ASSERT_EQ(replay.status, 0) << replay.err;
  const auto report = nlohmann::json::parse(replay.out);
  // No rate was passed to this run, and the driver starts at 44100, so 48000 can only have come
  // from the recording.
  EXPECT_EQ(report["rate"], 48000.0);
  EXPECT_EQ(report["exact"], true);
}

// A bad command line exits 1 like every other error, help 0; durations must be finite and sane.
TEST(PluginHostProgram, CommandLineErrorsExitWithOne) {
  // None of these names a bundle. They cover values that are not finite, too large, zero or
  // negative, an unknown option, and a missing argument.
  const std::vector<std::string> bad[] = {
      {"loopback", "--seconds", "nan"}, {"loopback", "--seconds", "1e300"},
      {"loopback", "--seconds", "0"},   {"set", "box", "bxon", "1", "--wait", "inf"},
      {"watch", "--seconds", "-1"},     {"loopback", "--buffer-size", "0"},
      {"loopback", "--no-such-option"}, {"get", "box"},
  };
  for (const auto& arguments : bad) {
    // The last argument labels the case; for most of them it is the offending value itself.
    SCOPED_TRACE(arguments.back());
    const auto result = RunProgram(arguments);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_FALSE(result.err.empty());
  }
  const auto help = RunProgram({"loopback", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("--buffer-size"), std::string::npos) << help.out;
}

TEST(PluginHostProgram, LoopbackRefusesWhileTheBoxIsReleased) {
  TempDir dir;
  const std::vector<std::string> common = {"--bundle", kBundle.string(), "--settings",
                                           (dir.path() / "settings.plist").string()};
  auto with = [&common](std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), common.begin(), common.end());
    return RunProgram(arguments);
  };
  // Asserted, because with the box still acquired the refusal below would have no cause.
  ASSERT_EQ(with({"set", "box", "bxon", "0", "--wait", "0.2"}).status, 0);
  const auto result = with(
      {"loopback", "--offline", "--seconds", "0.1", "--output", (dir.path() / "out.wav").string()});
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_NE(result.err.find("the box is released: set box bxon 1"), std::string::npos)
      << result.err;
  // A refused run must not leave an output file behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.wav"));
}

// Ten minutes in real time: only a refusal before the run lets this test finish.
TEST(PluginHostProgram, LoopbackRefusesAnUnwritableOutputBeforeItRuns) {
  TempDir dir;
  WriteFile(dir.path() / "a-file", "");
  // A path below a regular file cannot be created by any user, whereas a folder without write
  // permission would not stop root.
  const auto output = dir.path() / "a-file" / "out.wav";
  const auto result =
      RunProgram({"loopback", "--seconds", "600", "--output", output.string(), "--bundle",
                  kBundle.string(), "--settings", (dir.path() / "settings.plist").string()});
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_NE(result.err.find("cannot write " + output.string()), std::string::npos) << result.err;
}

// A WAV file with a header and no frames: 16-bit mono at 48 kHz.
std::string EmptyWav() {
  // Writes the lowest byte first: 48000 is 0xBB80, so four bytes come out as 80 BB 00 00.
  auto le = [](std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  // The first size counts what follows it: 4 for "WAVE", 8 + 16 for the format chunk and 8 for the
  // data chunk's header make 36, with no samples to add. At 2 bytes a frame, 48000 frames a second
  // give 96000 bytes.
  return "RIFF" + le(36, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(48000, 4) +
         le(96000, 4) + le(2, 2) + le(16, 2) + "data" + le(0, 4);
}

TEST(PluginHostProgram, LoopbackRefusesAnInputWithNoFrames) {
  TempDir dir;
  const auto empty = dir.path() / "empty.wav";
  WriteFile(empty, EmptyWav());
  const auto result = RunProgram({"loopback", "--offline", "--input", empty.string(), "--output",
                                  (dir.path() / "out.wav").string(), "--bundle", kBundle.string(),
                                  "--settings", (dir.path() / "settings.plist").string()});
  EXPECT_EQ(result.status, 1) << result.out;
  // The file is well formed, so the complaint must be about the missing frames and must name the
  // input.
  EXPECT_NE(result.err.find(empty.string() + " holds no audio frames"), std::string::npos)
      << result.err;
}

// Buffers of any size, the smallest included, come back exactly: exit status 0.
TEST(PluginHostProgram, LoopbackIsExactAtSmallBuffers) {
  for (const char* bufferSize : {"1", "64", "256"}) {
    // A new folder for each size, so that no run starts from the settings of the one before.
    TempDir dir;
    const auto result =
        RunProgram({"loopback", "--offline", "--seconds", "0.2", "--buffer-size", bufferSize,
                    "--json", "--output", (dir.path() / "r.wav").string(), "--bundle",
                    kBundle.string(), "--settings", (dir.path() / "settings.plist").string()});
    // Checked before the output is parsed: if the program failed without printing JSON, its error
    // text has already been reported when the parser throws.
    EXPECT_EQ(result.status, 0) << bufferSize << " frames: " << result.err;
    const auto report = nlohmann::json::parse(result.out);
    EXPECT_EQ(report["exact"], true) << bufferSize << " frames";
    EXPECT_EQ(report["lostFrames"], 0) << bufferSize << " frames";
  }
}

}  // namespace
}  // namespace host_test
