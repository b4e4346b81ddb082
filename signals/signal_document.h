// The signal document of KORVANE: the record decoded into named signals.
#pragma once

#include "acquisition/record.h"
#include "signals/signal_table.h"

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Signal names are formatted into a cleared 128-byte buffer, so a name is
// cut at 127 bytes.
constexpr size_t kNameBufferSize = 128;
using NameBuffer = char[kNameBufferSize];
void FormatLineName(NameBuffer& name, const char* format, const char* prefix, const char* side);
void FormatHarmonicName(NameBuffer& name, const char* pattern, int order);

// "更新时间": year-month-day hour:minute:second, plain decimal numbers.
std::string UpdateTimeText(const RecordTime& t);

// What a first build keeps of the document so that later builds can assign
// its members directly: where every member's name comes from, with the
// record field it shows, and the order in which the document's object map
// holds the members (byte-wise by name, as JsonCpp orders them). The
// electrical names depend on the incoming line and are formatted once; the
// rest are the tables' own or composed when needed. Every device showing the
// meter's line shares one layout.
//
// A rebuild walks the document's members once in that order and assigns each
// of ours in place; members that other code added are stepped over. It holds
// no pointer into the document between builds, so a document that was
// replaced, emptied or trimmed through the address code 803 hands out is
// never written through stale references: the walk finds a member missing
// and the caller builds from scratch.
class DocumentBinding {
 public:
  // The meter's line (prefix "", side "A"), formatted once per process.
  DocumentBinding();
  // Another line's names, formatted for this binding alone.
  DocumentBinding(const char* prefix, const char* side);
  ~DocumentBinding();

  // Assigns every signal and every "AlertArray" member of `doc` from `record`.
  // Returns false when `doc` is not what a build leaves behind (not an
  // object, a member missing, "AlertArray" not an object); some members may
  // have been assigned by then, and the caller builds from scratch.
  bool Refresh(Json::Value& doc, const KORVANE_Data_t& record) const;

  // The build from scratch of everything after the electrical block (the
  // cabinet, alarm, module, harmonic and power signals and the update time),
  // in table order, by name lookup; `doc` is an object whose "AlertArray",
  // if present, is an object.
  void BuildAfterElectricalBlock(Json::Value& doc, const KORVANE_Data_t& record) const;

  // Assigns the members through pointers that a Bind found, in the same
  // orders: `members` per signal, `alerts` per "AlertArray" member.
  void Assign(Json::Value* const* members, Json::Value* const* alerts,
              const KORVANE_Data_t& record) const;
  // Finds every member of a document that a build left behind; false when
  // one is missing or "AlertArray" is not an object.
  bool Find(Json::Value& doc, std::vector<Json::Value*>& members,
            std::vector<Json::Value*>& alerts) const;

  size_t SignalCount() const { return kDocumentSignals; }
  // Name of the i-th signal in section order.
  std::string SignalName(size_t i) const;

 private:
  struct Slot;
  struct Layout;

  void Update(Json::Value& member, const Slot& slot, const KORVANE_Data_t& record) const;
  template <class OnMember>
  bool Merge(Json::Value& object, const std::vector<uint16_t>& order, OnMember&& onMember) const;
  bool Walk(Json::Value& object, const std::vector<uint16_t>& order, bool alerts,
            const KORVANE_Data_t& record) const;

  std::shared_ptr<const Layout> layout_;
};

// The build from scratch: `doc` becomes an object (whatever else it was), a
// non-object "AlertArray" an empty object, and every signal is assigned by
// name, the electrical block through the block decoders.
void BuildFromScratch(Json::Value& doc, const DocumentBinding& binding,
                      const KORVANE_Data_t& record);

// Brings `doc` to what `record` shows: in place when it is what a build left
// behind, from scratch otherwise.
void BuildDocument(Json::Value& doc, const DocumentBinding& binding, const KORVANE_Data_t& record);

// One device's builds of its document. While nobody outside the device can
// reach the document, it also keeps where each member lives, so that a
// rebuild assigns every member through a pointer without looking for it.
// The device's own code only assigns members and adds new ones, which leaves
// every member where it is (the document's object map never moves a node).
// Once the document's address has been handed out (code 803) its holder may
// remove or replace anything at any time, so no pointer into it is kept
// again: every later rebuild finds the members by name (BuildDocument).
class DocumentBuilder {
 public:
  DocumentBuilder();
  ~DocumentBuilder();
  DocumentBuilder(const DocumentBuilder&) = delete;
  DocumentBuilder& operator=(const DocumentBuilder&) = delete;

  // Brings `doc`, always the same document, to what `record` shows.
  void Build(Json::Value& doc, const KORVANE_Data_t& record);
  // The document's address is about to leave the device.
  void AddressHandedOut();
  // Whether the next rebuild assigns through kept pointers.
  bool Bound() const { return bound_ != nullptr; }

 private:
  void Bind(Json::Value& doc);

  DocumentBinding names_;
  Json::Value* bound_ = nullptr;       // the document the pointers are into
  std::vector<Json::Value*> members_;  // per signal, in section order
  std::vector<Json::Value*> alerts_;   // per "AlertArray" member, in its map order
  bool handedOut_ = false;
};

// The value a build assigns to a signal of the given kind.
Json::Value SignalValue(SignalKind kind, uint16_t offset, uint8_t bit,
                        const KORVANE_Data_t& record);

}  // namespace korvane
