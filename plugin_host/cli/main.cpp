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
#include "command_line.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

namespace {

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

// A bad command line is an error like any other (1); help (0) is the one that succeeds.
int ParseFailed(CLI::App& app, const CLI::ParseError& error, int argc, char** argv) {
  const bool jsonAsked = std::any_of(
      argv + 1, argv + argc, [](const char* word) { return word == std::string("--json"); });
  if (error.get_exit_code() != 0 && jsonAsked) {
    std::cerr << plugin_host::MessageLine(true, "error", error.what());
    return 1;
  }
  return CheckOutput(app.exit(error) == 0 ? 0 : 1, false);
}

// Help for the program itself, or for one command: not for the help command that was parsed.
int PrintHelp(CLI::App& app, const std::vector<std::string>& topic) {
  const std::string name = topic.empty() ? std::string() : topic.front();
  app.clear();
  if (name.empty()) {
    std::cout << app.help();
  } else {
    try {
      std::cout << app.get_subcommand(name)->help(app.get_name());
    } catch (const CLI::OptionNotFound&) {
      std::string commands;
      for (const CLI::App* command : app.get_subcommands({})) {
        if (command->get_name() == "help") continue;
        commands += (commands.empty() ? "" : ", ") + command->get_name();
      }
      std::cerr << "plugin-host: help: no command \"" << name << "\"; the commands are " << commands
                << "\n";
      return 1;
    }
  }
  return CheckOutput(0, false);
}

}  // namespace

// Called by the program (front.c) for everything but --version alone.
extern "C" __attribute__((visibility("default"))) int PluginHostMain(int argc, char** argv) {
  using namespace plugin_host;
  CLI::App app{"Runs the audio server plug-in bundle as the audio server would."};
  app.require_subcommand(1);
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("plugin-host ") + ZENTAVO_VERSION);
  std::vector<std::string> helpTopic;
  auto* help = app.add_subcommand("help", "this help, or a command's: help COMMAND");
  help->add_option("COMMAND", helpTopic, "the command to explain");
  const CommandLine commands(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return ParseFailed(app, error, argc, argv);
  }
  if (help->parsed()) return PrintHelp(app, helpTopic);
  const CommandRequest request = commands.Request();
  return CheckOutput(RunCommand(request, argv[0]), request.json);
}
