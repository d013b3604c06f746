// What the command line itself needs of the host, apart from the commands: the program parses
// its arguments, prints help and its version, and reports a bad command line with only this.
#pragma once

#include <filesystem>
#include <string>

namespace plugin_host {

// Every duration a command takes, in seconds: long enough to mean something, short enough to
// count in milliseconds without overflow.
constexpr double kMinSeconds = 0.001;
constexpr double kMaxSeconds = 86400;

// The version of the JSON that set, get, watch and errors print; it changes only when a field
// changes meaning or goes away.
constexpr int kJsonSchemaVersion = 1;

// The bundle built with this program, when it was built in a tree that has one.
std::filesystem::path DefaultBundlePath();

// "plugin-host: <message>" or, with json, one JSON line with the message and its kind.
std::string MessageLine(bool json, const char* kind, const std::string& message);

// Each throws std::invalid_argument with a readable reason.
// A sample rate: 48000, 48kHz, 44.1 kHz.
double ParseRateText(const std::string& text);
// A number, the whole text; what names it in the reason.
double ParseNumber(const std::string& text, const char* what);
// Strips a case-insensitive suffix, given in lower case; answers whether it was there.
bool StripSuffix(std::string& text, const std::string& suffix);
std::string Lower(std::string text);
// The text with each character other than a letter, a digit, '.', '_' or '-' made '_': a name
// that a file, a socket or a PipeWire node may carry whatever the text held.
std::string PlainName(const std::string& text);

// Seconds as the shortest decimal text that reads back the same.
std::string FormatSeconds(double seconds);

}  // namespace plugin_host
