// plugin-host's command line: parses it, prints help, and runs the command from the commands'
// module. Loaded by the program itself (front.c).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "command_entry.h"
#include "io_engine.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

namespace {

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
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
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

// A sample rate as every command reads it: 48000, 48kHz, 44.1 kHz.
CLI::Validator Rate() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        try {
          plugin_host::ParseRateText(text);
          return {};
        } catch (const std::invalid_argument& error) {
          return error.what();
        }
      },
      "RATE");
}

constexpr const char* kFooter = R"(Exit status:
  0  success (loopback: the recording is exact)
  1  an error: a bad command line, a value the device refused, a file that cannot be
     written (the settings included)
  2  loopback: the recording differs from what was played
  3  the bundle did not load
  128 + N  stopped by signal N: 130 for Ctrl-C (SIGINT), 143 for SIGTERM

Volumes: -6dB is in decibels (-64 to 0); a bare number is the control's scalar, 0 to 1, which
is linear in decibels: scalar s is s x 64 - 64 dB (0.5 is -32 dB, 0.90625 is -6 dB, 0 silent).

Examples:
  plugin-host loopback --offline --seconds 10
  plugin-host loopback --input song.flac --output-volume -6dB
  plugin-host list --json
  plugin-host get device nsrt
  plugin-host set output-volume lcdv -6dB
  plugin-host set device nsrt 48kHz
  echo 'set box lnam "Studio Loop"' | plugin-host watch --seconds 3

Volumes, mutes, data sources, the nominal rate and the box name that are set are kept in the
settings file and put back in the next run.
)";

// Where the command's output could not be written (a full disk, a closed pipe), the command
// failed, whatever it did.
int CheckOutput(int status, bool json) {
  std::cout.flush();
  if (std::cout.good()) return status;
  // What was lost is gone; one more byte written tells why.
  std::clearerr(stdout);
  errno = 0;
  std::fputc('\n', stdout);
  std::fflush(stdout);
  const std::string why = errno != 0 ? std::strerror(errno) : "write error";
  std::cerr << plugin_host::MessageLine(json, "error", "cannot write to standard output: " + why);
  return status != 0 ? status : 1;
}

// This program's own file, every link followed.
std::filesystem::path ProgramFile(const char* argv0) {
  std::error_code failed;
#ifdef __APPLE__
  char path[4096];
  std::uint32_t size = sizeof path;
  if (_NSGetExecutablePath(path, &size) == 0) return std::filesystem::canonical(path, failed);
#else
  if (auto self = std::filesystem::read_symlink("/proc/self/exe", failed); !failed) return self;
#endif
  return std::filesystem::canonical(argv0, failed);
}

// Opens the commands' module beside the program and runs the command in it.
int RunCommand(const plugin_host::CommandRequest& request, const char* argv0) {
  using namespace plugin_host;
  const auto module = ProgramFile(argv0).parent_path() / kCommandModuleName;
  void* library = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* entry = library != nullptr ? ::dlsym(library, kRunCommandName) : nullptr;
  if (entry == nullptr) {
    const char* why = ::dlerror();
    std::cerr << MessageLine(request.json, "error",
                             "cannot load the commands (" + module.string() +
                                 "): " + (why != nullptr ? why : "no entry"));
    return 1;
  }
  RunCommandFunction run = nullptr;
  std::memcpy(&run, &entry, sizeof run);
  return run(request, std::cout, std::cerr);
}

}  // namespace

// Called by the program (front.c) for everything but --version alone.
extern "C" __attribute__((visibility("default"))) int PluginHostMain(int argc, char** argv) {
  using namespace plugin_host;
  CLI::App app{"Runs the audio server plug-in bundle as the audio server would."};
  app.require_subcommand(1);
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("plugin-host ") + ZENTAVO_VERSION);
  CommonOptions common;
  bool json = false;
  std::string object, selector, value, scope = "glob";

  std::vector<std::string> helpTopic;
  auto* help = app.add_subcommand("help", "this help, or a command's: help COMMAND");
  help->add_option("COMMAND", helpTopic, "the command to explain");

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
  set->add_flag("--json", json, "the result and its notifications as JSON");

  std::optional<double> watchSeconds;
  auto* watch = app.add_subcommand("watch",
                                   "print notifications as they arrive; lines on standard input"
                                   " \"set OBJECT SELECTOR VALUE\" are carried out");
  AddCommon(*watch, common);
  watch->add_option("--seconds", watchSeconds, "stop after this long (default: until interrupted)")
      ->check(DurationSeconds());
  watch->add_flag("--json", json, "one JSON object a line");

  LoopbackOptions loop;
  std::string input, output;
  bool muteOutput = false, muteInput = false;
  auto* loopback =
      app.add_subcommand("loopback", "play a signal through the device and report what comes back");
  AddCommon(*loopback, common);
  loopback->add_option("--seconds", loop.seconds, "seconds of test signal")
      ->capture_default_str()
      ->check(DurationSeconds());
  loopback->add_option("--buffer-size", loop.bufferFrames, "IO buffer size in frames")
      ->capture_default_str()
      ->check(CLI::Range(kMinBufferFrames, kMaxBufferFrames));
  loopback->add_flag("--offline", loop.offline,
                     "drive a virtual clock, as fast as the machine allows");
  std::string rate;
  loopback->add_option("--rate", rate, "nominal sample rate to set first ('nsrt'): 48000, 48kHz")
      ->check(Rate());
  loopback->add_option("--output-volume", loop.outputVolume,
                       "output volume: -6dB, or a scalar 0..1 (0.5 is -32 dB)");
  loopback->add_option("--input-volume", loop.inputVolume,
                       "input volume: -12dB, or a scalar 0..1 (0.5 is -32 dB)");
  loopback->add_flag("--mute-output", muteOutput, "set the output mute");
  loopback->add_flag("--mute-input", muteInput, "set the input mute");
  loopback->add_option("--input", input, "an audio file to play instead of the test signal");
  std::string plot;
  loopback
      ->add_option("--plot", plot,
                   "draw a PNG: waveforms around the first difference, the difference, the "
                   "correlation and, in real time, the cycles' lateness; FILE.png (default: "
                   "beside the recording)")
      ->expected(0, 1);
  loopback->add_flag("--timings", loop.timings, "print where the time went");
  loopback->add_option("--output", output,
                       "where to record; .wav (float), .flac, .aiff or .ogg by the name; the "
                       "folder must exist (default: a float WAV in $TMPDIR/"
                       "zentavo-plugin-host-<uid>/, mode 0700, where only the 10 newest "
                       "recordings are kept)");
  loopback->add_flag("--json", json, "the report as JSON");

#if ZENTAVO_SERVICE
  UInt32 serveBufferFrames = 512;
  auto* serve = app.add_subcommand(
      "serve",
      "run the device for PipeWire (a sink and a source) until interrupted; the other commands "
      "then act on it through its socket under $XDG_RUNTIME_DIR");
  AddCommon(*serve, common);
  serve
      ->add_option("--buffer-size", serveBufferFrames,
                   "IO buffer size in frames, PipeWire's quantum (a power of two)")
      ->capture_default_str()
      ->check(CLI::Range(kMinBufferFrames, kMaxBufferFrames));
  auto* statusCommand = app.add_subcommand(
      "status",
      "the running service's IO counters: cycles run, late wake-ups, skipped cycles, "
      "late players and recorders");
  AddCommon(*statusCommand, common);
  statusCommand->add_flag("--json", json, "as JSON");
#endif

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // A bad command line is an error like any other (1); help (0) is the one that succeeds.
    const bool jsonAsked = std::any_of(
        argv + 1, argv + argc, [](const char* word) { return word == std::string("--json"); });
    if (error.get_exit_code() != 0 && jsonAsked) {
      std::cerr << MessageLine(true, "error", error.what());
      return 1;
    }
    return CheckOutput(app.exit(error) == 0 ? 0 : 1, false);
  }
  if (help->parsed()) {
    // Help for the program itself, not for the help command that was parsed.
    const std::string name = helpTopic.empty() ? std::string() : helpTopic.front();
    app.clear();
    if (name.empty()) {
      std::cout << app.help();
    } else {
      try {
        std::cout << app.get_subcommand(name)->help(app.get_name());
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "plugin-host: help: no command \"" << name
                  << "\"; the commands are list, get, set, watch, loopback, serve, status\n";
        return 1;
      }
    }
    return CheckOutput(0, false);
  }

  common.json = json;
  CommandRequest request;
  request.common = common;
  request.json = json;
  request.object = object;
  request.selector = selector;
  request.value = value;
  request.scope = scope;
  request.waitSeconds = waitSeconds;
  request.watchSeconds = watchSeconds;
#if ZENTAVO_SERVICE
  request.serveBufferFrames = serveBufferFrames;
  if (serve->parsed()) request.command = "serve";
  if (statusCommand->parsed()) request.command = "status";
#endif
  if (list->parsed()) {
    request.command = "list";
  } else if (get->parsed()) {
    request.command = "get";
  } else if (set->parsed()) {
    request.command = "set";
  } else if (watch->parsed()) {
    request.command = "watch";
  } else if (loopback->parsed()) {
    request.command = "loopback";
    // Checked by the parser already.
    if (!rate.empty()) loop.rate = ParseRateText(rate);
    loop.bufferFramesGiven = loopback->count("--buffer-size") > 0;
    if (muteOutput) loop.muteOutput = true;
    if (muteInput) loop.muteInput = true;
    if (!input.empty()) loop.input = input;
    if (!output.empty()) loop.output = output;
    if (loopback->count("--plot") > 0) loop.plot = plot;
    request.loopback = loop;
  }
  const int status = RunCommand(request, argv[0]);
  return CheckOutput(status, json);
}
