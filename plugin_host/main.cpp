// plugin-host: loads the plug-in bundle as the audio server would, and drives it.
#include <CLI/CLI.hpp>
#include <cmath>
#include <iostream>
#include <sstream>

#include "bundle_loader.h"
#include "commands.h"
#include "io_engine.h"

namespace {

// Each subcommand binds these options to the same struct. The help text captures the bundle's
// default at this call, so that default must be in place before it.
void AddCommon(CLI::App& command, plugin_host::CommonOptions& common) {
  command.add_option("--bundle", common.bundle, "the plug-in bundle folder")->capture_default_str();
  command.add_option(
      "--settings", common.settings,
      "the settings file (default: $XDG_STATE_HOME/zentavo/plugin-host/<bundle id>.plist)");
}

// A duration in seconds: finite and within the range every command can count.
CLI::Validator DurationSeconds() {
  using plugin_host::kMaxSeconds;
  using plugin_host::kMinSeconds;
  // A CLI11 validator answers with an empty string to accept the text, and with the error message
  // to refuse it.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        // The cast comes first, as the value means nothing if it fails. The finite check is needed
        // for "nan", which parses as a number and would pass both range comparisons, each being
        // false for it.
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) ||
            value < kMinSeconds || value > kMaxSeconds) {
          std::ostringstream why;
          why << "a duration is " << kMinSeconds << " to " << kMaxSeconds << " seconds, not "
              << text;
          return why.str();
        }
        return {};
      },
      "SECONDS");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace plugin_host;
  CLI::App app{"Runs the audio server plug-in bundle as the audio server would."};
  // Exactly one subcommand is required, which lets the dispatch below treat loopback as what
  // remains once the other four are ruled out.
  app.require_subcommand(1);
  // CLI11 keeps references to these variables and writes to them during the parse, so they must
  // outlive it. Subcommands can share them because only one runs.
  CommonOptions common;
  bool json = false;
  std::string object, selector, value, scope = "glob";

  auto* list = app.add_subcommand("list", "every object and property of the plug-in");
  AddCommon(*list, common);
  list->add_flag("--json", json, "the same as JSON");

  auto* get = app.add_subcommand("get", "read one property");
  AddCommon(*get, common);
  get->add_option("OBJECT", object, "an object ID or name (box, device, output-volume, ...)")
      ->required();
  get->add_option("SELECTOR", selector, "a four-character code or platform name")->required();
  get->add_option("--scope", scope, "glob, inpt, outp or ptru")->capture_default_str();
  get->add_flag("--json", json, "the value as JSON");

  double waitSeconds = 1.0;
  auto* set = app.add_subcommand("set", "set one property and show the notifications it causes");
  AddCommon(*set, common);
  set->add_option("OBJECT", object, "an object ID or name")->required();
  set->add_option("SELECTOR", selector, "a four-character code or platform name")->required();
  set->add_option("VALUE", value, "typed by the property: -6dB, 0.5, 48000, 1, a name")->required();
  set->add_option("--scope", scope, "glob, inpt, outp or ptru")->capture_default_str();
  set->add_option("--wait", waitSeconds, "longest wait for notifications, in seconds")
      ->capture_default_str()
      ->check(DurationSeconds());

  // Stays empty when the option is absent, which keeps "no limit" apart from any number given.
  std::optional<double> watchSeconds;
  auto* watch = app.add_subcommand("watch",
                                   "print notifications as they arrive; lines on standard input"
                                   " \"set OBJECT SELECTOR VALUE\" are carried out");
  AddCommon(*watch, common);
  watch->add_option("--seconds", watchSeconds, "stop after this long (default: until interrupted)")
      ->check(DurationSeconds());

  // The defaults shown in the help are the struct's own initial values: 2 seconds and 512 frames.
  LoopbackOptions loop;
  // Plain strings receive the two paths, and an empty one counts as not given when the options are
  // filled in after the parse.
  std::string input, output;
  bool muteOutput = false, muteInput = false;
  auto* loopback =
      app.add_subcommand("loopback", "play a signal through the device and report what comes back");
  AddCommon(*loopback, common);
  loopback->add_option("--seconds", loop.seconds, "seconds of test signal")
      ->capture_default_str()
      ->check(DurationSeconds());
  // Both ends of the range are accepted; a size outside it is refused during the parse, before any
  // command runs.
  loopback->add_option("--buffer-size", loop.bufferFrames, "IO buffer size in frames")
      ->capture_default_str()
      ->check(CLI::Range(kMinBufferFrames, kMaxBufferFrames));
  loopback->add_flag("--offline", loop.offline,
                     "drive a virtual clock, as fast as the machine allows");
  loopback->add_option("--rate", loop.rate, "nominal sample rate to set first ('nsrt')");
  // Volumes stay text here because "-6dB" is not a plain number; nothing checks their form during
  // the parse.
  loopback->add_option("--output-volume", loop.outputVolume,
                       "output volume: -6dB or a scalar 0..1");
  loopback->add_option("--input-volume", loop.inputVolume, "input volume: -12dB or a scalar 0..1");
  loopback->add_flag("--mute-output", muteOutput, "set the output mute");
  loopback->add_flag("--mute-input", muteInput, "set the input mute");
  loopback->add_option("--input", input, "an audio file to play instead of the test signal");
  loopback->add_option("--output", output,
                       "where to record (a float WAV in a temporary folder by default)");
  loopback->add_flag("--json", json, "the report as JSON");

  // Parsing has its own handler because CLI11 also reports a request for help as a ParseError;
  // app.exit prints the help or the message and gives the status.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // A bad command line is an error like any other (1); help (0) is the one that succeeds.
    return app.exit(error) == 0 ? 0 : 1;
  }

  try {
    if (list->parsed()) return RunList(common, json, std::cout, std::cerr);
    if (get->parsed()) return RunGet(common, object, selector, scope, json, std::cout, std::cerr);
    if (set->parsed())
      return RunSet(common, object, selector, value, scope, waitSeconds, std::cout, std::cerr);
    if (watch->parsed()) return RunWatch(common, watchSeconds, 0, std::cout, std::cerr);
    // Only a flag that was given fills its optional. Without it the optional stays empty, which is
    // different from false, a request to unmute.
    if (muteOutput) loop.muteOutput = true;
    if (muteInput) loop.muteInput = true;
    if (!input.empty()) loop.input = input;
    if (!output.empty()) loop.output = output;
    return RunLoopback(common, loop, json, std::cout, std::cerr);
  } catch (const LoadError& error) {
    std::cerr << "plugin-host: " << error.what() << "\n";
    // A LoadError has its own exit status, so a script can tell it from the other exceptions,
    // which end in 1.
    return 3;
  } catch (const std::exception& error) {
    std::cerr << "plugin-host: " << error.what() << "\n";
    return 1;
  }
}
