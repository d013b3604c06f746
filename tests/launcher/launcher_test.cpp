// The built launcher, started as a separate process the way the user's system starts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "launcher_process.h"

namespace launcher_test {
namespace {

namespace fs = std::filesystem;

// Compared as text with the entry name in the report.
constexpr const char* kMain = "ElectronMain";
constexpr const char* kNode = "ElectronInitializeICUandStartNode";

struct DescriptorCase {
  const char* name;
  std::array<bool, 3> closed;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter by name
// instead of as raw bytes.
void PrintTo(const DescriptorCase& descriptorCase, std::ostream* out) {
  *out << descriptorCase.name;
}

class ClosedDescriptors : public testing::TestWithParam<DescriptorCase> {};

// Runs one process per case and compares what each descriptor pointed at inside the entry with
// what the test set up.
TEST_P(ClosedDescriptors, OnlyClosedOnesAreReopenedOnDevNullBeforeTheFrameworkIsAsked) {
  // With ELECTRON_RUN_AS_NODE left unset, the main entry is expected even though the fuse is on.
  const Outcome outcome = RunLauncher({.app = AppFolder(Fuse::kOn), .closed = GetParam().closed});

  // Also fails when the process was killed by a signal, because an empty optional never equals 0.
  ASSERT_EQ(outcome.exitStatus, 0);
  ASSERT_TRUE(outcome.report);
  EXPECT_EQ(outcome.report->entry, kMain);
  // Indexed by descriptor: standard input is expected for reading, the two outputs for writing.
  const std::array<std::string, 3> reopened = {"/dev/null r", "/dev/null w", "/dev/null w"};
  for (size_t fd = 0; fd < 3; ++fd) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    // For InputAndError, descriptors 0 and 2 must be on /dev/null, while 1 must still be the
    // stdout.txt that RunLauncher opened.
    EXPECT_EQ(outcome.report->descriptors[fd],
              GetParam().closed[fd] ? reopened[fd] : outcome.openDescriptors[fd]);
  }
  // Repaired before the framework is asked anything, not only before its entry.
  EXPECT_EQ(outcome.report->descriptorsWhenFuseAsked, outcome.report->descriptors);
  // The launcher writes nothing of its own.
  EXPECT_EQ(outcome.standardOutput, "");
  // The files exist even for closed descriptors and then stay empty, so both checks hold in every
  // case.
  EXPECT_EQ(outcome.standardError, "");
}

// open returns the lowest free number, so which descriptors are closed together matters.
// InputAndError leaves a gap around an open 1, and AllThree needs 0, 1 and 2 filled in turn.
INSTANTIATE_TEST_SUITE_P(Launcher, ClosedDescriptors,
                         testing::Values(DescriptorCase{"None", {false, false, false}},
                                         DescriptorCase{"InputAlone", {true, false, false}},
                                         DescriptorCase{"OutputAlone", {false, true, false}},
                                         DescriptorCase{"ErrorAlone", {false, false, true}},
                                         DescriptorCase{"InputAndError", {true, false, true}},
                                         DescriptorCase{"AllThree", {true, true, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

// An unset variable and one set to an empty string are separate cases, which is why runAsNode is
// an optional and not a plain string.
struct ModeCase {
  const char* name;
  Fuse fuse;
  std::optional<std::string> runAsNode;  // unset when empty
  const char* entry;
};

void PrintTo(const ModeCase& modeCase, std::ostream* out) { *out << modeCase.name; }

class Mode : public testing::TestWithParam<ModeCase> {};

TEST_P(Mode, ChosenEntryRunsWithArgumentsUnchanged) {
  const ModeCase& mode = GetParam();
  // Chosen to break careless handling: something that looks like an option, a space, an empty
  // argument, a line break, a backslash and a two-byte UTF-8 character. The line break and
  // backslash also pass through the report's escaping.
  Launch launch{
      .app = AppFolder(mode.fuse),
      .arguments = {"--inspect", "two words", "", "line\nbreak", "back\\slash", "\xc3\xbc"}};
  if (mode.runAsNode) launch.environment.emplace_back("ELECTRON_RUN_AS_NODE", *mode.runAsNode);

  const Outcome outcome = RunLauncher(launch);

  ASSERT_EQ(outcome.exitStatus, 0);
  ASSERT_TRUE(outcome.report);
  EXPECT_EQ(outcome.report->entry, mode.entry);
  std::vector<std::string> expected{LauncherIn(launch.app).string()};
  expected.insert(expected.end(), launch.arguments.begin(), launch.arguments.end());
  // Seven here: the launcher's path and the six arguments.
  EXPECT_EQ(outcome.report->argc, static_cast<int>(expected.size()));
  EXPECT_EQ(outcome.report->argv, expected);
}

// With the fuse on, an empty value acts like an unset one, and other text selects the Node entry,
// even "0" and "false". With the fuse off, "1" changes nothing.
INSTANTIATE_TEST_SUITE_P(Launcher, Mode,
                         testing::Values(ModeCase{"FuseOnUnset", Fuse::kOn, std::nullopt, kMain},
                                         ModeCase{"FuseOnEmpty", Fuse::kOn, "", kMain},
                                         ModeCase{"FuseOnZero", Fuse::kOn, "0", kNode},
                                         ModeCase{"FuseOnFalse", Fuse::kOn, "false", kNode},
                                         ModeCase{"FuseOnOne", Fuse::kOn, "1", kNode},
                                         ModeCase{"FuseOffOne", Fuse::kOff, "1", kMain},
                                         ModeCase{"FuseOffUnset", Fuse::kOff, std::nullopt, kMain}),
                         [](const auto& info) { return std::string(info.param.name); });

// Meaningful only for a launch with watchGetenv set; otherwise the list is empty and the answer is
// false.
bool AskedFor(const Outcome& outcome, const std::string& name) {
  return std::ranges::find(outcome.getenvNames, name) != outcome.getenvNames.end();
}

// With the fuse on the same spy must see the read, or its silence with the fuse off proves nothing.
TEST(Launcher, VariableIsReadOnlyWhenTheFuseIsOn) {
  for (const Fuse fuse : {Fuse::kOn, Fuse::kOff}) {
    const bool on = fuse == Fuse::kOn;
    SCOPED_TRACE(on ? "fuse on" : "fuse off");
    const Outcome outcome = RunLauncher({.app = AppFolder(fuse),
                                         .environment = {{"ELECTRON_RUN_AS_NODE", "1"}},
                                         .watchGetenv = true});
    ASSERT_EQ(outcome.exitStatus, 0);
    ASSERT_TRUE(outcome.report);
    // The variable is "1" in both runs, so the fuse alone accounts for the different entry.
    EXPECT_EQ(outcome.report->entry, on ? kNode : kMain);
    EXPECT_EQ(AskedFor(outcome, "ELECTRON_RUN_AS_NODE"), on);
  }
}

TEST(Launcher, ExitStatusIsTheEntrysResult) {
  // An empty value selects the main entry and "1" the Node entry, so both are covered with the
  // same fuse setting.
  for (const auto& [runAsNode, entry] : {std::pair{"", kMain}, std::pair{"1", kNode}}) {
    // An exit status keeps only eight bits, so 255 is the largest value that comes back unchanged.
    for (const int status : {0, 1, 42, 255}) {
      SCOPED_TRACE(std::string(entry) + " returning " + std::to_string(status));
      const Outcome outcome = RunLauncher({.app = AppFolder(Fuse::kOn),
                                           .environment = {{"ELECTRON_RUN_AS_NODE", runAsNode}},
                                           .status = status});
      ASSERT_TRUE(outcome.report);
      EXPECT_EQ(outcome.report->entry, entry);
      EXPECT_EQ(outcome.exitStatus, status);
    }
  }
}

// A copy of the application runs wherever it lies; without its framework the loader stops it.
TEST(Launcher, MissingFrameworkStopsTheProcessInTheLoader) {
  // Separate from the folder RunLauncher makes for itself, so the copy survives both runs below.
  const ScratchFolder scratch;
  const fs::path app = scratch.path() / "Zentavo.app";
  fs::copy(AppFolder(Fuse::kOn), app, fs::copy_options::recursive);

  // The control run: it shows that the copy works before anything is removed, so the later failure
  // can be put down to the missing framework.
  const Outcome complete = RunLauncher({.app = app, .status = 3});
  ASSERT_TRUE(complete.report);
  EXPECT_EQ(complete.exitStatus, 3);

  fs::remove_all(app / "Contents" / "Frameworks");
  const Outcome missing = RunLauncher({.app = app, .status = 3});
  EXPECT_FALSE(missing.report) << "an entry ran without the framework";
  ASSERT_TRUE(missing.exitStatus);
  // The loader's exact status is not fixed here. It must only differ from success and from 3,
  // which would mean that the entry had returned.
  EXPECT_NE(*missing.exitStatus, 0);
  EXPECT_NE(*missing.exitStatus, 3);
  // Tells a loader failure from a failed exec in RunLauncher, which also gives a nonzero status
  // but prints no such message.
  EXPECT_NE(missing.standardError.find("error while loading shared libraries"), std::string::npos)
      << missing.standardError;
  EXPECT_NE(missing.standardError.find("libElectronFramework.so"), std::string::npos)
      << missing.standardError;
}

}  // namespace
}  // namespace launcher_test
