/*
 * Mirrors a property-list dictionary between memory and a file. The constructor parses what is on
 * disk, or starts from an empty dictionary and, where the file in place must stay, notes a refusal
 * that blocks saving. Reads convert a node to a CF or JSON value under the mutex. Write, Delete
 * and WriteSection take the mutex and pass Commit a change; it applies the change to a copy, has
 * Save put that copy on disk through a temporary file and a rename, and then makes the copy
 * current. Commit, Save and IsSection rely on the caller holding the mutex.
 */
#include "settings_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace plugin_host {
namespace {

std::string UtcTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// rename would replace an earlier copy made within the same second, so a taken name gets a
// counter.
std::filesystem::path MoveAside(const std::filesystem::path& file, std::error_code& error) {
  std::filesystem::path base = file;
  base += ".corrupt-" + UtcTimestamp();
  std::filesystem::path aside = base;
  // symlink_status does not follow links, so a dangling link also counts as a taken name.
  for (int n = 1; std::filesystem::symlink_status(aside, error).type() !=
                  std::filesystem::file_type::not_found;
       ++n) {
    // Without this exit, a folder that cannot be searched would keep the loop going; the error
    // left set tells the caller that nothing was moved.
    if (error) return aside;
    // Restarting from base gives -1, then -2, rather than -1-2.
    aside = base;
    aside += "-" + std::to_string(n);
  }
  // rename sets or clears error, so whatever the last probe left there does not count as a failed
  // move.
  std::filesystem::rename(file, aside, error);
  return aside;
}

// The plist node for a CF value, or null for a type that has no place in a settings file.
plist_t NodeFromCf(CFPropertyListRef value) {
  if (value == nullptr) return nullptr;
  const CFTypeID type = CFGetTypeID(value);
  if (type == CFBooleanGetTypeID()) {
    return plist_new_bool(CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? 1 : 0);
  }
  if (type == CFStringGetTypeID()) {
    return plist_new_string(ToStdString(static_cast<CFStringRef>(value)).c_str());
  }
  if (type == CFNumberGetTypeID()) {
    auto number = static_cast<CFNumberRef>(value);
    if (CFNumberIsFloatType(number)) {
      double real = 0;
      CFNumberGetValue(number, kCFNumberFloat64Type, &real);
      return plist_new_real(real);
    }
    SInt64 integer = 0;
    CFNumberGetValue(number, kCFNumberSInt64Type, &integer);
    // A negative integer is stored as its 64-bit pattern: -1 becomes 18446744073709551615, which
    // CfFromNode casts back to -1.
    return plist_new_uint(static_cast<uint64_t>(integer));
  }
  return nullptr;
}

// Booleans come back as CF's shared constants, the other values as new objects that the caller
// must release. A dictionary falls to the default and gives null, which is how Copy keeps the
// host's sections from the plug-in.
CFPropertyListRef CfFromNode(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t flag = 0;
      plist_get_bool_val(node, &flag);
      return flag ? kCFBooleanTrue : kCFBooleanFalse;
    }
    case PLIST_UINT: {
      // libplist keeps integers as 64-bit patterns; negative numbers come back as large values.
      uint64_t bits = 0;
      plist_get_uint_val(node, &bits);
      const SInt64 integer = static_cast<SInt64>(bits);
      return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &integer);
    }
    case PLIST_REAL: {
      double real = 0;
      plist_get_real_val(node, &real);
      return CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &real);
    }
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      // Text that is not valid UTF-8 gives null here, so the setting then reads as absent.
      CFStringRef string =
          CFStringCreateWithCString(kCFAllocatorDefault, text ? text : "", kCFStringEncodingUTF8);
      std::free(text);
      return string;
    }
    default:
      return nullptr;
  }
}

plist_t NodeFromJson(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      plist_t dict = plist_new_dict();
      for (const auto& [key, item] : value.items()) {
        // A null or an array has no node, so its entry is dropped: {"a": 1, "b": null} is stored
        // with "a" alone. The dictionary takes ownership of each node set in it.
        if (plist_t node = NodeFromJson(item)) plist_dict_set_item(dict, key.c_str(), node);
      }
      return dict;
    }
    case nlohmann::json::value_t::string:
      return plist_new_string(value.get<std::string>().c_str());
    case nlohmann::json::value_t::boolean:
      return plist_new_bool(value.get<bool>() ? 1 : 0);
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return plist_new_uint(static_cast<uint64_t>(value.get<std::int64_t>()));
    case nlohmann::json::value_t::number_float:
      return plist_new_real(value.get<double>());
    default:
      return nullptr;
  }
}

nlohmann::json JsonFromNode(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      nlohmann::json object = nlohmann::json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        // A null key marks the end of the dictionary. The key is a copy to be freed on each round,
        // while item still belongs to the dictionary.
        if (key == nullptr) break;
        nlohmann::json value = JsonFromNode(item);
        // Kinds without a JSON form come back as null from the default case and are left out.
        if (!value.is_null()) object[key] = std::move(value);
        std::free(key);
      }
      std::free(it);
      return object;
    }
    case PLIST_BOOLEAN: {
      uint8_t flag = 0;
      plist_get_bool_val(node, &flag);
      return flag != 0;
    }
    case PLIST_UINT: {
      uint64_t bits = 0;
      plist_get_uint_val(node, &bits);
      return static_cast<std::int64_t>(bits);
    }
    case PLIST_REAL: {
      double real = 0;
      plist_get_real_val(node, &real);
      return real;
    }
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      nlohmann::json string = text ? text : "";
      std::free(text);
      return string;
    }
    default:
      return nullptr;
  }
}

// Our temporary files are the settings file's name, ".tmp-" and mkstemp's six characters.
bool IsOurTemporary(const std::string& name, const std::string& settingsName) {
  const std::string prefix = settingsName + ".tmp-";
  // For "s.plist" the prefix has 12 characters, so only names of 18 can match. The length test
  // also keeps the iterator arithmetic below within the name.
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

// A writer holds a lock on its temporary file until it is renamed, so a temporary file that can
// be locked was left by a writer that died (the lock goes with its process).
void RemoveStaleTemporaries(const std::filesystem::path& folder, const std::string& settingsName) {
  DIR* dir = ::opendir(folder.c_str());
  // Cleaning up is best effort: a folder that cannot be read does not stop the save.
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsOurTemporary(entry->d_name, settingsName)) continue;
    const std::filesystem::path path = folder / entry->d_name;
    // O_NOFOLLOW refuses a link with a matching name, and O_NONBLOCK keeps a FIFO from holding up
    // the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info {};
    // LOCK_NB passes over a file that is locked elsewhere instead of waiting for it.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(path.c_str());
    ::close(fd);
  }
  ::closedir(dir);
}

// A new temporary file beside the settings file, locked and still linked (a cleaner may have
// removed it between mkstemp and flock).
int CreateTemporary(const std::filesystem::path& file, std::string& temp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    // mkstemp overwrites the X's, so each attempt needs a fresh template.
    temp = file.string() + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return -1;
    struct stat info {};
    // A link count of 0 means that the name is already gone, and a later rename from it would
    // fail; another file is made instead.
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) return fd;
    ::close(fd);
  }
  // Save turns errno into its message, so giving up after eight attempts must set one.
  errno = EAGAIN;
  return -1;
}

// What is at the settings path before the store starts.
struct Existing {
  enum Kind { kNone, kText, kUnreadable } kind = kNone;
  std::string text;    // kText
  std::string reason;  // kUnreadable
};

// Only a path that does not exist counts as no settings; anything else that cannot be read is
// kept, and a path that is not a file at all is an error, so that nothing is written over it.
Existing ReadExisting(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return {Existing::kUnreadable, {}, std::strerror(errno)};
  }
  if (S_ISDIR(info.st_mode))
    throw std::runtime_error("settings file " + file.string() + " is a directory, not a file");
  // Tested before the open, which on a FIFO would wait for a writer.
  if (!S_ISREG(info.st_mode))
    throw std::runtime_error("settings file " + file.string() + " is not a regular file");
  std::ifstream in;
  in.exceptions(std::ios::badbit);
  try {
    in.open(file, std::ios::binary);
    if (!in.is_open()) return {Existing::kUnreadable, {}, std::strerror(errno)};
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return {Existing::kText, std::move(text), {}};
  } catch (const std::ios_base::failure& failure) {
    // A read that fails partway must not pass for the whole text: the constructor would find it
    // unparsable and move a good file aside.
    return {Existing::kUnreadable, {}, failure.code().message()};
  }
}

// Continues after short writes: if 60 of 100 bytes go out, the next call starts at byte 60 with 40
// left. An interrupted call is repeated; on any other failure errno is left for the caller.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

// A relative XDG_STATE_HOME is ignored, while HOME need only be non-empty. With HOME=/home/u
// alone, the identifier a.b gives /home/u/.local/state/zentavo/plugin-host/a.b.plist.
std::filesystem::path DefaultSettingsPath(const std::string& bundleIdentifier) {
  std::filesystem::path state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    state = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    state = std::filesystem::path(home) / ".local" / "state";
  } else {
    state = std::filesystem::temp_directory_path();
  }
  return state / "zentavo" / "plugin-host" / (bundleIdentifier + ".plist");
}

SettingsStore::SettingsStore(std::filesystem::path file, Warning warn, Warning saveFailed)
    : file_(std::move(file)),
      warn_(std::move(warn)),
      saveFailed_(std::move(saveFailed)),
      root_(nullptr) {
  Existing existing = ReadExisting(file_);
  if (existing.kind == Existing::kUnreadable) {
    // Save checks refusal_ first, so a non-empty text here blocks writing for the life of the
    // store.
    refusal_ = "the unreadable file in its place (" + existing.reason + ") is kept";
    if (warn_) {
      warn_("settings file " + file_.string() + " cannot be read (" + existing.reason +
            "); it is left as it is and not written");
    }
  } else if (existing.kind == Existing::kText) {
    const std::string& text = existing.text;
    plist_t parsed = nullptr;
    // An empty file skips the parser, leaves parsed null and is moved aside like one that does not
    // parse.
    if (!text.empty()) plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &parsed);
    if (parsed != nullptr && plist_get_node_type(parsed) == PLIST_DICT) {
      root_ = parsed;
    } else {
      if (parsed != nullptr) plist_free(parsed);
      std::error_code error;
      const std::filesystem::path aside = MoveAside(file_, error);
      if (warn_) {
        warn_(error ? "settings file " + file_.string() +
                          " cannot be read and cannot be moved aside (" + error.message() +
                          "); it is left as it is and not written"
                    : "settings file " + file_.string() + " cannot be read; moved aside to " +
                          aside.string() + ", starting with no settings");
      }
      // The file is still at its path, and a later rename would destroy it.
      if (error) refusal_ = "the unreadable file in its place was kept";
    }
  }
  // From here on root_ is never null; the other methods use it unchecked.
  if (root_ == nullptr) root_ = plist_new_dict();
}

SettingsStore::~SettingsStore() { plist_free(static_cast<plist_t>(root_)); }

CFPropertyListRef SettingsStore::Copy(const std::string& key) const {
  std::lock_guard lock(mutex_);
  // The node belongs to root_, so it is converted before the mutex is released; a Commit on
  // another thread frees the old dictionary.
  plist_t node = plist_dict_get_item(static_cast<plist_t>(root_), key.c_str());
  return node != nullptr ? CfFromNode(node) : nullptr;
}

bool SettingsStore::Write(const std::string& key, CFPropertyListRef value) {
  plist_t node = NodeFromCf(value);
  if (node == nullptr) {
    if (warn_) warn_("setting \"" + key + "\" has a type a settings file cannot hold; not stored");
    return false;
  }
  std::lock_guard lock(mutex_);
  if (IsSection(key)) {
    // No dictionary has taken the node yet, so it must be freed here.
    plist_free(node);
    if (warn_) warn_("setting \"" + key + "\" holds the host's own records; not replaced");
    return false;
  }
  // The copy takes ownership of node, and Commit frees that copy when saving fails, so node must
  // not be freed here.
  return Commit(
      [&](void* next) { plist_dict_set_item(static_cast<plist_t>(next), key.c_str(), node); });
}

bool SettingsStore::Delete(const std::string& key) {
  std::lock_guard lock(mutex_);
  // A missing key counts as deleted and succeeds without touching the file, even when writing is
  // refused.
  if (plist_dict_get_item(static_cast<plist_t>(root_), key.c_str()) == nullptr) return true;
  if (IsSection(key)) return false;
  return Commit(
      [&](void* next) { plist_dict_remove_item(static_cast<plist_t>(next), key.c_str()); });
}

// Tells the host's records by node type: NodeFromCf makes no dictionaries, so one found here came
// from WriteSection or from the file. It must not lock, as its callers already hold the
// non-recursive mutex_.
bool SettingsStore::IsSection(const std::string& key) const {
  plist_t node = plist_dict_get_item(static_cast<plist_t>(root_), key.c_str());
  return node != nullptr && plist_get_node_type(node) == PLIST_DICT;
}

nlohmann::json SettingsStore::Section(const std::string& key) const {
  std::lock_guard lock(mutex_);
  plist_t node = plist_dict_get_item(static_cast<plist_t>(root_), key.c_str());
  // A missing key and a plain value both read as an empty object.
  if (node == nullptr || plist_get_node_type(node) != PLIST_DICT) return nlohmann::json::object();
  return JsonFromNode(node);
}

std::string SettingsStore::WriteSection(const std::string& key, const nlohmann::json& value) {
  // Anything but an object is stored as an empty dictionary, so that IsSection recognises the key
  // and Write and Delete leave it alone.
  plist_t node = NodeFromJson(value.is_object() ? value : nlohmann::json::object());
  std::lock_guard lock(mutex_);
  // Cleared and read under the same lock, so the text returned belongs to this attempt.
  lastFailure_.clear();
  if (Commit(
          [&](void* next) { plist_dict_set_item(static_cast<plist_t>(next), key.c_str(), node); }))
    return {};
  return lastFailure_;
}

// The change is made on a copy; the copy replaces the settings only once it is on disk.
bool SettingsStore::Commit(const std::function<void(void*)>& change) {
  plist_t next = plist_copy(static_cast<plist_t>(root_));
  change(next);
  if (!Save(next)) {
    plist_free(next);
    return false;
  }
  plist_free(static_cast<plist_t>(root_));
  root_ = next;
  return true;
}

// Temporary file in the same folder, flushed to disk, then renamed over the old file, whose
// mode it takes.
bool SettingsStore::Save(void* root) {
  // Runs while the caller holds mutex_, so saveFailed_ and warn_ must not call back into a store
  // method that locks.
  auto fail = [this](const std::string& what) {
    lastFailure_ = "cannot write settings file " + file_.string() + ": " + what;
    if (saveFailed_)
      saveFailed_(lastFailure_);
    else if (warn_)
      warn_(lastFailure_);
    return false;
  };
  if (!refusal_.empty()) return fail(refusal_);
  // A bare file name has no parent, and an empty path could be neither created nor opened below.
  const std::filesystem::path folder =
      file_.has_parent_path() ? file_.parent_path() : std::filesystem::path(".");
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(error.message());

  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(root), &xml, &length);
  if (xml == nullptr) return fail("cannot encode the property list");
  RemoveStaleTemporaries(folder, file_.filename().string());
  std::string temp;
  const int fd = CreateTemporary(file_, temp);
  if (fd < 0) {
    std::free(xml);
    return fail(std::strerror(errno));
  }
  struct stat existing {};
  // With no file in place, the new one keeps the owner-only mode that mkstemp gives it.
  const bool keepMode = ::stat(file_.c_str(), &existing) == 0;
  // The mask drops the file type bits: 0100644 becomes 0644. The steps stop at the first failure,
  // so errno names its cause, and fsync puts the data on disk before the rename exposes it.
  const bool written = (!keepMode || ::fchmod(fd, existing.st_mode & 07777) == 0) &&
                       WriteAll(fd, xml, length) && ::fsync(fd) == 0;
  // Kept because the free and close that follow may change errno.
  const int savedErrno = errno;
  std::free(xml);
  // close stands first so that it runs whether or not the write succeeded.
  if (::close(fd) != 0 || !written) {
    ::unlink(temp.c_str());
    return fail(std::strerror(written ? errno : savedErrno));
  }
  if (::rename(temp.c_str(), file_.c_str()) != 0) {
    // Kept because unlink may change errno.
    const int renameErrno = errno;
    ::unlink(temp.c_str());
    return fail(std::strerror(renameErrno));
  }
  // The rename itself is durable only once the folder is flushed.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  // The new file is already in place, so a folder that could not be flushed still counts as saved.
  return true;
}

}  // namespace plugin_host
