// Feeds each input to the service's side of one connection as a client could send it: in
// pieces whose sizes the input's first byte chooses, framed, decoded with the depth limit and
// taken as a request, then carried out by a fake session that answers with whatever the request
// holds, framed and decoded again as the client reads it. What must hold whatever was sent:
// nothing crashes or recurses without bound, no more is read than one frame, a header over the
// limit is refused before its body, every decoded request names a command of the service with
// arguments of their types, and every answer the service can frame the client can decode and
// print without a control character.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "service_protocol.h"

namespace {

using plugin_host::ReadStatus;

// The session's stand-in: an answer of text built from the request, as a command would give.
nlohmann::json FakeSession(const plugin_host::ServiceRequest& request) {
  std::string text = std::string(plugin_host::CommandName(request.command)) + " " +
                     plugin_host::CommandArguments(request.command)
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (request.settings) text += " " + request.settings->string();
  return {{"version", plugin_host::kProtocolVersion}, {"out", text}, {"status", 0}};
}

void ClientReads(const std::string& frame) {
  std::size_t size = 0;
  std::string why;
  FUZZ_CHECK(plugin_host::ExamineFrame(frame, size, why) == ReadStatus::kMessage,
             "an answer's frame is not whole");
  FUZZ_CHECK(size + 4 == frame.size(), "an answer's length is not its body's");
  nlohmann::json reply;
  FUZZ_CHECK(plugin_host::DecodeMessage(std::string_view(frame).substr(4), reply, why) ==
                 ReadStatus::kMessage,
             "the client cannot decode an answer: %s", why.c_str());
  const std::string shown = plugin_host::PrintableText(reply.value("out", ""));
  for (unsigned char c : shown)
    FUZZ_CHECK(c >= 0x20 || c == '\n' || c == '\t', "control character %02x printed", c);
  FUZZ_CHECK(shown.find('\x7f') == std::string::npos, "DEL printed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The connection's bytes as they arrive, never more than its one frame.
  std::string held;
  std::size_t body = 0, at = 0;
  std::string why;
  ReadStatus frame = ReadStatus::kClosed;
  while (at < input.size()) {
    frame = plugin_host::ExamineFrame(held, body, why);
    if (frame != ReadStatus::kClosed) break;
    const std::size_t want = held.size() < 4 ? 4 - held.size() : 4 + body - held.size();
    const std::size_t taken = std::min({piece, want, input.size() - at});
    held.append(input.substr(at, taken));
    at += taken;
  }
  frame = plugin_host::ExamineFrame(held, body, why);
  if (frame == ReadStatus::kOversized) {
    FUZZ_CHECK(held.size() == 4 && body > plugin_host::kMaxMessageBytes,
               "an oversized frame was refused late or wrongly");
    return 0;
  }
  if (frame != ReadStatus::kMessage) return 0;  // the client would go on sending
  FUZZ_CHECK(held.size() == 4 + body, "more was read than the frame");
  nlohmann::json message;
  if (plugin_host::DecodeMessage(std::string_view(held).substr(4), message, why) !=
      ReadStatus::kMessage) {
    FUZZ_CHECK(!why.empty(), "a message refused without a reason");
    return 0;
  }
  FUZZ_CHECK(message.is_object() && message["version"] == plugin_host::kProtocolVersion,
             "a message of another version was taken");
  const auto parsed = plugin_host::ParseRequest(message);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty(), "a request refused without a reason");
    ClientReads(
        plugin_host::EncodeMessage({{"version", 1}, {"err", parsed.error()}, {"status", 1}}));
    return 0;
  }
  const plugin_host::ServiceRequest& request = *parsed;
  const std::string_view known[] = {"list", "get", "set", "watch", "loopback", "status"};
  const std::string_view name = plugin_host::CommandName(request.command);
  FUZZ_CHECK(std::find(std::begin(known), std::end(known), name) != std::end(known),
             "an unknown command was taken");
  // What the service took is what a client sending it again would have it take.
  const nlohmann::json arguments = plugin_host::CommandArguments(request.command);
  plugin_host::Command again = *plugin_host::CommandNamed(name);
  FUZZ_CHECK(plugin_host::ReadArguments(again, arguments).ok() &&
                 plugin_host::CommandArguments(again) == arguments,
             "a %s's arguments went astray", name.data());
  const std::string answer = plugin_host::EncodeMessage(FakeSession(request));
  // An answer over the limit is not sent at all.
  if (!answer.empty()) ClientReads(answer);
  return 0;
}
