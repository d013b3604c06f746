// Every property of the device, the streams and the controls, read and set back to what it reads:
// each reference handed out is the caller's to release exactly once, and a set that changes nothing
// sends nothing. The sanitizer build's leak check catches anything the driver keeps besides.
#include <filesystem>
#include <set>
#include <string>

#include "driver_state.h"
#include "properties/property_table.h"
#include "property_calls.h"

namespace props {
namespace {

constexpr AudioObjectID kObjects[] = {3, 4, 5, 6, 7, 8, 9, 10, 11};
// What a read of these hands out; every other property is plain data.
const std::set<AudioObjectPropertySelector> kCreatedReferences = {'lnam', 'icon', 'scin'};
const std::set<AudioObjectPropertySelector> kConstantReferences = {'lmak', 'uid ', 'muid'};

class OwnershipSweepTest : public PropertyTest {
 protected:
  void SetUp() override {
    PropertyTest::SetUp();
    const std::string path = ZENTAVO_BUNDLE_DIR;
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8*>(path.data()), static_cast<CFIndex>(path.size()),
        true);
    bundle_ = CFBundleCreate(nullptr, url);
    CFRelease(url);
    ASSERT_NE(bundle_, nullptr);
  }
  void TearDown() override {
    if (bundle_ != nullptr) CFRelease(bundle_);
  }

  // A read as a client makes it: the reported size (at least 8 bytes, for the empty lists),
  // the qualifier an item name needs, and an input for the conversions.
  DataReply Read(AudioObjectID object, AudioObjectPropertySelector selector) {
    static const UInt32 kItemZero = 0;
    const SizeReply size = DataSize(object, selector, kAudioObjectPropertyScopeOutput);
    EXPECT_EQ(size.status, kAudioHardwareNoError);
    GetOptions options{.scope = kAudioObjectPropertyScopeOutput};
    if (selector == 'scin') {
      options.qualifierSize = sizeof kItemZero;
      options.qualifier = &kItemZero;
    }
    return GetData(object, selector, std::max<UInt32>(size.size, 8), options);
  }

  CFBundleRef bundle_ = nullptr;
};

TEST_F(OwnershipSweepTest, EveryReadHandsOutOnlyWhatTheCallerReleases) {
  int created = 0;
  for (AudioObjectID object : kObjects) {
    const PropertyTable* table = PropertyTableForObject(object);
    ASSERT_NE(table, nullptr);
    for (UInt32 i = 0; i < table->count; ++i) {
      const AudioObjectPropertySelector selector = table->rows[i].selector;
      SCOPED_TRACE(FourCC(selector) + " on " + std::to_string(object));
      const DataReply reply = Read(object, selector);
      ASSERT_EQ(reply.status, kAudioHardwareNoError);
      if (kCreatedReferences.count(selector) != 0) {
        const auto reference = reply.As<CFTypeRef>();
        EXPECT_EQ(CFGetRetainCount(reference), 1);
        CFRelease(reference);
        ++created;
      } else if (kConstantReferences.count(selector) != 0) {
        const auto reference = reply.As<CFTypeRef>();
        const CFIndex before = CFGetRetainCount(reference);
        CFRelease(reference);
        EXPECT_EQ(CFGetRetainCount(reference), before);
      }
    }
  }
  // The device name, the icon and both item names.
  EXPECT_EQ(created, 4);
  EXPECT_TRUE(host.notifications().empty());
}

TEST_F(OwnershipSweepTest, SettingEveryPropertyToWhatItReadsChangesNothing) {
  int sets = 0;
  for (AudioObjectID object : kObjects) {
    const PropertyTable* table = PropertyTableForObject(object);
    ASSERT_NE(table, nullptr);
    for (UInt32 i = 0; i < table->count; ++i) {
      const PropertyRow& row = table->rows[i];
      if (row.set == nullptr) continue;
      SCOPED_TRACE(FourCC(row.selector) + " on " + std::to_string(object));
      const DataReply before = Read(object, row.selector);
      ASSERT_EQ(before.status, kAudioHardwareNoError);
      EXPECT_EQ(SetData(object, row.selector, before.size, before.bytes.data()),
                kAudioHardwareNoError);
      const DataReply after = Read(object, row.selector);
      EXPECT_EQ(after.size, before.size);
      EXPECT_EQ(std::memcmp(after.bytes.data(), before.bytes.data(), after.size), 0);
      ++sets;
    }
  }
  // nsrt; sact, sfmt, pft on two streams; lcsv, lcdv, bcvl, scci on two controls each.
  EXPECT_EQ(sets, 1 + 6 + 4 + 2 + 2);
  EXPECT_TRUE(host.notifications().empty());
  EXPECT_FALSE(host.WaitForConfigurationRequests(1, kAbsenceDeadline));
}

}  // namespace
}  // namespace props
