/*
 * Sends a command's text to its two streams, flushing each message and holding one lock for both
 * so that threads writing through these methods cannot mix their messages; JSON, warnings and
 * errors become text first.
 */
#include "output.h"

#include <ostream>

#include "text.h"

namespace plugin_host {

void Output::Out(const std::string& text) {
  std::lock_guard lock(mutex_);
  out_ << text << std::flush;
}

void Output::Err(const std::string& text) {
  std::lock_guard lock(mutex_);
  err_ << text << std::flush;
}

nlohmann::json Output::Stamped(nlohmann::json value) {
  // value must be an object or null; the library throws for an array here.
  value["schemaVersion"] = kJsonSchemaVersion;
  return value;
}

void Output::Json(nlohmann::json value, int indent) {
  Out(Stamped(std::move(value)).dump(indent) + "\n");
}

void Output::Warning(const std::string& message) { Err(MessageLine(json_, "warning", message)); }

void Output::Error(const std::string& message) { Err(MessageLine(json_, "error", message)); }

}  // namespace plugin_host
