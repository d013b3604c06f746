/*
 * Stateless helpers that turn text into values and values into text; rate parsing chains two of
 * them, taking the unit off before the strict number check.
 */
#include "text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace plugin_host {

std::filesystem::path DefaultBundlePath() {
#ifdef ZENTAVO_DEFAULT_BUNDLE
  return ZENTAVO_DEFAULT_BUNDLE;
#else
  return "ZentavoAudioDevice.driver";
#endif
}

// In JSON the kind becomes the key holding the message; in plain text only "warning" adds a label.
std::string MessageLine(bool json, const char* kind, const std::string& message) {
  if (json) {
    return nlohmann::json{{"schemaVersion", kJsonSchemaVersion}, {kind, message}}.dump() + "\n";
  }
  return std::string("plugin-host: ") + (std::string(kind) == "warning" ? "warning: " : "") +
         message + "\n";
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several underscores, and different
// inputs can share a result: "a b" and "a/b" both give "a_b".
std::string PlainName(const std::string& text) {
  std::string name;
  name.reserve(text.size());
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    name += plain ? c : '_';
  }
  return name;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The suffix must be lower case, since only the text is lowered for comparing. Without a match the
// text stays untouched.
bool StripSuffix(std::string& text, const std::string& suffix) {
  if (text.size() < suffix.size() || Lower(text.substr(text.size() - suffix.size())) != suffix)
    return false;
  text.resize(text.size() - suffix.size());
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return true;
}

double ParseNumber(const std::string& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // Trailing characters are refused, as are values out of double's range.
  if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE) {
    throw std::invalid_argument("\"" + text + "\" is not " + what);
  }
  return value;
}

double ParseRateText(const std::string& text) {
  std::string number = text;
  double scale = 1;
  // "khz" goes first because it also ends in "hz": "48 kHz" leaves "48", giving 48000.
  if (StripSuffix(number, "khz"))
    scale = 1000;
  else
    StripSuffix(number, "hz");
  return ParseNumber(number, "a sample rate") * scale;
}

std::string FormatSeconds(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

}  // namespace plugin_host
