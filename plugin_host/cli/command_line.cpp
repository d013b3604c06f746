#include "command_line.h"

#include <cmath>
#include <memory>
#include <sstream>

#include "io_engine.h"

namespace plugin_host {
namespace {

// A duration in seconds: finite and within the range every command can count.
CLI::Validator DurationSeconds() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        // NaN compares false with both bounds, so the isfinite test is what turns it away.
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
          // Run only for its exception: the text stays as typed, and Take parses it again for the
          // value. For CLI11 an empty string means accepted, and other text is the error shown.
          ParseRateText(text);
          return {};
        } catch (const std::invalid_argument& error) {
          return error.what();
        }
      },
      "RATE");
}

// Each subcommand binds the same common, so the values arrive there whichever command is named.
// The options belong to the subcommand and so must follow its name, as in "list --bundle X".
void AddCommon(CLI::App& command, CommonOptions& common) {
  command.add_option("--bundle", common.bundle, "the plug-in bundle folder")->capture_default_str();
  command.add_option(
      "--settings", common.settings,
      "the settings file (default: $XDG_STATE_HOME/zentavo/plugin-host/<bundle id>.plist)");
}

// What a command's options are parsed into, and the request they make: one for each command.
template <typename C>
struct Options;

// The primary template is only declared, so an offered command without a specialisation giving
// kAbout, Add and Take stops the build in Register.
template <>
struct Options<ListCommand> {
  ListCommand command;
  static constexpr const char* kAbout = "every object and property of the plug-in";
  void Add(CLI::App* list, bool& json) { list->add_flag("--json", json, "the same as JSON"); }
  Command Take() const { return command; }
};

template <>
struct Options<GetCommand> {
  GetCommand command;
  static constexpr const char* kAbout = "read one property";
  void Add(CLI::App* get, bool& json) {
    // Names without dashes are positional in CLI11 and are filled in the order they are added, so
    // OBJECT must come before SELECTOR.
    get->add_option("OBJECT", command.object,
                    "an object ID or name (box, device, output-volume, ...)")
        ->required();
    get->add_option("SELECTOR", command.selector, "a four-character code or platform name")
        ->required();
    // capture_default_str reads the field at this call, so help shows the default that the
    // command's own type sets.
    get->add_option("--scope", command.scope, "glob, inpt, outp or ptru")->capture_default_str();
    get->add_flag("--json", json, "the value as JSON");
  }
  Command Take() const { return command; }
};

template <>
struct Options<SetCommand> {
  SetCommand command;
  static constexpr const char* kAbout = "set one property and show the notifications it causes";
  void Add(CLI::App* set, bool& json) {
    set->add_option("OBJECT", command.object, "an object ID or name")->required();
    set->add_option("SELECTOR", command.selector, "a four-character code or platform name")
        ->required();
    set->add_option("VALUE", command.value, "typed by the property: -6dB, 0.5, 48000, 1, a name")
        ->required();
    set->add_option("--scope", command.scope, "glob, inpt, outp or ptru")->capture_default_str();
    set->add_option("--wait", command.wait, "longest wait for notifications, in seconds")
        ->capture_default_str()
        ->check(DurationSeconds());
    set->add_flag("--json", json, "the result and its notifications as JSON");
  }
  Command Take() const { return command; }
};

template <>
struct Options<WatchCommand> {
  WatchCommand command;
  static constexpr const char* kAbout =
      "print notifications as they arrive; lines on standard input"
      " \"set OBJECT SELECTOR VALUE\" are carried out";
  void Add(CLI::App* watch, bool& json) {
    watch
        ->add_option("--seconds", command.seconds,
                     "stop after this long (default: until interrupted)")
        ->check(DurationSeconds());
    watch->add_flag("--json", json, "one JSON object a line");
  }
  Command Take() const { return command; }
};

template <>
struct Options<LoopbackCommand> {
  LoopbackOptions loop;
  // Options whose absence matters are parsed into these plain fields first; Take copies over only
  // those that were given and leaves the rest of LoopbackOptions at its defaults.
  std::string rate, input, output, plot;
  bool muteOutput = false, muteInput = false;
  // Set by Add and owned by the app. Take asks it which options were typed, so the app must still
  // exist then.
  CLI::App* loopback = nullptr;

  static constexpr const char* kAbout =
      "play a signal through the device and report what comes back";
  void Add(CLI::App* command, bool& json) {
    loopback = command;
    loopback->add_option("--seconds", loop.seconds, "seconds of test signal")
        ->capture_default_str()
        ->check(DurationSeconds());
    loopback->add_option("--buffer-size", loop.bufferFrames, "IO buffer size in frames")
        ->capture_default_str()
        ->check(CLI::Range(kMinBufferFrames, kMaxBufferFrames));
    loopback->add_flag("--offline", loop.offline,
                       "drive a virtual clock, as fast as the machine allows");
    loopback->add_option("--rate", rate, "nominal sample rate to set first ('nsrt'): 48000, 48kHz")
        ->check(Rate());
    loopback->add_option("--output-volume", loop.outputVolume,
                         "output volume: -6dB, or a scalar 0..1 (0.5 is -32 dB)");
    loopback->add_option("--input-volume", loop.inputVolume,
                         "input volume: -12dB, or a scalar 0..1 (0.5 is -32 dB)");
    loopback->add_flag("--mute-output", muteOutput, "set the output mute");
    loopback->add_flag("--mute-input", muteInput, "set the input mute");
    loopback->add_option("--input", input, "an audio file to play instead of the test signal");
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
  }
  Command Take() const {
    LoopbackCommand command;
    command.options = loop;
    // Checked by the parser already.
    if (!rate.empty()) command.options.rate = ParseRateText(rate);
    // The field has a default, so its value cannot tell whether the option was typed; typing the
    // default number still counts as given.
    command.options.bufferFramesGiven = loopback->count("--buffer-size") > 0;
    // The flags can only ask for a mute; without them the option is left unset rather than set to
    // false.
    if (muteOutput) command.options.muteOutput = true;
    if (muteInput) command.options.muteInput = true;
    if (!input.empty()) command.options.input = input;
    if (!output.empty()) command.options.output = output;
    // Tested by count, since a bare --plot is allowed and leaves the text empty. With no --plot
    // the option stays untouched, "--plot" passes an empty name, and "--plot a.png" passes a.png.
    if (loopback->count("--plot") > 0) command.options.plot = plot;
    return command;
  }
};

#if ZENTAVO_SERVICE
template <>
struct Options<ServeCommand> {
  ServeCommand command;
  static constexpr const char* kAbout =
      "bring the device up in PipeWire (a sink and a source) until interrupted, checking the "
      "bundle here first: the daemon then runs it, or this process with --isolated; either "
      "answers the other commands through the device's socket under $XDG_RUNTIME_DIR";
  void Add(CLI::App* serve, bool&) {
    serve
        ->add_option("--buffer-size", command.bufferFrames,
                     "IO buffer size in frames, the quantum the nodes hold PipeWire's graph at "
                     "(a power of two)")
        ->capture_default_str()
        ->check(CLI::Range(kMinBufferFrames, kMaxBufferFrames));
    serve->add_flag("--isolated", command.isolated,
                    "run the device in this process, not in the PipeWire daemon: for a bundle "
                    "one does not trust (costs more CPU)");
  }
  Command Take() const { return command; }
};

template <>
struct Options<StatusCommand> {
  StatusCommand command;
  static constexpr const char* kAbout =
      "the running service's IO counters: cycles run, late wake-ups, skipped cycles, "
      "late players and recorders";
  void Add(CLI::App* status, bool& json) { status->add_flag("--json", json, "as JSON"); }
  Command Take() const { return command; }
};

#endif

// The service's commands are there only where the service is.
template <typename C>
constexpr bool Offered() {
  return ZENTAVO_SERVICE || C::kRuns == Runs::kAnywhere;
}

}  // namespace

template <typename C>
void CommandLine::Register(CLI::App& app) {
  // The discarded branch is not instantiated, so a command that is not offered needs no Options
  // specialisation; a plain if would not compile without one.
  if constexpr (Offered<C>()) {
    // CLI11 keeps references to the fields of this object, so it must outlive Register and never
    // move. The closure's shared_ptr sees to both: growth of entries_ moves the pointer, not the
    // object. Take runs only when Request calls it, as the fields are not filled until the app has
    // parsed.
    auto options = std::make_shared<Options<C>>();
    CLI::App* command = app.add_subcommand(C::kName, Options<C>::kAbout);
    AddCommon(*command, common_);
    options->Add(command, json_);
    entries_.push_back({command, [options] { return options->Take(); }});
  }
}

// The fold over the comma runs left to right, so subcommands are added in the order of the
// variant's alternatives.
template <std::size_t... I>
void CommandLine::RegisterAll(CLI::App& app, std::index_sequence<I...>) {
  (Register<std::variant_alternative_t<I, Command>>(app), ...);
}

CommandLine::CommandLine(CLI::App& app) {
  RegisterAll(app, std::make_index_sequence<std::variant_size_v<Command>>());
}

CommandRequest CommandLine::Request() const {
  CommandRequest request;
  request.common = common_;
  request.json = json_;
  // PluginHostMain requires one subcommand, so at most one entry matches. When that one is help,
  // none does and command stays the variant's default-constructed first alternative; the caller
  // must therefore deal with help before it uses the request.
  for (const Entry& entry : entries_) {
    if (entry.app->parsed()) request.command = entry.take();
  }
  return request;
}

}  // namespace plugin_host
