// Frames for the service's socket as a client sends them, and frames no client should send, each
// with what the error reply to it says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace service_test {

// The 4-byte big-endian length (the body's own unless declared) and the body.
inline std::string Frame(const std::string& body, std::optional<uint32_t> declared = {}) {
  // A declared length changes the header alone, never the body, which lets a frame lie about its
  // size.
  const uint32_t size = declared.value_or(static_cast<uint32_t>(body.size()));
  // The braces build the string from four separate chars, so zero bytes survive; a C string would
  // end at the first one. A body of 258 bytes gets the header 00 00 01 02.
  return std::string{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                     static_cast<char>(size >> 8), static_cast<char>(size)} +
         body;
}

// Wraps a single 0 in depth levels: Nested("[", "]", 2) gives "[[0]]", and depth 0 gives just "0".
inline std::string Nested(const std::string& open, const std::string& close, std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += "0";
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// One case: a label for failure messages, the raw bytes to send with their header, and a fragment
// to look for in the error reply rather than its full text.
struct BadFrame {
  const char* name;
  std::string bytes;
  const char* says;  // in the reply's text
};

inline std::vector<BadFrame> BadFrames() {
  // A fragment without outer braces, so the version cases share a valid request and differ in the
  // version alone. The case with version 9 has no command at all, yet expects the version
  // complaint, so the version has to be judged first. The nested bodies run to over 800,000 and
  // 600,000 bytes and must stay within the size limit for their depth to be what is reported. The
  // oversized case declares 4294967295 bytes and sends none, so its reply has to come from the
  // header alone.
  const std::string get = R"("command":"get","arguments":{"object":"device","selector":"nsrt"})";
  // clang-format off
  return {
      {"version as text", Frame(R"({"version":"1",)" + get + "}"), "protocol version \"1\""},
      {"version null", Frame(R"({"version":null,)" + get + "}"), "protocol version null"},
      {"version in an array", Frame(R"({"version":[1],)" + get + "}"), "protocol version [1]"},
      {"version an object", Frame(R"({"version":{},)" + get + "}"), "protocol version {}"},
      {"version true", Frame(R"({"version":true,)" + get + "}"), "protocol version true"},
      {"version 1.9", Frame(R"({"version":1.9,)" + get + "}"), "protocol version 1.9"},
      {"no version", Frame("{" + get + "}"), "protocol version none"},
      {"another version", Frame(R"({"version":9})"), "protocol version 9"},
      {"not JSON", Frame("not json!"), "not a JSON object"},
      {"a JSON array", Frame("[]"), "not a JSON object"},
      {"400k nested arrays", Frame(R"({"version":1,"command":"get","arguments":)" + Nested("[", "]", 400000) + "}"), "nests deeper than 16"},
      {"100k nested objects", Frame(R"({"version":1,"command":"get","arguments":{"object":)" + Nested("{\"a\":", "}", 100000) + "}}"), "nests deeper than 16"},
      {"oversized", Frame("", 0xFFFFFFFFu), "over the limit"},
      {"an unknown command", Frame(R"({"version":1,"command":"nope"})"), "no command \"nope\""},
      {"no command", Frame(R"({"version":1,"command":7})"), "names no command"},
      {"arguments not an object", Frame(R"({"version":1,"command":"get","arguments":[]})"), "arguments are not an object"},
      {"object as a number", Frame(R"({"version":1,"command":"get","arguments":{"object":5}})"), "\"object\" is not text"},
      {"wait as text", Frame(R"({"version":1,"command":"set","arguments":{"wait":"1"}})"), "\"wait\" is not a number"},
      {"loopback with a wrong type", Frame(R"({"version":1,"command":"loopback","arguments":{"rate":"fast"}})"), "the loopback request is malformed"},
  };
  // clang-format on
}

}  // namespace service_test
