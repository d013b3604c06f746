// The service's messages on their own: framing, decoding with its limits, and requests.
#include "service_protocol.h"

namespace plugin_host {
namespace {

// Of a client's own words quoted back to it, this much at most.
constexpr std::size_t kQuoted = 64;

// The cut comes before the filtering, so the dots depend on the length of the original text: 70
// bytes show the first 64, less any control characters, then "...". The cut may split a UTF-8
// character; EncodeMessage replaces the broken bytes when the text goes out.
std::string Quoted(std::string_view text) {
  std::string shown = PrintableText(text.substr(0, kQuoted));
  return "\"" + shown + (text.size() > kQuoted ? "...\"" : "\"");
}

}  // namespace

// A frame is a four-byte length, high byte first, then the JSON: a body of 258 bytes starts with
// 00 00 01 02. An empty result means the message is over the limit; a real frame has at least its
// header, so callers can test for empty.
std::string EncodeMessage(const nlohmann::json& message) {
  // With the replace handler, invalid UTF-8 in a string becomes the replacement character; the
  // default handler would throw.
  const std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (body.size() > kMaxMessageBytes) return {};
  const auto size = static_cast<uint32_t>(body.size());
  std::string frame = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)};
  return frame + body;
}

// Here kClosed means only that the frame is not whole yet. bodySize is set as soon as the header
// is there, and the server's Read counts on it: with 104 bytes of a 258-byte body's frame in hand,
// it asks for 4 + 258 - 104 = 158 more.
ReadStatus ExamineFrame(std::string_view bytes, std::size_t& bodySize, std::string& why) {
  if (bytes.size() < 4) return ReadStatus::kClosed;
  const auto byte = [&](std::size_t at) {
    // Through unsigned char, or a byte from 0x80 up could turn negative and spoil the sum.
    return std::size_t{static_cast<unsigned char>(bytes[at])};
  };
  bodySize = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  // Judged from the header alone, before any of the body is waited for.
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
  // The outermost object starts at depth 0, so kMaxMessageDepth levels pass and the next one is
  // refused. From then on each event is refused too.
  const nlohmann::json::parser_callback_t limit =
      [&tooDeep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxMessageDepth)
          tooDeep = true;
        return !tooDeep;
      };
  // The last argument turns exceptions off: bad syntax gives a discarded value, caught below.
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
  // The type is tested as well because the library compares numbers by value, and 1.0 would equal
  // 1.
  if (version == message.end() || !version->is_number_integer() || *version != kProtocolVersion) {
    const std::string given = version == message.end() ? "none" : version->dump();
    why = "protocol version " +
          (given.size() > kQuoted ? given.substr(0, kQuoted) + "..." : given) +
          " is not the service's (" + std::to_string(kProtocolVersion) + ")";
    return ReadStatus::kMalformed;
  }
  return ReadStatus::kMessage;
}

// Takes the arguments out of message, so the caller must not use them there afterwards.
Result<ServiceRequest> ParseRequest(nlohmann::json& message) {
  const auto name = message.find("command");
  if (name == message.end() || !name->is_string()) return Fail("the request names no command");
  std::optional<Command> command = CommandNamed(name->get_ref<const std::string&>());
  // A command that runs only from the command line gets the same answer as an unknown one.
  if (!command || CommandRuns(*command) == Runs::kFromCommandLineOnly)
    return Fail("no command " + Quoted(name->get_ref<const std::string&>()));
  nlohmann::json arguments = nlohmann::json::object();
  // Missing or null arguments count as an empty object.
  if (const auto given = message.find("arguments"); given != message.end() && !given->is_null()) {
    if (!given->is_object()) return Fail("the request's arguments are not an object");
    arguments = std::move(*given);
  }
  // The client's own options, then the command's.
  ServiceRequest request;
  const auto json = arguments.find("json");
  if (json != arguments.end() && !json->is_null()) {
    if (!json->is_boolean()) return Fail("the argument \"json\" is not true or false");
    request.json = json->get<bool>();
  }
  const auto settings = arguments.find("settings");
  if (settings != arguments.end() && !settings->is_null()) {
    if (!settings->is_string()) return Fail("the argument \"settings\" is not text");
    request.settings = settings->get<std::string>();
  }
  if (const Status read = ReadArguments(*command, arguments); !read) return Fail(read.error());
  // Moved last, since ReadArguments still works on it.
  request.command = std::move(*command);
  return request;
}

// The keys must match those LoopbackDeviceFromJson reads: it treats a missing one as a malformed
// answer. A device with an error sends the error alone.
nlohmann::json LoopbackDeviceJson(const LoopbackDevice& device) {
  if (!device.error.empty()) return {{"error", device.error}};
  return {{"rate", device.rate},
          {"gainOut", device.gainOut},
          {"gainIn", device.gainIn},
          {"outputMuted", device.outputMuted},
          {"inputMuted", device.inputMuted},
          {"period", device.period},
          {"sink", device.sink},
          {"source", device.source}};
}

LoopbackDevice LoopbackDeviceFromJson(const nlohmann::json& json) {
  LoopbackDevice device;
  try {
    // False for anything but an object, so an array or a number goes on to at(), which throws.
    if (json.contains("error")) {
      device.error = json["error"].get<std::string>();
      return device;
    }
    device.rate = json.at("rate").get<Float64>();
    device.gainOut = json.at("gainOut").get<float>();
    device.gainIn = json.at("gainIn").get<float>();
    device.outputMuted = json.at("outputMuted").get<bool>();
    device.inputMuted = json.at("inputMuted").get<bool>();
    device.period = json.at("period").get<UInt32>();
    device.sink = json.at("sink").get<std::string>();
    device.source = json.at("source").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    // Drops the fields read before the failure, so the caller gets either a whole device or just
    // an error.
    device = {};
    device.error = "the service's answer to the loopback request is malformed";
  }
  return device;
}

// Removes control characters, not whole escape sequences: ESC "[31mred" becomes "[31mred", which a
// terminal shows as plain text. Carriage returns go too.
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
      // Other bytes pass unchanged, multi-byte characters included: C2 A9 stays, as A9 is above
      // 9F, while C2 9B is dropped as a pair.
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

}  // namespace plugin_host
