// Where the loopback job writes, as a user meets it: a missing folder, its own input, formats by
// name, the per-user default folder and its pruning, a stop by signal, and writes that fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio_files.h"
#include "test_support.h"

namespace host_test {
namespace {

// Runs the host test program as a child process and checks what a user sees of its loopback
// command: exit status, messages, report and the files left behind. Each command-line test builds
// arguments, usually with the fixture's Loopback helper, and passes them in a Spawn to RunSpawn,
// which forks, executes, collects both output streams and reaps the child. Recordings and settings
// go to a temporary folder owned by the fixture, so runs within one test share files while
// separate tests do not. Tests that need to act on a live child, to signal it or to bound its
// time, do so through the whileRunning callback. One test skips the program and drives
// AudioFileReader directly.
const std::filesystem::path kBundle = TestBundle();

// Whether a file whose name ends so is in the folder.
bool AnyFileIn(const std::filesystem::path& folder, const std::string& ending) {
  // With an error code the iterator does not throw when the folder cannot be opened; it compares
  // equal to the end, so a missing folder simply gives false. The polling loops rely on this,
  // since they may look before the child has made its folder.
  std::error_code status;
  for (const auto& entry : std::filesystem::directory_iterator(folder, status)) {
    const std::string name = entry.path().filename().string();
    // The length test comes first because a name shorter than the ending would make the
    // subtraction wrap, and compare throws when its start lies beyond the string.
    if (name.size() >= ending.size() &&
        name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
      return true;
  }
  return false;
}

// A float WAV of the channels, every sample a quarter.
void WriteWav(const std::filesystem::path& file, int channels, sf_count_t frames) {
  // Returns void because the ASSERT macros leave a function with a plain return. A failure here
  // therefore ends only this helper and marks the test failed; the calling test carries on.
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* sound = sf_open(file.c_str(), SFM_WRITE, &info);
  ASSERT_NE(sound, nullptr) << sf_strerror(nullptr);
  const std::vector<float> samples(static_cast<std::size_t>(frames * channels), 0.25f);
  ASSERT_EQ(sf_writef_float(sound, samples.data(), frames), frames);
  sf_close(sound);
}

// Describes one run of the program. The constructor is not explicit, so a test can write
// RunSpawn({arguments}) or RunSpawn({arguments, environment}); the remaining fields are set by
// name on a Spawn variable before the run.
struct Spawn {
  using Environment = std::vector<std::pair<std::string, std::string>>;
  Spawn(std::vector<std::string> a, Environment e = {})
      : arguments(std::move(a)), environment(std::move(e)) {}
  std::vector<std::string> arguments;
  Environment environment;
  std::string stdoutFile;    // else a pipe
  rlim_t fileSizeLimit = 0;  // bytes; 0 for none
  // Called in the parent with the child's process id, after the fork and before any output is
  // read. RunSpawn waits for it to return, so work that must last as long as the child needs its
  // own thread.
  std::function<void(pid_t)> whileRunning;
};

// Forks, wires the child's standard output and error to two pipes, executes the program, then
// reads both pipes to their end before reaping the child. The parent closes its own write ends
// first, because a read reports end of file only when no writer is left. If the execution itself
// fails, the child exits with 127, which no test here expects as a status.
ProgramResult RunSpawn(const Spawn& spawn) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    // Set after the fork, so the variables reach the program without changing the environment of
    // the test process or of later runs.
    for (const auto& [name, value] : spawn.environment) ::setenv(name.c_str(), value.c_str(), 1);
    // Resource limits survive execv, so setting this in the child binds the program while the test
    // process can still write files of any size. Soft and hard limits are equal, which keeps an
    // unprivileged program from raising its own.
    if (spawn.fileSizeLimit != 0) {
      const rlimit limit{spawn.fileSizeLimit, spawn.fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // When a file takes standard output, nothing is written to the pipe, so the parent reads end
    // of file there and result.out stays empty.
    const int stdoutFd =
        spawn.stdoutFile.empty() ? out[1] : ::open(spawn.stdoutFile.c_str(), O_WRONLY);
    ::dup2(stdoutFd, 1);
    ::dup2(err[1], 2);
    // Descriptors 1 and 2 now refer to the same targets, so the originals are closed to keep the
    // program from inheriting spare pipe ends.
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    std::vector<char*> argv{const_cast<char*>(HOST_TEST_PROGRAM)};
    for (const auto& argument : spawn.arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    // execv finds the end of the arguments by this null pointer. The other entries point into
    // strings owned by spawn, which outlives the call.
    argv.push_back(nullptr);
    ::execv(HOST_TEST_PROGRAM, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (spawn.whileRunning) spawn.whileRunning(child);
  ProgramResult result;
  // Standard output is read to its end first, then standard error. A read returns 0 once the
  // child's copy of the write end is gone, which normally means it has exited.
  for (auto [fd, sink] : {std::pair{out[0], &result.out}, std::pair{err[0], &result.err}}) {
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
      sink->append(chunk, static_cast<std::size_t>(got));
    ::close(fd);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Just one of the two fields is filled in: status after a normal exit, signal after death by a
  // signal. Tests can thus tell a program that caught a signal and exited from one that the signal
  // killed.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// GoogleTest builds a new fixture object for every test, so each test starts with its own dir_.
class LoopbackFiles : public ::testing::Test {
 protected:
  // An offline loopback, short unless the options say otherwise.
  std::vector<std::string> Loopback(std::vector<std::string> options,
                                    const char* seconds = "0.05") const {
    // The settings path points into the temporary folder, so a run does not use the settings of
    // whoever runs the tests, and a test can check whether a run stored any. The caller's options
    // go last.
    std::vector<std::string> arguments = {
        "loopback", "--offline",      "--seconds",  seconds,
        "--bundle", kBundle.string(), "--settings", (dir_.path() / "settings.plist").string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
  }
  static bool OneLine(const std::string& text) {
    // The first newline must also be the last character: "a\n" passes (1 == 1), while "a\nb\n"
    // fails (1 against 3) and "a" fails for having none. The check for empty text matters because
    // size() - 1 would wrap to npos, the very value find returns when there is no newline.
    return !text.empty() && text.find('\n') == text.size() - 1;
  }
  TempDir dir_;
};

TEST_F(LoopbackFiles, AMissingFolderIsAnErrorAndIsNotMade) {
  const auto output = dir_.path() / "missing" / "x.wav";
  const auto result = RunSpawn({Loopback({"--output", output.string()})});
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_NE(result.err.find("cannot write " + output.string() + ": no folder " +
                            output.parent_path().string()),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(OneLine(result.err)) << result.err;
  EXPECT_FALSE(std::filesystem::exists(output.parent_path()));
}

TEST_F(LoopbackFiles, TheInputIsNeverTheOutput) {
  const auto input = dir_.path() / "in.wav";
  // The first run makes a real recording to serve as the input, so the refusals below concern a
  // file that could otherwise be played.
  ASSERT_EQ(RunSpawn({Loopback({"--output", input.string()})}).status, 0);
  const std::string before = ReadFile(input);
  std::filesystem::create_symlink(input, dir_.path() / "link.wav");
  // Three spellings of one file: the same path, one with a "." component, and a symbolic link.
  // Comparing path text alone would catch the first and miss the link. The contents are compared
  // after each run, since a refusal that came after truncating the file would still lose the
  // input.
  for (const auto& output : {input, dir_.path() / "." / "in.wav", dir_.path() / "link.wav"}) {
    SCOPED_TRACE(output.string());
    const auto result =
        RunSpawn({Loopback({"--input", input.string(), "--output", output.string()})});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("would overwrite the input"), std::string::npos) << result.err;
    EXPECT_EQ(ReadFile(input), before);
  }
}

TEST_F(LoopbackFiles, TheNameGivesTheFormat) {
  // "r.AIF" covers both the short form of the extension and upper case. The comparison below takes
  // in container and sample encoding together, so a WAV of 16-bit integers would fail just as a
  // wrong container would.
  const std::pair<const char*, int> formats[] = {{"r.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                                                 {"r.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
                                                 {"r.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
                                                 {"r.AIF", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
                                                 {"r.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS}};
  for (const auto& [name, format] : formats) {
    SCOPED_TRACE(name);
    const auto output = dir_.path() / name;
    const auto result = RunSpawn({Loopback({"--output", output.string()})});
    ASSERT_EQ(result.status, 0) << result.err;
    SF_INFO info{};
    SNDFILE* sound = sf_open(output.c_str(), SFM_READ, &info);
    ASSERT_NE(sound, nullptr);
    sf_close(sound);
    EXPECT_EQ(info.format, format);
    EXPECT_EQ(info.channels, 2);
  }
  const auto unknown = RunSpawn({Loopback({"--output", (dir_.path() / "r.xyz").string()})});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("must end in .wav, .flac, .aiff or .ogg"), std::string::npos)
      << unknown.err;
}

// The default folder is this user's alone, and keeps the newest ten recordings.
TEST_F(LoopbackFiles, TheDefaultFolderIsPrivateAndKeepsTheNewestTen) {
  const auto folder = dir_.path() / ("zentavo-plugin-host-" + std::to_string(::getuid()));
  std::filesystem::create_directory(folder);
  // The folder starts out readable by others, so the 0700 checked below can only come from the run
  // tightening a folder that already exists.
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  // Write times rise with i while names do not sort that way: i = 10 gives
  // "loopback-20000100-0000010-1.wav", which sorts before the name for i = 1. Pruning by name
  // would remove the files for 0 and 10; pruning by write time removes those for 0 and 1, as the
  // checks below require.
  for (int i = 0; i < 11; ++i) {
    const auto file = folder / ("loopback-2000010" + std::to_string(i % 10) + "-00000" +
                                std::to_string(i) + "-1.wav");
    WriteFile(file, "old");
    std::filesystem::last_write_time(file, old + std::chrono::seconds(i));
  }
  WriteFile(folder / "notes.txt", "not a recording");
  // TMPDIR moves the default folder into the temporary one, so the run prunes the files made here
  // and not the user's real recordings.
  const auto result = RunSpawn({Loopback({}), {{"TMPDIR", dir_.path().string()}}});
  ASSERT_EQ(result.status, 0) << result.err;

  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions for owner, group and
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::vector<std::string> recordings;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".wav") recordings.push_back(entry.path().filename());
  // Eleven old files and the new recording make twelve, so two must go. notes.txt is not counted
  // and must survive, which shows that pruning leaves other files alone.
  EXPECT_EQ(recordings.size(), 10u);
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
  // The two oldest went; the one just made is named in the report.
  EXPECT_FALSE(std::filesystem::exists(folder / "loopback-20000100-000000-1.wav"));
  EXPECT_FALSE(std::filesystem::exists(folder / "loopback-20000101-000001-1.wav"));
  EXPECT_TRUE(std::filesystem::exists(folder / "loopback-20000100-0000010-1.wav"));
  EXPECT_NE(result.out.find("-> " + folder.string() + "/loopback-"), std::string::npos)
      << result.out;

  const auto help = RunSpawn({{"loopback", "--help"}});
  EXPECT_NE(help.out.find("only the 10 newest"), std::string::npos) << help.out;
}

// --plot without a name draws beside the recording; in real time it also counts how late each
// cycle woke.
TEST_F(LoopbackFiles, APlotWithoutANameGoesBesideTheRecording) {
  for (const bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline" : "real time");
    const auto output = dir_.path() / (offline ? "offline.wav" : "realtime.wav");
    // Spelled out rather than taken from Loopback, which always adds --offline and would rule out
    // the real-time pass.
    std::vector<std::string> arguments = {"loopback",   "--seconds",
                                          "0.2",        "--plot",
                                          "--output",   output.string(),
                                          "--bundle",   kBundle.string(),
                                          "--settings", (dir_.path() / "settings.plist").string()};
    if (offline) arguments.push_back("--offline");
    const auto result = RunSpawn({arguments});
    ASSERT_EQ(result.status, 0) << result.err;
    // replace_extension changes the path it is called on, so it works on a copy and output keeps
    // its name.
    auto picture = output;
    const std::string png = ReadFile(picture.replace_extension(".png"));
    // Asserted before the first eight bytes are compared with the PNG signature, so an empty or
    // tiny file is reported by its size.
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  }
}

TEST_F(LoopbackFiles, AMissingTemporaryFolderIsAOneLineError) {
  const auto result = RunSpawn({Loopback({}), {{"TMPDIR", "/nope"}}});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(OneLine(result.err)) << result.err;
  EXPECT_NE(result.err.find("cannot make the recordings folder /nope/zentavo-plugin-host-"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("No such file or directory"), std::string::npos) << result.err;
}

// In real time: IO stops, the unfinished recording is removed, and the exit says which signal.
TEST_F(LoopbackFiles, AStopSignalEndsTheRunCleanlyAndRemovesTheUnfinishedRecording) {
  // Both signals share one output name, so a partial file left by the first pass would also end
  // the second pass's wait too early.
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const auto output = dir_.path() / "stopped.wav";
    bool sent = false;
    Spawn spawn{{"loopback", "--seconds", "60", "--output", output.string(), "--bundle",
                 kBundle.string(), "--settings", (dir_.path() / "settings.plist").string()}};
    // Waits up to five seconds (500 steps of 10 ms) for the partial file, which shows the run has
    // got as far as opening its recording. A signal sent right after the fork could arrive before
    // the program was ready to handle it.
    spawn.whileRunning = [&](pid_t child) {
      // The recording is opened before IO starts; give IO a moment to run.
      for (int i = 0; i < 500 && !AnyFileIn(dir_.path(), ".part"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      sent = ::kill(child, signal) == 0;
    };
    const auto result = RunSpawn(spawn);
    ASSERT_TRUE(sent);
    // The shell convention for a run ended by a signal: 130 for SIGINT (2) and 143 for SIGTERM
    // (15). It has to be a normal exit status, so the program must catch the signal and return by
    // itself.
    EXPECT_EQ(result.status, 128 + signal) << result.err;
    EXPECT_NE(
        result.err.find(std::string("interrupted by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                        ": IO stopped; the unfinished recording was removed"),
        std::string::npos)
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(output));
  }
}

// A 16-bit stereo WAV at 48 kHz holding frames, whose data chunk announces others (all ones for
// a stream that does not know its length).
std::string StereoWav(std::uint32_t frames, std::uint32_t announced) {
  // Writes the lowest bytes of a value, least significant first, as WAV fields need on a host of
  // any byte order: 48000 (0xBB80) in four bytes becomes 80 BB 00 00.
  auto le = [](std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  // A frame is 4 bytes, two channels of 2 bytes each, so 48000 announced frames give 192000. All
  // ones is passed through untouched, because multiplying it would wrap to 0xFFFFFFFC and lose the
  // marker.
  const std::uint32_t size = announced == 0xFFFFFFFF ? announced : announced * 4;
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the fmt chunk and 8 of the data
  // chunk's header make 36, plus the samples. Adding 36 to all ones would wrap to 35, so that
  // value is kept as it is.
  std::string wav = "RIFF" + le(size == 0xFFFFFFFF ? size : 36 + size, 4) + "WAVE" + "fmt " +
                    le(16, 4) + le(1, 2) + le(2, 2) + le(48000, 4) + le(192000, 4) + le(4, 2) +
                    le(16, 2) + "data" + le(size, 4);
  // Values run from 1 to 2000, so each sample is positive, fits 16 bits and is never silence. The
  // count follows frames, not announced, which is what makes a file cut short.
  for (std::uint32_t i = 0; i < frames * 2; ++i) wav += le((i * 37) % 2000 + 1, 2);
  return wav;
}

// An input is opened once, so a FIFO plays (a second open would wait for a writer for ever); a
// file or stream that holds fewer frames than its header announces plays what is there, with a
// warning, and the run ends with it.
TEST_F(LoopbackFiles, InputsPlayWhatTheyHoldAndSayWhenTheyAreCutShort) {
  struct Case {
    const char* what;
    bool fifo;
    std::uint32_t frames, announced;
    bool cutShort;
  };
  // clang-format off
  const Case cases[] = {
      {"a whole file",           false, 2400, 2400,       false},
      {"a file cut short",       false, 248,  48000,      true},
      {"a FIFO",                 true,  2400, 2400,       false},
      {"a FIFO cut short",       true,  248,  48000,      true},
      {"a FIFO of no length",    true,  2400, 0xFFFFFFFF, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto input = dir_.path() / "input.wav";
    // The cases share one path, and mkfifo fails if anything is already there.
    std::filesystem::remove(input);
    const std::string wav = StereoWav(c.frames, c.announced);
    pid_t writer = -1;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
      // Opening a FIFO for writing blocks until a reader opens it, so the writer has to be a
      // separate process. It leaves through _exit, which keeps the copied test process from
      // running GoogleTest's cleanup or flushing its buffers a second time.
      writer = ::fork();
      ASSERT_GE(writer, 0);
      if (writer == 0) {
        const int fd = ::open(input.c_str(), O_WRONLY);
        const bool wrote =
            fd >= 0 && ::write(fd, wav.data(), wav.size()) == static_cast<ssize_t>(wav.size());
        ::_exit(wrote && ::close(fd) == 0 ? 0 : 1);
      }
    } else {
      WriteFile(input, wav);
    }
    std::atomic<bool> finished{false};
    std::thread watchdog;
    Spawn spawn{
        Loopback({"--input", input.string(), "--output", (dir_.path() / "r.wav").string()})};
    // The watchdog kills the program after about 60 seconds (600 steps of 100 ms), so a second
    // open of the FIFO shows up as a failed status and not as a hung test. It needs a thread
    // because RunSpawn starts to read output only after this callback returns.
    spawn.whileRunning = [&](pid_t child) {
      watchdog = std::thread([&finished, child] {
        for (int i = 0; i < 600 && !finished; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished) ::kill(child, SIGKILL);
      });
    };
    const auto result = RunSpawn(spawn);
    // Set before the join, or the join would wait out the full minute. The thread holds a
    // reference to this flag, so it must also end before the flag goes out of scope.
    finished = true;
    watchdog.join();
    if (writer > 0) {
      // Ended once the program read it all; if the program never opened it, it still waits.
      int status = 0;
      pid_t ended = 0;
      // Polls for up to 30 seconds without blocking, then kills and reaps the writer, so no case
      // leaves a process behind.
      for (int i = 0; i < 300 && (ended = ::waitpid(writer, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (ended == 0) {
        ::kill(writer, SIGKILL);
        ended = ::waitpid(writer, &status, 0);
      }
      ASSERT_EQ(ended, writer);
      // The writer exits with 0 only if its single write took the whole file. Had the reader
      // closed the FIFO before that write, SIGPIPE would have killed the writer and WIFEXITED
      // would be false.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer ended " << status;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("played            " + std::to_string(c.frames) + " frames"),
              std::string::npos)
        << result.out;
    const std::string warning =
        input.string() + " is cut short: it holds " + std::to_string(c.frames) + " of the ";
    // Checked both ways: the warning must appear for input that is cut short and must be absent
    // for whole input.
    EXPECT_EQ(result.err.find(warning) != std::string::npos, c.cutShort) << result.err;
  }
}

// Whatever its channels, a file is read a block at a time, and plays its first two (mono on
// both); more channels than an input may have is a clear error.
TEST(AudioFileReader, ReadsTheFirstTwoOfAnyChannelsAndRefusesAbsurdCounts) {
  TempDir dir;
  constexpr sf_count_t kFrames = 3000;
  // 256 is the highest count accepted and 257 the first refused, so the pair pins the limit from
  // both sides.
  for (const int channels : {1, 3, 200, 256, 257, 1024}) {
    SCOPED_TRACE(channels);
    const auto file = dir.path() / "many.wav";
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* sound = sf_open(file.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sound, nullptr) << sf_strerror(nullptr);
    // Sample (f, c) is (f * 1024 + c) / 2^22, exact in single precision.
    std::vector<float> samples(static_cast<std::size_t>(kFrames * channels));
    // Recovers frame and channel from the interleaved index: with 3 channels, i = 7 is frame 2,
    // channel 1, stored as 2049 / 2^22. Channels stay below 1024, so no two samples of a file
    // share a value and a misplaced one shows. The largest numerator is 2999 * 1024 + 1023 =
    // 3071999, well within the 2^24 that a float holds exactly.
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const std::size_t f = i / static_cast<std::size_t>(channels),
                        ch = i % static_cast<std::size_t>(channels);
      samples[i] = static_cast<float>(f * 1024 + ch) / 4194304.0f;
    }
    ASSERT_EQ(sf_writef_float(sound, samples.data(), kFrames), kFrames);
    sf_close(sound);
    if (channels > static_cast<int>(plugin_host::AudioFileReader::kMaxChannels)) {
      try {
        plugin_host::AudioFileReader reader(file);
        // Reached only if the constructor did not throw, so accepting too many channels fails the
        // test.
        ADD_FAILURE() << "read";
      } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), file.string() + " has " + std::to_string(channels) +
                                                 " channels, more than the 256 an input may have");
      }
      continue;
    }
    plugin_host::AudioFileReader reader(file);
    // Asks for ten frames more than the file has, so the returned count must come from the file
    // and not from the request.
    std::vector<float> stereo(static_cast<std::size_t>(kFrames + 10) * 2);
    ASSERT_EQ(reader.ReadStereo(stereo.data(), kFrames + 10), static_cast<std::size_t>(kFrames));
    // The channel expected on the right: channel 1 where there is one, or channel 0 again for
    // mono.
    const std::size_t second = channels > 1 ? 1 : 0;
    for (std::size_t f = 0; f < static_cast<std::size_t>(kFrames); ++f) {
      ASSERT_EQ(stereo[f * 2], static_cast<float>(f * 1024) / 4194304.0f) << f;
      ASSERT_EQ(stereo[f * 2 + 1], static_cast<float>(f * 1024 + second) / 4194304.0f) << f;
    }
  }
}

TEST_F(LoopbackFiles, AWriteThatFailsIsAOneLineErrorAndExitsNonZero) {
  const auto output = dir_.path() / "big.wav";
  Spawn tooBig{Loopback({"--output", output.string()}, "2")};
  // Two seconds of stereo float at 48 kHz take 768000 bytes against a limit of 262144, so the
  // write fails partway, after the file was opened without trouble. The fixture's usual 0.05
  // seconds, 19200 bytes, would fit.
  tooBig.fileSizeLimit = 256 * 1024;
  const auto recording = RunSpawn(tooBig);
  EXPECT_EQ(recording.status, 1) << recording.out;
  // Growing a file past RLIMIT_FSIZE raises SIGXFSZ, which kills a process by default. Zero here
  // means the program survived that and reported the failed write itself.
  EXPECT_EQ(recording.signal, 0);
  EXPECT_TRUE(OneLine(recording.err)) << recording.err;
  EXPECT_NE(recording.err.find("cannot write " + output.string()), std::string::npos)
      << recording.err;
  EXPECT_FALSE(std::filesystem::exists(output));

  Spawn full{Loopback({"--output", (dir_.path() / "ok.wav").string()})};
  // On Linux every write to /dev/full fails with "no space left", so here the recording can
  // succeed while the printed report cannot.
  full.stdoutFile = "/dev/full";
  const auto report = RunSpawn(full);
  EXPECT_EQ(report.status, 1);
  EXPECT_NE(report.err.find("cannot write to standard output: No space left on device"),
            std::string::npos)
      << report.err;
}

// A plot that cannot be written is refused before the run: nothing is set on the device (the
// volume asked for is never stored), nothing recorded.
TEST_F(LoopbackFiles, APlotThatCannotBeWrittenIsRefusedBeforeTheRun) {
  struct Case {
    const char* what;
    std::string plot;
    std::string error;
  };
  const auto missing = dir_.path() / "missing";
  const auto folder = dir_.path() / "folder.png";
  // The name ends in .png and so passes the check on the extension; only looking at what is there
  // reveals a folder.
  std::filesystem::create_directory(folder);
  // clang-format off
  const Case cases[] = {
      {"not a PNG",        (dir_.path() / "x.jpg").string(), "the plot is a PNG; give a name that ends in .png"},
      {"no extension",     (dir_.path() / "x").string(),     "the plot is a PNG; give a name that ends in .png"},
      {"a missing folder", (missing / "x.png").string(),     "cannot write " + (missing / "x.png").string() + ": no folder " + missing.string()},
      {"a folder",         folder.string(),                  "cannot write " + folder.string() + ": it is a folder"},
  };
  // clang-format on
  const auto output = dir_.path() / "r.wav";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = RunSpawn(
        {Loopback({"--plot", c.plot, "--output", output.string(), "--output-volume", "-6dB"})});
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_TRUE(OneLine(result.err)) << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(output));
    // The run asks for an output volume, so a settings file here would mean the device was changed
    // before the plot was refused.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "settings.plist"));
  }
  // The counterpart of the refusals: the extension is matched without regard to case, so "X.PNG"
  // is accepted.
  const auto upper = RunSpawn(
      {Loopback({"--plot", (dir_.path() / "X.PNG").string(), "--output", output.string()})});
  EXPECT_EQ(upper.status, 0) << upper.err;
}

// The report says where the plot went, in text and in JSON.
TEST_F(LoopbackFiles, TheReportNamesThePlot) {
  const auto plot = dir_.path() / "p.png";
  const auto output = (dir_.path() / "r.wav").string();
  const auto text = RunSpawn({Loopback({"--plot", plot.string(), "--output", output})});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("\n  plot              " + plot.string() + "\n"), std::string::npos)
      << text.out;
  const auto json = RunSpawn({Loopback({"--plot", plot.string(), "--output", output, "--json"})});
  ASSERT_EQ(json.status, 0) << json.err;
  // Parsing the whole of standard output also requires that nothing but JSON is printed there,
  // since parse throws on any stray text.
  EXPECT_EQ(nlohmann::json::parse(json.out)["plot"], plot.string()) << json.out;
  const auto none = RunSpawn({Loopback({"--output", output, "--json"})});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(nlohmann::json::parse(none.out)["plot"].is_null()) << none.out;
}

// The verdict is of the float stream; a recording file that does not hold it exactly says so.
TEST_F(LoopbackFiles, AFileThatDoesNotHoldTheStreamExactlySaysSo) {
  struct Case {
    const char* name;
    const char* format;
    const char* loss;  // null: the file holds the stream
  };
  // clang-format off
  const Case cases[] = {
      {"r.wav",  "float WAV",   nullptr},
      {"r.aiff", "float AIFF",  nullptr},
      {"r.flac", "24-bit FLAC", "rounded to 24 bits"},
      {"r.ogg",  "Ogg Vorbis",  "lossy"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto output = (dir_.path() / c.name).string();
    const auto text = RunSpawn({Loopback({"--output", output})});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("exact             yes"), std::string::npos) << text.out;
    const std::string line = std::string(
                                 "recording file    the verdict is of the float stream; "
                                 "the file holds it as ") +
                             c.format + ", " + (c.loss ? c.loss : "") + "\n";
    // For a format that holds the stream exactly, this line must be missing, and the next check
    // rules out any "recording file" line at all, however worded.
    EXPECT_EQ(text.out.find(line) != std::string::npos, c.loss != nullptr) << text.out;
    EXPECT_EQ(text.out.find("recording file") != std::string::npos, c.loss != nullptr);
    const auto json = RunSpawn({Loopback({"--output", output, "--json"})});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto report = nlohmann::json::parse(json.out);
    // True even for Ogg Vorbis, because the verdict is reached on the stream before encoding;
    // recordingExact carries the loss in the file.
    EXPECT_EQ(report["exact"], true);
    EXPECT_EQ(report["recordingFormat"], c.format);
    EXPECT_EQ(report["recordingExact"], c.loss == nullptr);
  }
}

TEST_F(LoopbackFiles, InputsThatAreNotWhatTheySeemAreNamed) {
  const auto six = dir_.path() / "six.wav";
  WriteWav(six, 6, 2400);
  const auto played =
      RunSpawn({Loopback({"--input", six.string(), "--output", (dir_.path() / "r.wav").string()})});
  EXPECT_EQ(played.status, 0) << played.err;
  EXPECT_NE(played.err.find(six.string() + " has 6 channels: only the first two are played, "
                                           "channels 3 to 6 are dropped"),
            std::string::npos)
      << played.err;
  const auto stereo = dir_.path() / "stereo.wav";
  WriteWav(stereo, 2, 2400);
  // The counterpart of the warning above: with two channels nothing is dropped, so the word
  // "channels" must not appear in the errors.
  const auto quiet = RunSpawn(
      {Loopback({"--input", stereo.string(), "--output", (dir_.path() / "r.wav").string()})});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("channels"), std::string::npos) << quiet.err;

  const auto folder = RunSpawn(
      {Loopback({"--input", dir_.path().string(), "--output", (dir_.path() / "r.wav").string()})});
  EXPECT_EQ(folder.status, 1);
  EXPECT_TRUE(OneLine(folder.err)) << folder.err;
  EXPECT_NE(folder.err.find("cannot read " + dir_.path().string() +
                            ": it is a folder, not an audio file"),
            std::string::npos)
      << folder.err;
}

// A run that ends at once (a second Ctrl-C, or a kill) leaves no truncated file under a
// recording's name; the next run of that name (any in the default folder) removes what it left.
TEST_F(LoopbackFiles, ARunEndedAtOnceKeepsNoTruncatedRecording) {
  const auto folder = dir_.path() / ("zentavo-plugin-host-" + std::to_string(::getuid()));
  const auto named = dir_.path() / "named";
  std::filesystem::create_directory(named);
  // Both the killed run and the one after it get this TMPDIR, or the second would look in another
  // default folder and have nothing to clean up.
  const Spawn::Environment tmpdir = {{"TMPDIR", dir_.path().string()}};
  struct Case {
    const char* what;
    std::filesystem::path folder;
    std::vector<std::string> output;
  };
  // The --output case records into a subfolder of its own, so the searches by ending never see
  // files from the default folder's case.
  const Case cases[] = {
      {"the default folder", folder, {}},
      {"--output", named, {"--output", (named / "r.wav").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool killed = false;
    // Built by hand to leave out --offline: a real-time run of 60 seconds is sure to be still
    // recording when the kill comes.
    std::vector<std::string> arguments = {"loopback",
                                          "--seconds",
                                          "60",
                                          "--bundle",
                                          kBundle.string(),
                                          "--settings",
                                          (dir_.path() / "settings.plist").string()};
    arguments.insert(arguments.end(), c.output.begin(), c.output.end());
    Spawn spawn{arguments, tmpdir};
    spawn.whileRunning = [&](pid_t child) {
      for (int i = 0; i < 1000 && !AnyFileIn(c.folder, ".part"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // SIGKILL cannot be caught, so the program has no chance to tidy up. What remains on disk
      // shows that recordings are written under a .part name and get their .wav name only later.
      killed = ::kill(child, SIGKILL) == 0;
    };
    const auto result = RunSpawn(spawn);
    ASSERT_TRUE(killed);
    ASSERT_EQ(result.signal, SIGKILL);
    EXPECT_FALSE(AnyFileIn(c.folder, ".wav")) << "a truncated recording kept";
    EXPECT_TRUE(AnyFileIn(c.folder, ".part"));

    // The next run is short and offline, with the same output choice. It must both remove the
    // leftover .part file and finish a recording of its own.
    const auto next = RunSpawn({Loopback(c.output), tmpdir});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_FALSE(AnyFileIn(c.folder, ".part"));
    EXPECT_TRUE(AnyFileIn(c.folder, ".wav"));
  }
}

}  // namespace
}  // namespace host_test
