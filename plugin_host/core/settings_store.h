// The plug-in's stored settings: one property-list file per plug-in bundle identifier, holding a
// dictionary of keys to booleans, numbers and strings. Every change is written through at once
// and atomically, so that a crash leaves either the old file or the new one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cf_ref.h"
#include "result.h"

namespace plugin_host {

// Where settings live by default: $XDG_STATE_HOME (else ~/.local/state)
// /zentavo/plugin-host/<bundle id>.plist.
std::filesystem::path DefaultSettingsPath(const std::string& bundleIdentifier);

class SettingsStore {
 public:
  using Warning = std::function<void(const std::string&)>;

  // Reads the file if it exists. A property list that cannot be parsed as a dictionary (or
  // nests too deep to be read safely) is moved aside to <file>.corrupt-<UTC timestamp>[-<n>]
  // (and reported through warn), and the store starts empty; the next file written there keeps
  // its mode and owner. A file that exists but cannot be read is reported and kept: every write
  // then fails. Throws std::runtime_error when the path is a directory or another non-regular
  // file, or a file that is not a property list, which is left as it is.
  // A write that cannot be saved is reported through saveFailed when given, else through warn;
  // saveFailed hears an empty text for each save that succeeds.
  SettingsStore(std::filesystem::path file, Warning warn, Warning saveFailed = nullptr);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // A new CF object for the stored value (the caller owns it), or null when nothing usable is
  // stored under the key. Read from the file as it was at the start or at the latest write.
  CFPropertyListRef Copy(const std::string& key) const;
  // Every change holds the lock of the file's folder, reads the file afresh and changes only
  // its own key, so that writers in other processes lose nothing to each other.
  // False when the value is of a type a settings file cannot hold, or the file cannot be written;
  // the stored value is then unchanged.
  bool Write(const std::string& key, CFPropertyListRef value);
  bool Delete(const std::string& key);

  // The host's own records, kept under one key of the file as a dictionary, which the plug-in
  // cannot read or write through its storage. Values are objects, strings, numbers and booleans.
  nlohmann::json Section(const std::string& key) const;
  // The object at path within the section (the section itself for an empty path; an empty
  // object when there is none) becomes what change makes of the one in the file now; nothing is
  // written when it stays the same or change gives nothing. Empty when saved or unchanged, else
  // why not (reported as any failed write is).
  using SectionChange = std::function<std::optional<nlohmann::json>(const nlohmann::json& current)>;
  std::string UpdateSection(const std::string& key, const std::vector<std::string>& path,
                            const SectionChange& change);
  std::string WriteSection(const std::string& key, const nlohmann::json& value);

 private:
  enum class Change { kChanged, kUnchanged, kRefused };
  class FolderLock;
  bool Commit(const std::function<Change(void*)>& change);
  Status Reload(void*& root, std::unique_ptr<FolderLock>& lock);
  bool Save(void* root);
  bool WriteFailed(const std::string& why);

  std::filesystem::path file_;
  Warning warn_, saveFailed_;
  std::string lastFailure_;
  struct Ownership {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  // Those of a file moved aside, for the file that takes its place.
  std::optional<Ownership> aside_;
  mutable std::mutex mutex_;
  void* root_;  // plist_t dictionary, owned
};

}  // namespace plugin_host
