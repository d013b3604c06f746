// UUIDs: counted ones made on request, and immortal constants interned once per value.
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "cf_internal.h"

// Wraps 16-byte UUID values in objects that come about in two ways. CFUUIDCreateFromUUIDBytes,
// also used by the string parser, makes a new object with a count of 1, while the constant getter
// looks the value up in one locked table and returns the same object for equal bytes. Two objects
// with equal values may therefore have different addresses, and EqualUUIDs compares the bytes
// instead.
struct __CFUUID {
  cf::ObjectHeader header;
  CFUUIDBytes bytes;
};

namespace {

using Key = std::array<UInt8, 16>;

struct ConstantTable {
  std::mutex lock;
  std::map<Key, __CFUUID*> uuids;  // entries are immortal and never freed
};

// std::map needs an ordering, which std::array supplies byte by byte.
Key KeyOf(const CFUUIDBytes& bytes) {
  Key key;
  std::memcpy(key.data(), &bytes, key.size());
  return key;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The groups have 8, 4, 4, 4 and 12 digits, so the hyphens fall at 8, 8+1+4 = 13, 18 and 23.
bool IsHyphenPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

namespace cf {

void DestroyUUID(CFTypeRef cf) { DeleteObject<__CFUUID>(cf); }

bool EqualUUIDs(CFUUIDRef a, CFUUIDRef b) {
  return std::memcmp(&a->bytes, &b->bytes, sizeof a->bytes) == 0;
}

}  // namespace cf

extern "C" {

CFTypeID CFUUIDGetTypeID(void) { return cf::kUUIDTypeID; }

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 byte0, UInt8 byte1, UInt8 byte2,
                                         UInt8 byte3, UInt8 byte4, UInt8 byte5, UInt8 byte6,
                                         UInt8 byte7, UInt8 byte8, UInt8 byte9, UInt8 byte10,
                                         UInt8 byte11, UInt8 byte12, UInt8 byte13, UInt8 byte14,
                                         UInt8 byte15) {
  const CFUUIDBytes bytes = {byte0, byte1, byte2,  byte3,  byte4,  byte5,  byte6,  byte7,
                             byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15};
  auto& table = cf::Immortal<ConstantTable>();
  const std::lock_guard guard(table.lock);
  // For a new value operator[] inserts a null pointer, and the reference lets the code below fill
  // that slot without a second lookup. The lock covers both steps, so two threads cannot each
  // create the constant.
  __CFUUID*& entry = table.uuids[KeyOf(bytes)];
  if (entry == nullptr) {
    entry = cf::NewObject<__CFUUID>(__CFUUID{{cf::kUUIDTypeID, __kCFImmortalRefCount}, bytes});
  }
  return entry;
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  return cf::NewObject<__CFUUID>(__CFUUID{{cf::kUUIDTypeID, 1}, bytes});
}

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef alloc, CFStringRef uuidStr) {
  const std::string_view text = cf::StringView(uuidStr);
  // 32 digits and 4 hyphens. This exact length also keeps the loop inside text and bytes.
  if (text.size() != 36) return nullptr;
  UInt8 bytes[16];
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsHyphenPosition(i)) {
      if (text[i] != '-') return nullptr;
      continue;
    }
    const int high = HexValue(text[i]);
    // Each group has an even number of digits, so a pair starting on a digit never runs into a
    // hyphen position.
    const int low = HexValue(text[++i]);
    if (high < 0 || low < 0) return nullptr;
    // "A7" gives 10 << 4 | 7, which is 0xA7.
    bytes[count++] = static_cast<UInt8>(high << 4 | low);
  }
  CFUUIDBytes value;
  std::memcpy(&value, bytes, sizeof value);
  return CFUUIDCreateFromUUIDBytes(alloc, value);
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
  if (!cf::IsKind(uuid, cf::kUUIDTypeID, "CFUUIDCreateString")) return nullptr;
  UInt8 b[16];
  std::memcpy(b, &uuid->bytes, sizeof b);
  // 36 characters and the terminator.
  char text[37];
  // Digits come out in upper case, so text parsed from lower case does not come back unchanged.
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return cf::NewString(text);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  if (!cf::IsKind(uuid, cf::kUUIDTypeID, "CFUUIDGetUUIDBytes")) return CFUUIDBytes{};
  return uuid->bytes;
}

}  // extern "C"
