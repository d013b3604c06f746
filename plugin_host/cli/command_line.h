// The command line's entry for each command: its subcommand and options, bound to a request of
// the command's own type, one registration for each in the list of commands.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <vector>

#include "command_entry.h"

namespace plugin_host {

class CommandLine {
 public:
  // Adds every command's subcommand to app.
  explicit CommandLine(CLI::App& app);

  // Once app has parsed the command line: the command it named, with its options.
  CommandRequest Request() const;

 private:
  struct Entry {
    CLI::App* app;
    std::function<Command()> take;
  };
  template <typename C>
  void Register(CLI::App& app);
  template <std::size_t... I>
  void RegisterAll(CLI::App& app, std::index_sequence<I...>);

  CommonOptions common_;
  bool json_ = false;
  std::vector<Entry> entries_;
};

}  // namespace plugin_host
