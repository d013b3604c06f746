// The command line as a user meets it: what lasts between runs, what a refused or clamped set
// says, the lines watch reads, JSON output, and failures to write.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "test_support.h"

namespace host_test {
namespace {

const std::filesystem::path kBundle = TestBundle();

// Every run of one test shares a settings file, as one user's runs do.
class CommandLine : public ::testing::Test {
 protected:
  // The bundle and settings options go after the caller's arguments, so a test that needs another
  // settings path must call RunProgram itself. The list is taken by value, which leaves the
  // caller's table untouched.
  ProgramResult Run(std::vector<std::string> arguments, const std::string& input = "") {
    arguments.insert(arguments.end(),
                     {"--bundle", kBundle.string(), "--settings", settings().string()});
    return RunProgram(arguments, input);
  }
  // The path is handed out without creating the file, so a test can tell from its existence
  // whether a run wrote anything.
  std::filesystem::path settings() const { return dir_.path() / "settings.plist"; }
  // GoogleTest builds a new fixture for each test, so runs within a test share this directory
  // while separate tests do not.
  TempDir dir_;
};

// Counts newline characters, so a message counts as a line once it is terminated.
std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Each kind of value set in one process is what the next process reads.
TEST_F(CommandLine, EachKindOfValueSetInOneRunIsReadInTheNext) {
  const struct {
    std::vector<std::string> set;
    std::vector<std::string> get;
    std::string read;
  } cases[] = {
      {{"output-volume", "lcdv", "-6dB"}, {"output-volume", "lcdv"}, "-6 dB\n"},
      {{"input-volume", "lcsv", "0.5"}, {"input-volume", "lcsv"}, "0.5\n"},
      {{"output-mute", "bcvl", "1"}, {"output-mute", "bcvl"}, "1 (yes)\n"},
      {{"input-mute", "bcvl", "on"}, {"input-mute", "bcvl"}, "1 (yes)\n"},
      {{"output-source", "scci", "0"}, {"output-source", "scci"}, "0\n"},
      {{"device", "nsrt", "96kHz"}, {"device", "nsrt"}, "96000 Hz\n"},
      {{"box", "lnam", "Studio Loop"}, {"box", "lnam"}, "\"Studio Loop\"\n"},
  };
  // The rows share one settings file and run in order, so each set is also a chance to lose what
  // earlier rows stored. The loopback after the loop checks for that.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set[0] + " " + c.set[1]);
    std::vector<std::string> set{"set"};
    set.insert(set.end(), c.set.begin(), c.set.end());
    const auto wrote = Run(set);
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    // This is the phrase set prints on success for a value that will not last, so exit status 0
    // alone would not be enough.
    EXPECT_EQ(wrote.out.find("not kept"), std::string::npos) << wrote.out;
    std::vector<std::string> get{"get"};
    get.insert(get.end(), c.get.begin(), c.get.end());
    const auto read = Run(get);
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, c.read);
    EXPECT_EQ(read.err, "");
  }
  // Every value still holds, none replaced by a later one; the restored gains are exact.
  const auto loop = Run({"loopback", "--offline", "--seconds", "0.1", "--json", "--output",
                         (dir_.path() / "loop.wav").string()});
  const auto report = nlohmann::json::parse(loop.out);
  EXPECT_EQ(report["rate"], 96000.0);
  EXPECT_EQ(report["outputMuted"], true);
  EXPECT_EQ(report["inputMuted"], true);
  // The gain stored first, -6 dB, is 10^(-6/20), about 0.501187, and must have survived the six
  // sets after it.
  EXPECT_NEAR(report["gainOut"].get<double>(), 0.501187, 1e-6);
  EXPECT_EQ(report["exact"], true) << loop.out;
  // Set as a scalar, the output volume is one value: the decibel one recorded before is gone.
  ASSERT_EQ(Run({"set", "output-volume", "lcsv", "0.5"}).status, 0);
  EXPECT_EQ(Run({"get", "output-volume", "lcsv"}).out, "0.5\n");
}

// A value the driver no longer takes is a warning; everything else is restored as it was, and
// the file is left as it is.
TEST_F(CommandLine, ARestoreTheDriverRefusesIsAWarningAndNothingElseChanges) {
  // Written by hand because set would refuse two of these values. The good volume stands between
  // the bad rate and the bad source, to show that one refusal does not stop the rest of the
  // restore.
  WriteFile(settings(), R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>plugin-host</key><dict>
    <key>devices</key><dict><key>ZentavoAudioDevice_UID</key><dict>
      <key>device</key><dict><key>nsrt</key><real>12345</real></dict>
      <key>output-volume</key><dict><key>lcdv</key><real>-6</real></dict>
      <key>input-source</key><dict><key>scci</key><integer>3</integer></dict>
    </dict></dict>
  </dict>
</dict></plist>
)");
  const std::string before = ReadFile(settings());
  const auto rate = Run({"get", "device", "nsrt"});
  ASSERT_EQ(rate.status, 0) << rate.err;
  // With the stored 12345 refused, the device stays at its default rate.
  EXPECT_EQ(rate.out, "44100 Hz\n");
  // One line for each refused value. The source is reported although the command asked for the
  // rate, since the whole file is restored on each run.
  EXPECT_EQ(Lines(rate.err), 2u) << rate.err;
  for (const char* part :
       {"warning: device \"ZentavoAudioDevice_UID\": the stored nominal rate 'nsrt' 12345",
        "not one of the device's rates: 44100, 48000, 88200, 96000, 176400, 192000",
        "input-source 'scci' 3 was not restored: not one of the control's items: 0"}) {
    EXPECT_NE(rate.err.find(part), std::string::npos) << part << "\n" << rate.err;
  }
  EXPECT_EQ(Run({"get", "output-volume", "lcdv"}).out, "-6 dB\n");
  // Compared as text, so rewriting the file with the same or fewer entries would also fail.
  EXPECT_EQ(ReadFile(settings()), before);

  // Setting the rate the device already has replaces the stored one all the same.
  ASSERT_EQ(Run({"set", "device", "nsrt", "44100"}).status, 0);
  const auto after = Run({"get", "device", "nsrt"});
  // The search is for the rate's warning alone, because the bad source is still in the file and
  // still warns.
  EXPECT_EQ(after.err.find("nominal rate"), std::string::npos) << after.err;
}

TEST_F(CommandLine, ARefusedSetSaysWhyAtOnce) {
  // A wait of a day: only a refusal that does not wait lets these finish.
  const struct {
    std::vector<std::string> set;
    const char* why;
  } cases[] = {
      {{"device", "nsrt", "12345"},
       "not one of the device's rates: 44100, 48000, 88200, 96000, 176400, 192000 ('nope')"},
      {{"device", "lnam", "Mine"}, ": read-only ('who?')"},
      {{"output-source", "scci", "1"}, "not one of the control's items: 0 ('nope')"},
      {{"output-volume", "lcdv", "nan"}, "not a number ('nope')"},
      {{"input-stream", "sfmt", "8000"}, "not one of the device's rates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set[0] + " " + c.set[1]);
    std::vector<std::string> set{"set"};
    set.insert(set.end(), c.set.begin(), c.set.end());
    // Added to every row, so a set that waited for the driver to confirm a refused value would
    // hang the test.
    set.insert(set.end(), {"--wait", "86400"});
    const auto result = Run(set);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // One line, so the reason is not repeated or followed by a second, vaguer error.
    EXPECT_EQ(Lines(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find(c.why), std::string::npos) << result.err;
  }
  // No set in this test succeeds, so the settings file must not have been created.
  EXPECT_FALSE(std::filesystem::exists(settings()));
}

TEST_F(CommandLine, AClampedVolumeWarnsWhatWasKept) {
  // The suffix, not the selector, picks the range named in the warning: inf typed for lcdv is held
  // to 0 to 1, while infdB is held to -64 to 0 dB. A negative bare number gets an extra hint, as
  // it was probably meant as decibels.
  const struct {
    std::vector<std::string> set;
    const char* warning;
  } cases[] = {
      {{"output-volume", "lcdv", "+6dB"},
       "+6dB is above the volume's range (-64 to 0 dB): it keeps 0 dB"},
      {{"output-volume", "lcsv", "1.5"}, "1.5 is above the volume's range (0 to 1): it keeps 1"},
      {{"input-volume", "lcdv", "infdB"},
       "infdB is above the volume's range (-64 to 0 dB): it keeps 0 dB"},
      {{"input-volume", "lcdv", "inf"}, "inf is above the volume's range (0 to 1): it keeps 1"},
      {{"input-volume", "lcsv", "-0.5"},
       "-0.5 is below the volume's range (0 to 1): it keeps 0; for decibels, type -0.5dB"},
      {{"output-volume", "lcdv", "-6"},
       "-6 is below the volume's range (0 to 1): it keeps 0; for decibels, type -6dB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    std::vector<std::string> set{"set"};
    set.insert(set.end(), c.set.begin(), c.set.end());
    const auto result = Run(set);
    // Holding a value to its range counts as success; the warning is the one sign of it.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, std::string("plugin-host: warning: ") + c.warning + "\n");
  }
  // -64 dB is the bottom of the range itself, so the limit is inclusive and gives no warning.
  const auto inRange = Run({"set", "output-volume", "lcdv", "-64dB"});
  EXPECT_EQ(inRange.err, "");

  // The loopback's volumes are held the same way, and say so the same way.
  const struct {
    std::vector<std::string> options;
    const char* warning;
  } loopbacks[] = {
      // clang-format off
      {{"--output-volume", "7"}, "--output-volume 7 is above the volume's range (0 to 1): it keeps 1"},
      {{"--input-volume", "+6dB"}, "--input-volume +6dB is above the volume's range (-64 to 0 dB): it keeps 0 dB"},
      {{"--output-volume", "-12"}, "--output-volume -12 is below the volume's range (0 to 1): it keeps 0; for decibels, type -12dB"},
      // clang-format on
  };
  for (const auto& c : loopbacks) {
    SCOPED_TRACE(c.warning);
    std::vector<std::string> loopback{"loopback",  "--offline",
                                      "--seconds", "0.05",
                                      "--output",  (dir_.path() / "clamped.wav").string()};
    loopback.insert(loopback.end(), c.options.begin(), c.options.end());
    const auto result = Run(loopback);
    // Loopback exits with 2 when the recording differs, and this test leaves that open. It rules
    // out 1, the status for an error.
    EXPECT_NE(result.status, 1) << result.err;
    EXPECT_EQ(result.err, std::string("plugin-host: warning: ") + c.warning + "\n");
  }
}

// A volume is typed one way everywhere: -6dB in decibels, a bare number as the control's scalar
// (0.5 is -32 dB), whichever of its two selectors is named.
TEST_F(CommandLine, EveryTypedVolumeReadsDecibelsOnlyWithTheSuffix) {
  const auto recording = (dir_.path() / "volume.wav").string();
  const struct {
    std::vector<std::string> command;
    std::string input;  // watch's standard input
    const char* control;
    // The scalar runs in a straight line over the range, decibels = -64 + 64 * scalar. So 0.5
    // gives -32, 0.75 gives -16, and 0.90625 gives -64 + 58 = -6.
    double decibels;
  } cases[] = {
      // clang-format off
      {{"set", "output-volume", "lcdv", "0.5"}, "", "output-volume", -32.0},
      {{"set", "output-volume", "lcsv", "-6dB"}, "", "output-volume", -6.0},
      {{"set", "input-volume", "lcdv", "-20 dB"}, "", "input-volume", -20.0},
      {{"set", "input-volume", "lcsv", "0.90625"}, "", "input-volume", -6.0},
      {{"watch", "--seconds", "0.5"}, "set output-volume lcdv 0.75\n", "output-volume", -16.0},
      {{"watch", "--seconds", "0.5"}, "set input-volume lcsv -3dB\n", "input-volume", -3.0},
      {{"loopback", "--offline", "--seconds", "0.05", "--output", recording, "--output-volume", "0.5"}, "", "output-volume", -32.0},
      {{"loopback", "--offline", "--seconds", "0.05", "--output", recording, "--input-volume", "-12dB"}, "", "input-volume", -12.0},
      // clang-format on
  };
  // Each row expects a level other than the one the rows before it left on that control, so a
  // command that changed nothing could not pass on an old value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0] + " " + c.command.back() + " " + c.input);
    const auto ran = Run(c.command, c.input);
    EXPECT_NE(ran.status, 1) << ran.err;
    EXPECT_EQ(ran.err, "");
    // A separate run does the reading, so this also shows that volumes given to watch and loopback
    // are stored just as those given to set are.
    const auto read = Run({"get", c.control, "lcdv", "--json"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_NEAR(nlohmann::json::parse(read.out)["value"].get<double>(), c.decibels, 1e-4);
  }
}

// The converter properties follow the device's other curve; what they show says so.
TEST_F(CommandLine, TheConvertersSayTheControlsCurveIsAnother) {
  // No value is typed for either converter, so the host supplies the input itself: 0.5 for lcsd
  // and -6 dB for lcds. The text for lcds begins after the converted result, so that number is not
  // pinned here.
  const struct {
    const char* selector;
    const char* text;
  } cases[] = {
      // clang-format off
      {"lcsd", "0.5 -> -48 dB (the converter's curve; as the control's scalar, 0.5 is -32 dB)\n"},
      {"lcds", " (the converter's curve; the control's scalar for -6 dB is 0.90625)\n"},
      // clang-format on
  };
  for (const auto& c : cases) {
    const auto got = Run({"get", "output-volume", c.selector});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find(c.text), std::string::npos) << got.out;
  }
}

// A status the driver answers is shown in words, with its code after them.
TEST_F(CommandLine, DriverStatusesAreShownInWords) {
  // The decibel value belongs to a volume control, so the device object exists but lacks the
  // property.
  const auto missing = Run({"get", "device", "lcdv"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("the driver answered: no such property ('who?')"), std::string::npos)
      << missing.err;
  // An object can be given by number as well as by name, and 77 is no object of this driver.
  const auto noObject = Run({"get", "77", "lnam"});
  EXPECT_EQ(noObject.status, 1);
  EXPECT_NE(noObject.err.find("no such object ('!obj')"), std::string::npos) << noObject.err;
}

TEST_F(CommandLine, SetSaysWhenAValueCannotBeKept) {
  // The driver accepts the value, so the command succeeds; that it will not last is a note on
  // standard output, not an error.
  const auto notLasting = Run({"set", "input-stream", "sact", "1"});
  EXPECT_EQ(notLasting.status, 0) << notLasting.err;
  EXPECT_NE(notLasting.out.find("not kept between runs: the host keeps only volumes, mutes, data "
                                "sources, the nominal rate and the box name"),
            std::string::npos)
      << notLasting.out;

  // A settings path below a file can never be written.
  WriteFile(dir_.path() / "a-file", "");
  const std::vector<std::string> unwritable = {"--settings",
                                               (dir_.path() / "a-file" / "s.plist").string()};
  // The second row sets a property that is not among the kinds listed above, yet it must also
  // reach the settings file and fail there.
  for (const auto& set : {std::vector<std::string>{"set", "output-volume", "lcdv", "-6dB"},
                          std::vector<std::string>{"set", "box", "bxon", "0"}}) {
    SCOPED_TRACE(set[1]);
    // Goes straight to RunProgram, because Run would append the fixture's own settings path.
    std::vector<std::string> arguments = set;
    arguments.insert(arguments.end(), unwritable.begin(), unwritable.end());
    arguments.insert(arguments.end(), {"--bundle", kBundle.string()});
    const auto result = RunProgram(arguments);
    EXPECT_EQ(result.status, 1);
    const std::string error =
        "plugin-host: cannot write settings file " + (dir_.path() / "a-file" / "s.plist").string();
    EXPECT_NE(result.err.find(error), std::string::npos) << result.err;
    // The first and last places where the text is found are the same, so it appears once, even if
    // more than one step of the run meets the failure.
    EXPECT_EQ(result.err.find(error), result.err.rfind(error)) << "said once: " << result.err;
  }
}

TEST_F(CommandLine, OutputThatCannotBeWrittenIsAnError) {
  const auto errors = dir_.path() / "errors.txt";
  // /dev/full is a Linux device that fails each write as if the disk were full. A shell is used
  // because its redirection can point standard output there while standard error goes to a file.
  const std::string command = std::string(HOST_TEST_PROGRAM) + " list --bundle " +
                              kBundle.string() + " --settings " + settings().string() +
                              " >/dev/full 2>" + errors.string();
  const int status = std::system(command.c_str());
  // std::system returns a wait status, and WEXITSTATUS has a meaning just when the process exited
  // normally, so that is asserted first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFile(errors),
            "plugin-host: cannot write to standard output: No space left on device\n");
}

TEST_F(CommandLine, LoopbackReadsRatesAsSetDoesAndWarnsOfAFileAtAnotherRate) {
  const auto recording = dir_.path() / "48k.wav";
  // Makes the 48 kHz file that the next run plays at another rate. Nothing is played from a file
  // here, so no warning is due.
  const auto first = Run({"loopback", "--offline", "--seconds", "0.1", "--rate", "48kHz", "--json",
                          "--output", recording.string()});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(nlohmann::json::parse(first.out)["rate"], 48000.0);
  EXPECT_EQ(first.err, "");

  // The space in "44.1 kHz" is part of what is tested. The mismatch of rates is a warning and the
  // run still succeeds.
  const auto other = Run({"loopback", "--offline", "--input", recording.string(), "--rate",
                          "44.1 kHz", "--json", "--output", (dir_.path() / "again.wav").string()});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(nlohmann::json::parse(other.out)["rate"], 44100.0);
  EXPECT_NE(other.err.find("warning: " + recording.string() +
                           " is at 48000 Hz and is played at 44100 Hz as it is, not resampled"),
            std::string::npos)
      << other.err;
  const auto bad = Run({"loopback", "--rate", "fast"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("\"fast\" is not a sample rate"), std::string::npos) << bad.err;
}

TEST_F(CommandLine, WatchReadsLinesAsAShellSplitsThem) {
  const std::string input =
      "set box lnam \"Studio  Loop\"   \r\n"  // quotes keep the spaces; CRLF and trailing blanks
      "\n"
      "# a comment\n"
      "get box lnam\r\n"
      "set box lnam Studio Loop\n"  // line 5: one word too many
      "frobnicate box\n"            // line 6
      "set box lnam 'not closed\n"  // line 7
      "get output-volume lcdv --scope outp\n"
      "set output-volume lcdv -3dB";  // the last line, without its newline
  // The three bad lines must neither stop the lines after them nor change the exit status.
  const auto result = Run({"watch", "--seconds", "1.5"}, input);
  ASSERT_EQ(result.status, 0) << result.err;
  for (const char* line :
       {"set box (2) 'lnam' kAudioObjectPropertyName [glob] to Studio  Loop: ok\n",
        "box (2) 'lnam' kAudioObjectPropertyName [glob] = \"Studio  Loop\"\n",
        "volume control (9) 'lcdv' kAudioLevelControlPropertyDecibelValue [outp] = 0 dB\n",
        "set volume control (9) 'lcdv' kAudioLevelControlPropertyDecibelValue [glob] to -3dB: "
        "ok\n"}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
  }
  EXPECT_EQ(result.err,
            "plugin-host: watch: line 5: set takes OBJECT SELECTOR VALUE, not 4 words (quote a "
            "value that has spaces)\n"
            "plugin-host: watch: line 6: no command \"frobnicate\": lines are \"set OBJECT "
            "SELECTOR VALUE\" or \"get OBJECT SELECTOR\", each with an optional \"--scope S\"\n"
            "plugin-host: watch: line 7: a ' quote is not closed\n");
}

TEST(SplitWords, SplitsAsAShellDoes) {
  using plugin_host::SplitWords;
  // Adjacent pieces join into one word, so 'it''s' gives its. Within double quotes a backslash
  // escapes a quote but stays before an n; within single quotes it is ordinary. A # starts a
  // comment at the start of a word but not inside a#b. An empty pair of quotes is one empty word,
  // while an empty line is none.
  const struct {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"  set  box   lnam x \t", {"set", "box", "lnam", "x"}},
      {"set box lnam \"a b\"\r", {"set", "box", "lnam", "a b"}},
      {"'it''s' \"say \\\"hi\\\"\" a\\ b", {"its", "say \"hi\"", "a b"}},
      {"\"\\n stays\" 'back\\slash'", {"\\n stays", "back\\slash"}},
      {"x\"y\"'z' # comment", {"xyz"}},
      {"a#b", {"a#b"}},
      {"\"\"", {""}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitWords(c.line), c.words) << c.line;
  // A quote left open or a backslash with nothing after it has no sensible split, so the function
  // throws instead of returning the words it has.
  for (const char* bad : {"'open", "\"open", "trailing\\"})
    EXPECT_THROW(SplitWords(bad), std::invalid_argument) << bad;
}

// Scripts read set, get, watch and errors as JSON with the names they typed and a version.
TEST_F(CommandLine, SetGetWatchAndErrorsFollowJson) {
  const auto set = Run({"set", "output-volume", "lcdv", "+6dB", "--json"});
  ASSERT_EQ(set.status, 0) << set.err;
  const auto setJson = nlohmann::json::parse(set.out);
  EXPECT_EQ(setJson["schemaVersion"], 1);
  EXPECT_EQ(setJson["object"], "output-volume");
  EXPECT_EQ(setJson["selector"], "lcdv");
  EXPECT_EQ(setJson["status"], "ok");
  EXPECT_EQ(setJson["kept"], true);
  // Under --json the clamping warning moves into this array, which is why standard error is
  // expected to be empty.
  EXPECT_EQ(setJson["warnings"].size(), 1u);
  EXPECT_EQ(set.err, "");

  // The set before this one left the volume at 0 dB, so going to -6 dB is a real change that the
  // driver reports.
  const auto lowered = Run({"set", "output-volume", "lcdv", "-6dB", "--json"});
  const auto events = nlohmann::json::parse(lowered.out)["events"];
  // Asserted because the checks below index the second event.
  ASSERT_EQ(events.size(), 2u) << lowered.out;
  EXPECT_EQ(events[1]["object"], "output-volume");
  EXPECT_EQ(events[1]["selector"], "lcdv");
  EXPECT_EQ(events[1]["value"], -6.0);

  const auto get = Run({"get", "input-stream", "sfmt", "--json"});
  ASSERT_EQ(get.status, 0) << get.err;
  const auto getJson = nlohmann::json::parse(get.out);
  EXPECT_EQ(getJson["schemaVersion"], 1);
  EXPECT_EQ(getJson["object"], "input-stream");
  EXPECT_EQ(getJson["id"], 4);
  EXPECT_EQ(getJson["value"]["sampleRate"], 44100.0);

  // One line succeeds and one fails, so each stream holds a single JSON document. A second
  // document on either stream would make the parse throw.
  const auto watch =
      Run({"watch", "--seconds", "1", "--json"}, "get box lnam\nset box nonsense 1\n");
  ASSERT_EQ(watch.status, 0) << watch.err;
  EXPECT_EQ(nlohmann::json::parse(watch.out)["value"], "ZentavoAudioDevice Box");
  EXPECT_EQ(nlohmann::json::parse(watch.err)["error"], "watch: line 2: no selector \"nonsense\"");

  const auto list = nlohmann::json::parse(Run({"list", "--json"}).out);
  EXPECT_EQ(list["schemaVersion"], 1);
  EXPECT_EQ(list["object"], "plugin");
  EXPECT_EQ(list["objects"][0]["object"], "box");

  // Three stages of failure: an object name that does not exist, a missing selector, and a value
  // that is refused. All must give the same shape of error.
  for (const auto& failing :
       {std::vector<std::string>{"get", "nothing", "nsrt", "--json"},
        std::vector<std::string>{"get", "device", "--json"},
        std::vector<std::string>{"set", "device", "nsrt", "12345", "--json"}}) {
    SCOPED_TRACE(failing[1]);
    const auto result = Run(failing);
    EXPECT_EQ(result.status, 1);
    // A script that reads standard output must find nothing there on failure; the JSON error goes
    // to standard error.
    EXPECT_EQ(result.out, "");
    const auto error = nlohmann::json::parse(result.err);
    EXPECT_EQ(error["schemaVersion"], 1);
    EXPECT_TRUE(error["error"].is_string());
  }
}

// These runs give no bundle or settings, so version and help must work without either.
TEST(CommandLineHelp, VersionHelpCommandExitCodesAndExamples) {
  const auto version = RunProgram({"--version"});
  EXPECT_EQ(version.status, 0);
  // Searching backwards from position 0 can match just at the start, so this is a prefix test that
  // leaves the rest of the version free.
  EXPECT_EQ(version.out.rfind("plugin-host 1.", 0), 0u) << version.out;

  const auto help = RunProgram({"help"});
  EXPECT_EQ(help.status, 0);
  // The two spellings must print identical text, so the parts checked below hold for both.
  EXPECT_EQ(help.out, RunProgram({"--help"}).out);
  for (const char* part :
       {"Exit status:", "2  loopback: the recording differs", "3  the bundle did not load",
        "128 + N  stopped by signal N", "Examples:", "plugin-host set device",
        "a bare number is the control's scalar", "0.5 is -32 dB"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part;

  const auto command = RunProgram({"help", "loopback"});
  EXPECT_EQ(command.status, 0);
  EXPECT_EQ(command.out, RunProgram({"loopback", "--help"}).out);
  // Asking for help on an unknown command is itself an error, kept to one line rather than
  // answered with the whole help text.
  const auto unknown = RunProgram({"help", "frobnicate"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(Lines(unknown.err), 1u);
}

}  // namespace
}  // namespace host_test
