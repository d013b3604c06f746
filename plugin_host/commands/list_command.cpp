// list: every object and property of the plug-in, as a tree.
#include <algorithm>
#include <iomanip>
#include <ostream>
#include <sstream>

#include "command_common.h"
#include "commands.h"

namespace plugin_host {
namespace {

// Global must stay first: ListProperties compares the later scopes with the answer it got there.
constexpr AudioObjectPropertyScope kScopes[] = {kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyScopeInput,
                                                kAudioObjectPropertyScopeOutput};

// info points into the property catalog and is not a copy, so an entry must not outlive the
// catalog.
struct ListedProperty {
  const PropertyInfo* info;
  AudioObjectPropertyAddress address;
  bool settable;
  PropertyValue value;
};

std::vector<ListedProperty> ListProperties(const Driver& driver, AudioObjectID object,
                                           ObjectKind kind) {
  std::vector<ListedProperty> listed;
  for (const auto& info : PropertyCatalog()) {
    // kinds is a bit mask of the object kinds an entry applies to; the others are skipped without
    // asking the driver.
    if (!(info.kinds & static_cast<unsigned>(kind))) continue;
    // Scoped entries are shown where the global scope does not have them or answers otherwise.
    std::optional<PropertyValue> global;
    for (AudioObjectPropertyScope scope : kScopes) {
      const auto address = Address(info.selector, scope);
      if (!driver.Has(object, address)) continue;
      PropertyValue value = ReadProperty(driver, object, address, &info);
      if (scope == kAudioObjectPropertyScopeGlobal) {
        // Kept as a copy because value is moved into the list below. If global and input both
        // answer 2 and output answers 3, the list gets global and output. Without a global answer,
        // every scope the driver has is listed.
        global = value;
      } else if (global && global->json == value.json && global->status == value.status) {
        continue;
      }
      // Starts as false, so a property counts as read-only unless the driver's answer sets it.
      bool settable = false;
      driver.IsSettable(object, address, settable);
      listed.push_back({&info, address, settable, std::move(value)});
    }
  }
  return listed;
}

// Walks depth first and builds one node for each object, its children nested under "objects".
nlohmann::json ListJson(const Driver& driver, AudioObjectID object,
                        std::vector<AudioObjectID>& seen) {
  // Marked before the children are visited, so ownership that loops back to this object ends
  // instead of recursing forever.
  seen.push_back(object);
  const ObjectSummary summary = Summarise(driver, object);
  nlohmann::json node = {{"id", object},
                         {"class", FourCharCodeText(summary.classID)},
                         {"kind", KindName(summary.kind)},
                         {"object", ObjectUserName(driver, object)},
                         {"name", summary.name}};
  auto& properties = node["properties"] = nlohmann::json::array();
  for (const auto& p : ListProperties(driver, object, summary.kind)) {
    nlohmann::json entry = {{"selector", FourCharCodeText(p.address.mSelector)},
                            {"name", p.info->name},
                            {"scope", ScopeText(p.address.mScope)},
                            {"settable", p.settable},
                            {"value", p.value.json}};
    // The key is there only for a failed read, so its absence means the value was read.
    if (p.value.status != 0) entry["status"] = StatusText(p.value.status);
    properties.push_back(entry);
  }
  auto& children = node["objects"] = nlohmann::json::array();
  for (AudioObjectID child : summary.owned) {
    // seen is shared by the whole walk, so an object with two owners appears once, under the first
    // one reached. If 1 owns 2 and 3, and 2 also owns 3, then 3 is shown under 2 only.
    if (std::find(seen.begin(), seen.end(), child) == seen.end())
      children.push_back(ListJson(driver, child, seen));
  }
  return node;
}

// The text twin of ListJson: same order and same use of seen, but written straight to out as it
// goes.
void ListText(const Driver& driver, AudioObjectID object, int depth,
              std::vector<AudioObjectID>& seen, std::ostream& out) {
  seen.push_back(object);
  const ObjectSummary summary = Summarise(driver, object);
  // Four spaces a level, and properties two further in: at depth 2 an object starts after 8 spaces
  // and its properties after 10.
  const std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
  out << indent << object << " " << QuotedCode(summary.classID) << " " << KindName(summary.kind)
      << " \"" << summary.name << "\"\n";
  for (const auto& p : ListProperties(driver, object, summary.kind)) {
    std::string head = QuotedCode(p.address.mSelector) + " " + p.info->name;
    if (p.address.mScope != kAudioObjectPropertyScopeGlobal)
      head += " [" + ScopeText(p.address.mScope) + "]";
    // The width pads short heads so that the next column lines up; a longer head is not cut but
    // pushes its own line to the right.
    out << indent << "  " << std::left << std::setw(62) << head
        << (p.settable ? " settable  " : " read-only ") << p.value.text << "\n";
  }
  for (AudioObjectID child : summary.owned) {
    if (std::find(seen.begin(), seen.end(), child) == seen.end())
      ListText(driver, child, depth + 1, seen, out);
  }
}

}  // namespace

void WriteObjectTree(const Driver& driver, bool json, std::ostream& out) {
  std::vector<AudioObjectID> seen;
  if (json) {
    out << Output::Stamped(ListJson(driver, kPlugInObject, seen)).dump(2) << "\n";
  } else {
    ListText(driver, kPlugInObject, 0, seen, out);
  }
}

int RunList(Session& session, const ListCommand&, Output& output) {
  // The tree is gathered first and sent with one Out call, so that another thread's message cannot
  // land in the middle of it.
  std::ostringstream tree;
  WriteObjectTree(session.driver(), output.json(), tree);
  output.Out(tree.str());
  return 0;
}

}  // namespace plugin_host
