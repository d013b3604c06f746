// The plug-in's stored settings: one property-list file per plug-in bundle identifier, holding a
// dictionary of keys to booleans, numbers and strings. Every change is written through at once
// and atomically, so that a crash leaves either the old file or the new one.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "cf_ref.h"

namespace plugin_host {

// Where settings live by default: $XDG_STATE_HOME (else ~/.local/state)
// /zentavo/plugin-host/<bundle id>.plist.
std::filesystem::path DefaultSettingsPath(const std::string& bundleIdentifier);

class SettingsStore {
 public:
  using Warning = std::function<void(const std::string&)>;

  // Reads the file if it exists. A file that cannot be parsed as a dictionary is moved aside to
  // <file>.corrupt-<UTC timestamp>[-<n>] (and reported through warn), and the store starts
  // empty. A file that exists but cannot be read is reported and kept: every write then fails.
  // Throws std::runtime_error when the path is a directory or another non-regular file.
  // A write that cannot be saved is reported through saveFailed when given, else through warn.
  SettingsStore(std::filesystem::path file, Warning warn, Warning saveFailed = nullptr);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // A new CF object for the stored value (the caller owns it), or null when nothing usable is
  // stored under the key.
  CFPropertyListRef Copy(const std::string& key) const;
  // False when the value is of a type a settings file cannot hold, or the file cannot be written;
  // the stored value is then unchanged.
  bool Write(const std::string& key, CFPropertyListRef value);
  bool Delete(const std::string& key);

  // The host's own records, kept under one key of the file as a dictionary, which the plug-in
  // cannot read or write through its storage. Values are objects, strings, numbers and booleans.
  nlohmann::json Section(const std::string& key) const;
  // Empty when saved, else why not (reported as any failed write is).
  std::string WriteSection(const std::string& key, const nlohmann::json& value);

 private:
  bool Commit(const std::function<void(void*)>& change);
  bool Save(void* root);
  bool IsSection(const std::string& key) const;

  std::filesystem::path file_;
  Warning warn_, saveFailed_;
  std::string lastFailure_;
  std::string refusal_;  // why nothing may be written, when the file in place must be kept
  mutable std::mutex mutex_;
  void* root_;  // plist_t dictionary, owned
};

}  // namespace plugin_host
