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
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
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
  for (int n = 1; std::filesystem::symlink_status(aside, error).type() !=
                  std::filesystem::file_type::not_found;
       ++n) {
    if (error) return aside;
    aside = base;
    aside += "-" + std::to_string(n);
  }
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
    return plist_new_uint(static_cast<uint64_t>(integer));
  }
  return nullptr;
}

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
        if (key == nullptr) break;
        nlohmann::json value = JsonFromNode(item);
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
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

// A temporary file of some settings file of ours, by its name alone.
bool HasTemporaryName(const std::string& name) {
  const auto at = name.rfind(".tmp-");
  return at != std::string::npos && at > 0 && IsOurTemporary(name, name.substr(0, at));
}

// Files nest dictionaries and arrays no deeper than this (the host's own records are five
// deep): libplist copies and frees trees recursively, and parses binary files so.
constexpr int kMaxNesting = 32;
// A binary file may refer to one object from many places; libplist copies it for each.
constexpr std::uint64_t kMaxBinaryNodes = std::uint64_t{1} << 20;

// What XML reads as elements: comments, CDATA sections, declarations and processing
// instructions hold none.
bool XmlNestingWithin(std::string_view text, int limit) {
  int depth = 0;
  std::size_t at = text.find('<');
  auto skipPast = [&text, &at](std::string_view end, std::size_t from) {
    const std::size_t found = text.find(end, from);
    at = found == std::string_view::npos ? text.size() : found + end.size();
  };
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("<!--")) {
      skipPast("-->", at + 4);
    } else if (rest.starts_with("<![CDATA[")) {
      skipPast("]]>", at + 9);
    } else if (rest.starts_with("<?")) {
      skipPast("?>", at + 2);
    } else if (rest.starts_with("<!")) {
      // A declaration; its internal subset, in brackets, may hold '>'.
      const std::size_t close = text.find('>', at), open = text.find('[', at);
      skipPast(">", open < close ? text.find(']', open) : at);
    } else {
      const bool closing = rest.size() > 1 && rest[1] == '/';
      const std::size_t nameAt = at + (closing ? 2 : 1), end = text.find('>', nameAt);
      if (end == std::string_view::npos) break;
      std::size_t nameEnd = nameAt;
      while (nameEnd < end && std::isalnum(static_cast<unsigned char>(text[nameEnd])) != 0)
        ++nameEnd;
      const std::string_view name = text.substr(nameAt, nameEnd - nameAt);
      at = end + 1;
      if ((name != "dict" && name != "array") || text[end - 1] == '/') continue;
      if (closing) {
        depth = std::max(depth - 1, 0);
      } else if (++depth > limit) {
        return false;
      }
    }
    at = text.find('<', at);
  }
  return true;
}

std::uint64_t BigEndian(const unsigned char* bytes, unsigned size) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i) value = value << 8 | bytes[i];
  return value;
}

// A binary property list whose objects nest no deeper than limit, refer to themselves nowhere
// and expand to a bounded tree. Anything this walk cannot follow counts as damaged.
bool BinaryNestingWithin(std::string_view text, int limit) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  if (size < 8 + 32) return false;
  const unsigned char* trailer = data + size - 32;
  const unsigned offsetSize = trailer[6], refSize = trailer[7];
  const std::uint64_t count = BigEndian(trailer + 8, 8), top = BigEndian(trailer + 16, 8),
                      table = BigEndian(trailer + 24, 8);
  if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8 || top >= count ||
      table < 8 || table > size - 32 || count > (size - 32 - table) / offsetSize)
    return false;
  // Where an object's references are, and how many; none for a value that holds no others.
  struct Refs {
    std::uint64_t at = 0, count = 0;
    bool valid = true;
  };
  auto refsOf = [&](std::uint64_t object) {
    Refs refs;
    const std::uint64_t offset = BigEndian(data + table + object * offsetSize, offsetSize);
    if (offset < 8 || offset >= table) return Refs{0, 0, false};
    const unsigned marker = data[offset] >> 4;
    if (marker != 0xA && marker != 0xC && marker != 0xD) return refs;
    refs.at = offset + 1;
    refs.count = data[offset] & 0xF;
    if (refs.count == 0xF) {
      if (refs.at >= table || data[refs.at] >> 4 != 0x1 || (data[refs.at] & 0xF) > 3)
        return Refs{0, 0, false};
      const unsigned width = 1u << (data[refs.at] & 0xF);
      if (refs.at + 1 + width > table) return Refs{0, 0, false};
      refs.count = BigEndian(data + refs.at + 1, width);
      refs.at += 1 + width;
    }
    if (marker == 0xD) refs.count *= 2;  // the keys, then the values
    if (refs.count > (table - refs.at) / refSize) return Refs{0, 0, false};
    return refs;
  };
  enum : unsigned char { kNew, kOpen, kDone };
  std::vector<unsigned char> state(count, kNew);
  std::vector<std::uint64_t> nodes(count, 1);
  struct Frame {
    std::uint64_t object;
    Refs refs;
    std::uint64_t next = 0, nodes = 1;
  };
  std::vector<Frame> stack;
  stack.push_back({top, refsOf(top)});
  state[top] = kOpen;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (!frame.refs.valid) return false;
    if (frame.next == frame.refs.count) {
      state[frame.object] = kDone;
      nodes[frame.object] = frame.nodes;
      stack.pop_back();
      if (!stack.empty()) stack.back().nodes += nodes[frame.object];
      continue;
    }
    const std::uint64_t child = BigEndian(data + frame.refs.at + frame.next++ * refSize, refSize);
    if (child >= count || state[child] == kOpen) return false;
    if (state[child] == kDone) {
      frame.nodes += nodes[child];
    } else {
      if (stack.size() > static_cast<std::size_t>(limit)) return false;
      state[child] = kOpen;
      stack.push_back({child, refsOf(child)});
    }
    if (stack.back().nodes > kMaxBinaryNodes) return false;
  }
  return nodes[top] <= kMaxBinaryNodes;
}

// What a property list begins with; a file that begins otherwise is none of ours.
bool LooksLikePropertyList(std::string_view text) {
  if (text.starts_with("bplist")) return true;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0)
    text.remove_prefix(1);
  if (!text.starts_with("<")) return false;
  const std::string_view head = text.substr(0, 1024);
  return head.find("<plist") != std::string_view::npos ||
         head.find("<!DOCTYPE plist") != std::string_view::npos;
}

// A writer holds a lock on its temporary file until it is renamed, so a temporary file that can
// be locked was left by a writer that died (the lock goes with its process).
void RemoveStaleTemporaries(const std::filesystem::path& folder, const std::string& settingsName) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsOurTemporary(entry->d_name, settingsName)) continue;
    const std::filesystem::path path = folder / entry->d_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info {};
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
    temp = file.string() + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return -1;
    struct stat info {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) return fd;
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

// Every writer of a settings file holds the lock of its folder from reading the file to
// renaming the new one over it (the file itself is replaced, and its lock would go with it). A
// writer that holds it too long (stopped, say) makes the write fail rather than wait for ever.
class SettingsStore::FolderLock {
 public:
  // Takes the lock; status() says why it is not held.
  explicit FolderLock(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) {
      status_ = Fail("cannot open its folder " + folder.string() + ": " + std::strerror(errno));
      return;
    }
    constexpr auto kPatience = std::chrono::seconds(10);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (auto pause = std::chrono::milliseconds(1); ::flock(fd_, LOCK_EX | LOCK_NB) != 0;
         pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        status_ = Fail("cannot lock its folder " + folder.string() + ": " + std::strerror(errno));
      } else if (std::chrono::steady_clock::now() >= deadline) {
        status_ = Fail("another writer has held the lock of its folder for 10 s");
      } else {
        std::this_thread::sleep_for(pause);
        continue;
      }
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  const Status& status() const { return status_; }

 private:
  int fd_;
  Status status_;
};

namespace {

// What is at the settings path.
struct Existing {
  enum Kind { kNone, kDictionary, kDamaged, kForeign, kUnreadable, kNotAFile } kind = kNone;
  plist_t root = nullptr;  // kDictionary; the caller owns it
  std::string reason;      // kUnreadable, kNotAFile
  struct stat info {};     // kDictionary, kDamaged, kForeign
};

// Only a path that does not exist counts as no settings, and an empty file as a dictionary
// with nothing in it; anything else that cannot be read is kept, and so is a path that is not a
// file at all, or a file that is not a property list, so that nothing is written over it.
Existing ReadExisting(const std::filesystem::path& file) {
  // Non-blocking, so that a FIFO put there is refused rather than waited on.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return {Existing::kUnreadable, nullptr, std::strerror(errno)};
  }
  Existing existing;
  std::string text;
  if (::fstat(fd, &existing.info) != 0) {
    existing = {Existing::kUnreadable, nullptr, std::strerror(errno)};
  } else if (S_ISDIR(existing.info.st_mode)) {
    existing = {Existing::kNotAFile, nullptr, "is a directory, not a file"};
  } else if (!S_ISREG(existing.info.st_mode)) {
    existing = {Existing::kNotAFile, nullptr, "is not a regular file"};
  } else {
    char chunk[16384];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) existing = {Existing::kUnreadable, nullptr, std::strerror(errno)};
      if (got <= 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (existing.kind == Existing::kUnreadable || existing.kind == Existing::kNotAFile)
    return existing;
  if (text.empty()) {
    existing.kind = Existing::kDictionary;
    existing.root = plist_new_dict();
    return existing;
  }
  if (!LooksLikePropertyList(text) && !HasTemporaryName(file.filename().string())) {
    existing.kind = Existing::kForeign;
    return existing;
  }
  existing.kind = Existing::kDamaged;
  const bool bounded = text.starts_with("bplist") ? BinaryNestingWithin(text, kMaxNesting)
                                                  : XmlNestingWithin(text, kMaxNesting);
  if (!bounded || text.size() > UINT32_MAX) return existing;
  plist_t parsed = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &parsed);
  if (parsed != nullptr && plist_get_node_type(parsed) == PLIST_DICT) {
    existing.kind = Existing::kDictionary;
    existing.root = parsed;
  } else if (parsed != nullptr) {
    plist_free(parsed);
  }
  return existing;
}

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
  switch (existing.kind) {
    case Existing::kNone:
      break;
    case Existing::kDictionary:
      root_ = existing.root;
      break;
    case Existing::kNotAFile:
      throw std::runtime_error("settings file " + file_.string() + " " + existing.reason);
    case Existing::kForeign:
      throw std::runtime_error("settings file " + file_.string() +
                               " is not a property list; it is left as it is and nothing is "
                               "written: give another file or move this one away");
    case Existing::kUnreadable:
      if (warn_) {
        warn_("settings file " + file_.string() + " cannot be read (" + existing.reason +
              "); it is left as it is and not written");
      }
      break;
    case Existing::kDamaged: {
      // Moved aside under the lock, where no other writer can have put a good file meanwhile.
      void* fresh = nullptr;
      std::unique_ptr<FolderLock> lock;
      if (const Status reloaded = Reload(fresh, lock)) {
        root_ = fresh;
      } else if (warn_) {
        warn_("settings file " + file_.string() + " cannot be read and cannot be moved aside (" +
              reloaded.error() + "); it is left as it is and not written");
      }
      break;
    }
  }
  if (root_ == nullptr) root_ = plist_new_dict();
}

SettingsStore::~SettingsStore() { plist_free(static_cast<plist_t>(root_)); }

CFPropertyListRef SettingsStore::Copy(const std::string& key) const {
  std::lock_guard lock(mutex_);
  plist_t node = plist_dict_get_item(static_cast<plist_t>(root_), key.c_str());
  return node != nullptr ? CfFromNode(node) : nullptr;
}

namespace {

bool IsSection(plist_t root, const std::string& key) {
  plist_t node = plist_dict_get_item(root, key.c_str());
  return node != nullptr && plist_get_node_type(node) == PLIST_DICT;
}

}  // namespace

bool SettingsStore::Write(const std::string& key, CFPropertyListRef value) {
  plist_t node = NodeFromCf(value);
  if (node == nullptr) {
    if (warn_) warn_("setting \"" + key + "\" has a type a settings file cannot hold; not stored");
    return false;
  }
  std::lock_guard lock(mutex_);
  const bool saved = Commit([&](void* next) {
    if (IsSection(static_cast<plist_t>(next), key)) {
      if (warn_) warn_("setting \"" + key + "\" holds the host's own records; not replaced");
      return Change::kRefused;
    }
    plist_dict_set_item(static_cast<plist_t>(next), key.c_str(), node);
    node = nullptr;
    return Change::kChanged;
  });
  if (node != nullptr) plist_free(node);
  return saved;
}

bool SettingsStore::Delete(const std::string& key) {
  std::lock_guard lock(mutex_);
  return Commit([&](void* next) {
    auto root = static_cast<plist_t>(next);
    if (plist_dict_get_item(root, key.c_str()) == nullptr) return Change::kUnchanged;
    if (IsSection(root, key)) return Change::kRefused;
    plist_dict_remove_item(root, key.c_str());
    return Change::kChanged;
  });
}

nlohmann::json SettingsStore::Section(const std::string& key) const {
  std::lock_guard lock(mutex_);
  plist_t node = plist_dict_get_item(static_cast<plist_t>(root_), key.c_str());
  if (node == nullptr || plist_get_node_type(node) != PLIST_DICT) return nlohmann::json::object();
  return JsonFromNode(node);
}

std::string SettingsStore::UpdateSection(const std::string& key,
                                         const std::vector<std::string>& path,
                                         const SectionChange& change) {
  std::lock_guard lock(mutex_);
  lastFailure_.clear();
  const bool saved = Commit([&](void* next) {
    // The dictionaries down to the object, made where they are missing (or hold something else).
    plist_t parent = static_cast<plist_t>(next);
    const std::string* name = &key;
    nlohmann::json current = nlohmann::json::object();
    for (std::size_t level = 0;; ++level) {
      plist_t node = plist_dict_get_item(parent, name->c_str());
      const bool dict = node != nullptr && plist_get_node_type(node) == PLIST_DICT;
      if (level == path.size()) {
        if (dict) current = JsonFromNode(node);
        break;
      }
      if (!dict) {
        node = plist_new_dict();
        plist_dict_set_item(parent, name->c_str(), node);
      }
      parent = node;
      name = &path[level];
    }
    const std::optional<nlohmann::json> wanted = change(current);
    if (!wanted || *wanted == current) return Change::kUnchanged;
    plist_dict_set_item(parent, name->c_str(),
                        NodeFromJson(wanted->is_object() ? *wanted : nlohmann::json::object()));
    return Change::kChanged;
  });
  return saved ? std::string() : lastFailure_;
}

std::string SettingsStore::WriteSection(const std::string& key, const nlohmann::json& value) {
  return UpdateSection(key, {}, [&value](const nlohmann::json&) { return value; });
}

bool SettingsStore::WriteFailed(const std::string& why) {
  lastFailure_ = "cannot write settings file " + file_.string() + ": " + why;
  if (saveFailed_)
    saveFailed_(lastFailure_);
  else if (warn_)
    warn_(lastFailure_);
  return false;
}

// The file as it is now, under the folder's lock (held in lock until the caller is done with
// it); one that cannot be parsed is moved aside, and the settings start again with nothing.
// Fails, saying why, when what is there must be kept.
Status SettingsStore::Reload(void*& root, std::unique_ptr<FolderLock>& lock) {
  // What must be kept is known without the lock, and the folder need not be made for it.
  auto kept = [](const Existing& existing) -> Status {
    switch (existing.kind) {
      case Existing::kUnreadable:
        return Fail("the unreadable file in its place (" + existing.reason + ") is kept");
      case Existing::kNotAFile:
        return Fail("the path " + existing.reason);
      case Existing::kForeign:
        return Fail("the file in its place is not a property list and is kept");
      default:
        return {};
    }
  };
  const Existing first = ReadExisting(file_);
  if (first.root != nullptr) plist_free(first.root);
  if (Status keep = kept(first); !keep) return keep;
  const std::filesystem::path folder =
      file_.has_parent_path() ? file_.parent_path() : std::filesystem::path(".");
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return Fail(error.message());
  lock = std::make_unique<FolderLock>(folder);
  if (!lock->status()) return lock->status();
  Existing existing = ReadExisting(file_);
  if (Status keep = kept(existing); !keep) return keep;
  if (existing.kind != Existing::kDamaged) {
    root = existing.root != nullptr ? existing.root : plist_new_dict();
    return {};
  }
  const std::filesystem::path aside = MoveAside(file_, error);
  if (error) return Fail(error.message());
  aside_ = Ownership{static_cast<mode_t>(existing.info.st_mode & 07777), existing.info.st_uid,
                     existing.info.st_gid};
  if (warn_) {
    warn_("settings file " + file_.string() + " cannot be read; moved aside to " + aside.string() +
          ", starting with no settings");
  }
  root = plist_new_dict();
  return {};
}

// The change is made on the file read afresh, under the folder's lock; the result replaces the
// settings held here once it is on disk.
bool SettingsStore::Commit(const std::function<Change(void*)>& change) {
  void* next = nullptr;
  std::unique_ptr<FolderLock> lock;
  if (const Status reloaded = Reload(next, lock); !reloaded) return WriteFailed(reloaded.error());
  const Change changed = change(next);
  if (changed == Change::kRefused || (changed == Change::kChanged && !Save(next))) {
    plist_free(static_cast<plist_t>(next));
    return false;
  }
  plist_free(static_cast<plist_t>(root_));
  root_ = next;
  if (changed == Change::kChanged && saveFailed_) saveFailed_({});
  return true;
}

// Temporary file in the same folder, flushed to disk, then renamed over the old file, whose
// mode and owner it takes (or those of the file moved aside before it).
bool SettingsStore::Save(void* root) {
  const std::filesystem::path folder =
      file_.has_parent_path() ? file_.parent_path() : std::filesystem::path(".");
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(root), &xml, &length);
  if (xml == nullptr) return WriteFailed("cannot encode the property list");
  RemoveStaleTemporaries(folder, file_.filename().string());
  std::string temp;
  const int fd = CreateTemporary(file_, temp);
  if (fd < 0) {
    std::free(xml);
    return WriteFailed(std::strerror(errno));
  }
  std::optional<Ownership> keep = aside_;
  if (struct stat existing{}; ::stat(file_.c_str(), &existing) == 0)
    keep =
        Ownership{static_cast<mode_t>(existing.st_mode & 07777), existing.st_uid, existing.st_gid};
  struct stat made {};
  // Root may give the file back to its owner; anyone else's replacement is their own.
  const bool owned = !keep || ::fstat(fd, &made) != 0 ||
                     (made.st_uid == keep->uid && made.st_gid == keep->gid) ||
                     ::fchown(fd, keep->uid, keep->gid) == 0 || ::geteuid() != 0;
  const bool written = owned && (!keep || ::fchmod(fd, keep->mode) == 0) &&
                       WriteAll(fd, xml, length) && ::fsync(fd) == 0;
  const int savedErrno = errno;
  std::free(xml);
  if (::close(fd) != 0 || !written) {
    ::unlink(temp.c_str());
    return WriteFailed(std::strerror(written ? errno : savedErrno));
  }
  if (::rename(temp.c_str(), file_.c_str()) != 0) {
    const int renameErrno = errno;
    ::unlink(temp.c_str());
    return WriteFailed(std::strerror(renameErrno));
  }
  aside_.reset();
  // The rename itself is durable only once the folder is flushed.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace plugin_host
