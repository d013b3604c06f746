// The list of commands as names and as the arguments the service's protocol carries.
#include <nlohmann/json.hpp>

#include "commands.h"
#include "overloaded.h"

namespace plugin_host {
namespace {

// The default of every command, for its name and where it runs.
template <std::size_t... I>
std::optional<Command> Named(std::string_view name, std::index_sequence<I...>) {
  // The fold compares name with the kName of each alternative in turn and default-constructs the
  // matching one in place. With no match, found stays empty; if two alternatives shared a name,
  // the later one would win.
  std::optional<Command> found;
  ((name == std::variant_alternative_t<I, Command>::kName
        ? void(found.emplace(std::in_place_index<I>))
        : void()),
   ...);
  return found;
}

// The arguments of a request, each of its type when given.
class Arguments {
 public:
  // Only a reference is kept, so the JSON must outlive the reader.
  explicit Arguments(const nlohmann::json& arguments) : arguments_(arguments) {}

  bool Text(const char* key, std::string& into) {
    return Take(key, &nlohmann::json::is_string, "text",
                [&](const nlohmann::json& value) { into = value.get<std::string>(); });
  }
  // Integers pass is_number too, so 2 reads as 2.0.
  bool Number(const char* key, double& into) {
    return Take(key, &nlohmann::json::is_number, "a number",
                [&](const nlohmann::json& value) { into = value.get<double>(); });
  }
  // Here into gets a value only when a number was given, so the caller can tell a missing argument
  // from zero.
  bool Number(const char* key, std::optional<double>& into) {
    return Take(key, &nlohmann::json::is_number, "a number",
                [&](const nlohmann::json& value) { into = value.get<double>(); });
  }
  bool Flag(const char* key, bool& into) {
    return Take(key, &nlohmann::json::is_boolean, "true or false",
                [&](const nlohmann::json& value) { into = value.get<bool>(); });
  }
  // Only a failed Take fills why_, so an empty one means that everything read so far had the right
  // type or was left out.
  Status status() const { return why_.empty() ? Status() : Fail(why_); }

 private:
  template <typename Store>
  bool Take(const char* key, bool (nlohmann::json::*check)() const noexcept, const char* type,
            Store store) {
    // On JSON that is not an object, find returns end(), so such a request reads as one without
    // arguments.
    const auto found = arguments_.find(key);
    // A missing or null argument is no error: into keeps the value it had.
    if (found == arguments_.end() || found->is_null()) return true;
    // The type is checked before store runs, because get would throw on a mismatch.
    if (!((*found).*check)()) {
      why_ = std::string("the argument \"") + key + "\" is not " + type;
      return false;
    }
    store(*found);
    return true;
  }

  const nlohmann::json& arguments_;
  std::string why_;
};

// The loopback's arguments are the device's part of its options, and the input file's rate.
nlohmann::json LoopbackArguments(const LoopbackCommand& command) {
  // Only what was set is written: an empty optional leaves its key out, and ReadLoopback then
  // leaves it empty too. The duration, the buffer size and the recording options are not carried.
  const LoopbackOptions& options = command.options;
  nlohmann::json arguments = nlohmann::json::object();
  if (options.offline) arguments["offline"] = true;
  if (options.rate) arguments["rate"] = *options.rate;
  if (options.outputVolume) arguments["outputVolume"] = *options.outputVolume;
  if (options.inputVolume) arguments["inputVolume"] = *options.inputVolume;
  if (options.muteOutput) arguments["muteOutput"] = *options.muteOutput;
  if (options.muteInput) arguments["muteInput"] = *options.muteInput;
  if (options.input) arguments["input"] = options.input->string();
  if (command.fileRate) arguments["fileRate"] = *command.fileRate;
  return arguments;
}

// The optional fields are read into plain locals first and copied over once all types are known to
// be right. The chain stops at the first wrong type, and the caller gets one fixed message, not
// the reason that Arguments holds.
Status ReadLoopback(LoopbackCommand& command, const nlohmann::json& arguments) {
  Arguments read(arguments);
  LoopbackOptions& options = command.options;
  double rate = 0, fileRate = 0;
  std::string outputVolume, inputVolume, input;
  bool muteOutput = false, muteInput = false;
  if (!(read.Flag("offline", options.offline) && read.Number("rate", rate) &&
        read.Text("outputVolume", outputVolume) && read.Text("inputVolume", inputVolume) &&
        read.Flag("muteOutput", muteOutput) && read.Flag("muteInput", muteInput) &&
        read.Text("input", input) && read.Number("fileRate", fileRate)))
    return Fail("the loopback request is malformed");
  // The locals cannot tell a missing argument from one equal to their default. With muteOutput
  // sent as false the option becomes false; without the key it stays empty. Null counts as
  // missing, as in Take.
  const auto given = [&](const char* key) {
    const auto found = arguments.find(key);
    return found != arguments.end() && !found->is_null();
  };
  if (given("rate")) options.rate = rate;
  if (given("outputVolume")) options.outputVolume = outputVolume;
  if (given("inputVolume")) options.inputVolume = inputVolume;
  if (given("muteOutput")) options.muteOutput = muteOutput;
  if (given("muteInput")) options.muteInput = muteInput;
  if (given("input")) options.input = input;
  if (given("fileRate")) command.fileRate = fileRate;
  return {};
}

}  // namespace

const char* CommandName(const Command& command) {
  return std::visit([](const auto& c) { return c.kName; }, command);
}

Runs CommandRuns(const Command& command) {
  return std::visit([](const auto& c) { return c.kRuns; }, command);
}

bool CommandReadsInput(const Command& command) {
  return std::holds_alternative<WatchCommand>(command);
}

// The command returned holds its defaults, ready for ReadArguments to fill in.
std::optional<Command> CommandNamed(std::string_view name) {
  return Named(name, std::make_index_sequence<std::variant_size_v<Command>>());
}

// Overloaded prefers the lambda for the exact type to the generic one, so a command without its
// own lambda sends an empty object. std::visit needs one return type from them all, hence the
// nlohmann::json spelled out where a brace list is returned.
nlohmann::json CommandArguments(const Command& command) {
  return std::visit(
      Overloaded{
          [](const GetCommand& c) -> nlohmann::json {
            return {{"object", c.object}, {"selector", c.selector}, {"scope", c.scope}};
          },
          [](const SetCommand& c) -> nlohmann::json {
            return {{"object", c.object},
                    {"selector", c.selector},
                    {"value", c.value},
                    {"scope", c.scope},
                    {"wait", c.wait}};
          },
          [](const WatchCommand& c) -> nlohmann::json {
            // Without a duration this writes null, which Take reads back as not given, so seconds
            // stays empty on the other side.
            return {{"seconds", c.seconds ? nlohmann::json(*c.seconds) : nlohmann::json()}};
          },
          [](const LoopbackCommand& c) { return LoopbackArguments(c); },
          [](const auto&) { return nlohmann::json::object(); },
      },
      command);
}

// The command must already hold the right alternative, since that picks the lambda; arguments not
// given keep the values it came with. After a failure, the arguments read before the wrong one
// have already been stored.
Status ReadArguments(Command& command, const nlohmann::json& arguments) {
  return std::visit(Overloaded{
                        [&](GetCommand& c) {
                          Arguments read(arguments);
                          // The value of the chain is dropped: it serves only to stop at the first
                          // wrong type, so that status tells of that argument and not a later one.
                          read.Text("object", c.object) && read.Text("selector", c.selector) &&
                              read.Text("scope", c.scope);
                          return read.status();
                        },
                        [&](SetCommand& c) {
                          Arguments read(arguments);
                          read.Text("object", c.object) && read.Text("selector", c.selector) &&
                              read.Text("value", c.value) && read.Text("scope", c.scope) &&
                              read.Number("wait", c.wait);
                          return read.status();
                        },
                        [&](WatchCommand& c) {
                          Arguments read(arguments);
                          read.Number("seconds", c.seconds);
                          return read.status();
                        },
                        [&](LoopbackCommand& c) { return ReadLoopback(c, arguments); },
                        [](auto&) { return Status(); },
                    },
                    command);
}

}  // namespace plugin_host
