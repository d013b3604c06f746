// Where a command's output goes and in which form: lines of text, or JSON of the schema version
// that every command prints. More than one thread may write (a watch prints notifications from
// the host's thread): each message goes out whole.
#pragma once

#include <iosfwd>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace plugin_host {

class Output {
 public:
  Output(bool json, std::ostream& out, std::ostream& err) : json_(json), out_(out), err_(err) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // JSON asked for: the result, and warnings and errors too, as JSON.
  bool json() const { return json_; }

  void Out(const std::string& text);
  void Err(const std::string& text);
  // value with the schema version, on one line (indent < 0) or indented.
  void Json(nlohmann::json value, int indent = -1);
  // JSON for the result of a command, stamped with the schema version.
  static nlohmann::json Stamped(nlohmann::json value);
  void Warning(const std::string& message);
  void Error(const std::string& message);

  // The streams themselves, for what writes as it goes on one thread (a loopback's progress).
  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }

 private:
  bool json_;
  std::mutex mutex_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace plugin_host
