// The service's messages on their own: framing, decoding with its limits, and requests.
#include <algorithm>
#include <iterator>

#include "service_protocol.h"

namespace plugin_host {
namespace {

// Of a client's own words quoted back to it, this much at most.
constexpr std::size_t kQuoted = 64;

std::string Quoted(std::string_view text) {
  std::string shown = PrintableText(text.substr(0, kQuoted));
  return "\"" + shown + (text.size() > kQuoted ? "...\"" : "\"");
}

}  // namespace

std::string EncodeMessage(const nlohmann::json& message) {
  const std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (body.size() > kMaxMessageBytes) return {};
  const auto size = static_cast<uint32_t>(body.size());
  std::string frame = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)};
  return frame + body;
}

ReadStatus ExamineFrame(std::string_view bytes, std::size_t& bodySize, std::string& why) {
  if (bytes.size() < 4) return ReadStatus::kClosed;
  const auto byte = [&](std::size_t at) {
    return std::size_t{static_cast<unsigned char>(bytes[at])};
  };
  bodySize = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  if (bodySize > kMaxMessageBytes) {
    why = "a message of " + std::to_string(bodySize) + " bytes is over the limit of " +
          std::to_string(kMaxMessageBytes);
    return ReadStatus::kOversized;
  }
  return bytes.size() - 4 >= bodySize ? ReadStatus::kMessage : ReadStatus::kClosed;
}

ReadStatus DecodeMessage(std::string_view body, nlohmann::json& message, std::string& why) {
  // The parser itself keeps no stack of its own calls; refusing the first level too deep keeps
  // anything deep from being built, and so from being copied or freed level by level.
  bool tooDeep = false;
  const nlohmann::json::parser_callback_t limit =
      [&tooDeep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxMessageDepth)
          tooDeep = true;
        return !tooDeep;
      };
  message = nlohmann::json::parse(body.begin(), body.end(), limit, false);
  if (tooDeep) {
    message = nullptr;
    why = "the message nests deeper than " + std::to_string(kMaxMessageDepth) + " levels";
    return ReadStatus::kMalformed;
  }
  if (message.is_discarded() || !message.is_object()) {
    why = "the message is not a JSON object";
    return ReadStatus::kMalformed;
  }
  // Only the integer itself: not "1", 1.0, true or [1].
  const auto version = message.find("version");
  if (version == message.end() || !version->is_number_integer() || *version != kProtocolVersion) {
    const std::string given = version == message.end() ? "none" : version->dump();
    why = "protocol version " +
          (given.size() > kQuoted ? given.substr(0, kQuoted) + "..." : given) +
          " is not the service's (" + std::to_string(kProtocolVersion) + ")";
    return ReadStatus::kMalformed;
  }
  return ReadStatus::kMessage;
}

bool ParseRequest(nlohmann::json& message, ServiceRequest& request, std::string& why) {
  const auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    why = "the request names no command";
    return false;
  }
  request.command = command->get<std::string>();
  static constexpr const char* kCommands[] = {"list", "get", "set", "watch", "loopback", "status"};
  if (std::find(std::begin(kCommands), std::end(kCommands), request.command) ==
      std::end(kCommands)) {
    why = "no command " + Quoted(request.command);
    return false;
  }
  nlohmann::json arguments = nlohmann::json::object();
  if (const auto given = message.find("arguments"); given != message.end() && !given->is_null()) {
    if (!given->is_object()) {
      why = "the request's arguments are not an object";
      return false;
    }
    arguments = std::move(*given);
  }
  // Each argument, when given, is of its type; absent or null, it keeps its default.
  const auto take = [&](const char* key, auto check, const char* type, auto store) {
    const auto found = arguments.find(key);
    if (found == arguments.end() || found->is_null()) return true;
    if (!((*found).*check)()) {
      why = std::string("the argument \"") + key + "\" is not " + type;
      return false;
    }
    store(*found);
    return true;
  };
  using json = nlohmann::json;
  const auto text = [](std::string& into) {
    return [&into](const json& value) { into = value.get<std::string>(); };
  };
  const bool typed =
      take("json", &json::is_boolean, "true or false",
           [&](const json& value) { request.json = value.get<bool>(); }) &&
      take("settings", &json::is_string, "text",
           [&](const json& value) { request.settings = value.get<std::string>(); }) &&
      (request.command == "loopback" ||
       (take("object", &json::is_string, "text", text(request.object)) &&
        take("selector", &json::is_string, "text", text(request.selector)) &&
        take("value", &json::is_string, "text", text(request.value)) &&
        take("scope", &json::is_string, "text", text(request.scope)) &&
        take("wait", &json::is_number, "a number",
             [&](const json& value) { request.wait = value.get<double>(); }) &&
        take("seconds", &json::is_number, "a number",
             [&](const json& value) { request.seconds = value.get<double>(); })));
  if (!typed) return false;
  if (request.command == "loopback") {
    arguments.erase("settings");
    request.loopback = std::move(arguments);
  }
  return true;
}

std::string PrintableText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '\n' || c == '\t') {
      shown += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      continue;
    } else if (c == 0xc2 && at + 1 < text.size() &&
               static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[at + 1]) <= 0x9f) {
      ++at;  // a C1 control in UTF-8: CSI and its kin
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

}  // namespace plugin_host
