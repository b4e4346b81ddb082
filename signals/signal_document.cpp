// Assembly of the signal document: a build from scratch on the first round
// (or whenever the document is not what a build left behind), and a rebuild
// in place for every later round.
#include "signals/signal_document.h"

#include "signals/block_decoders.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace korvane {

void FormatLineName(NameBuffer& name, const char* format, const char* prefix, const char* side) {
  std::memset(name, 0, sizeof name);
  std::snprintf(name, sizeof name, format, prefix != nullptr ? prefix : "",
                side != nullptr ? side : "");
}

void FormatHarmonicName(NameBuffer& name, const char* pattern, int order) {
  std::memset(name, 0, sizeof name);
  std::snprintf(name, sizeof name, pattern, order);
}

std::string UpdateTimeText(const RecordTime& t) {
  const unsigned fields[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
  const char separators[6] = {'-', '-', ' ', ':', ':', '\0'};
  char text[48];
  char* p = text;
  for (size_t i = 0; i < 6; ++i) {
    p = std::to_chars(p, text + sizeof text, fields[i]).ptr;
    if (separators[i] != '\0') *p++ = separators[i];
  }
  return std::string(text, p);
}

namespace {

bool BitSet(const KORVANE_Data_t& record, uint16_t offset, uint8_t bit) {
  return WordBit(&record, offset, bit);
}

const char* AlarmText(bool set) { return set ? kAlarmActiveText : kAlarmClearText; }

// In-place updates of a member that a build has made before: only the
// member's payload is exchanged for the new value, which is what costs least
// in JsonCpp, and the member's JSON value is what an assignment would give
// it. Integers, booleans and texts, which rarely change from round to round,
// are compared first and left alone when they already hold the value; reals
// change nearly every round and are replaced outright. Whatever a member
// holds, of whatever type, an update never throws and leaves the member as
// an assignment of the new value would.
void Replace(Json::Value& member, Json::Value value) { member.swapPayload(value); }

void UpdateReal(Json::Value& member, double v) { Replace(member, Json::Value(v)); }

void UpdateInt(Json::Value& member, Json::Int v) {
  // An intValue may hold any 64-bit integer that a holder of the document's
  // address stored; asInt() would throw on one outside the int range.
  if (member.type() == Json::intValue && member.asLargestInt() == v) return;
  Replace(member, Json::Value(v));
}

void UpdateBool(Json::Value& member, bool v) {
  if (member.type() == Json::booleanValue && member.asBool() == v) return;
  Replace(member, Json::Value(v));
}

void UpdateText(Json::Value& member, std::string_view text) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (member.type() == Json::stringValue && member.getString(&begin, &end) &&
      std::string_view(begin, static_cast<size_t>(end - begin)) == text)
    return;
  Replace(member, Json::Value(text.data(), text.data() + text.size()));
}

}  // namespace

Json::Value SignalValue(SignalKind kind, uint16_t offset, uint8_t bit,
                        const KORVANE_Data_t& record) {
  switch (kind) {
    case SignalKind::FloatPair:
      return FloatPairValue(&record, offset);
    case SignalKind::EnergyPair:
      return EnergyValue(&record, offset);
    case SignalKind::Unscaled:
      return UnscaledValue(LoadU16(&record, offset));
    case SignalKind::Hundredths:
      return HundredthsValue(LoadU16(&record, offset));
    case SignalKind::IoBit:
      return Json::Int{BitSet(record, offset, bit) ? 1 : 0};
    case SignalKind::AlarmState:
      return AlarmText(BitSet(record, offset, bit));
    case SignalKind::UpdateTime:
      return UpdateTimeText(RecordRoundTime(record));
  }
  return Json::Value();
}

// Where a slot's name comes from. Only the names of the electrical block
// depend on the line (prefix and side) and are kept formatted; the others
// are read from the tables, and a harmonic's is composed from its pattern
// when asked for, so the layout holds no copy of the 372 harmonic names.
enum class NameSource : uint8_t {
  kLine,     // lineNames, entry `index`
  kCabinet,  // kCabinetSignals[index], and so on
  kModuleIo,
  kThd,
  kFundamentalPower,
  kHarmonicPower,
  kAlarm,     // kAlarmBits[index]
  kHarmonic,  // kHarmonicArrays[index] with `order`
  kUpdateTime,
  kAlertArray,
};

struct DocumentBinding::Slot {
  uint16_t offset;  // record offset of the source field
  uint8_t bit;
  SignalKind kind;
  uint16_t index;
  NameSource source;
  uint8_t order;  // harmonic order
};

namespace {

const SignalRow* RowTable(NameSource source) {
  switch (source) {
    case NameSource::kCabinet:
      return kCabinetSignals;
    case NameSource::kModuleIo:
      return kModuleIoSignals;
    case NameSource::kThd:
      return kThdSignals;
    case NameSource::kFundamentalPower:
      return kFundamentalPowerSignals;
    case NameSource::kHarmonicPower:
      return kHarmonicPowerSignals;
    default:
      return nullptr;
  }
}

// A harmonic pattern cut at its "%d", so that a name is put together from
// two copies and the order's digits.
struct HarmonicPattern {
  std::string_view head, tail;
};

HarmonicPattern SplitPattern(const char* pattern) {
  const std::string_view p(pattern);
  const size_t mark = p.find("%d");
  return {p.substr(0, mark), p.substr(mark + 2)};
}

// What FormatHarmonicName writes for an order of one or two digits, without
// snprintf.
std::string_view ComposeHarmonicName(NameBuffer& name, const HarmonicPattern& pattern, int order) {
  char* p = name;
  std::memcpy(p, pattern.head.data(), pattern.head.size());
  p += pattern.head.size();
  if (order >= 10) *p++ = static_cast<char>('0' + order / 10);
  *p++ = static_cast<char>('0' + order % 10);
  std::memcpy(p, pattern.tail.data(), pattern.tail.size());
  p += pattern.tail.size();
  *p = '\0';
  return {name, static_cast<size_t>(p - name)};
}

}  // namespace

struct DocumentBinding::Layout {
  static constexpr uint16_t kAlertArraySlot = kDocumentSignals;  // the "AlertArray" member

  Layout(const char* prefix, const char* side);
  void Add(NameSource source, size_t index, uint16_t offset, uint8_t bit, SignalKind kind,
           int order = 0);
  // The slot's name, NUL-terminated; `scratch` holds it if it is composed.
  std::string_view Name(const Slot& s, NameBuffer& scratch) const;

  std::string lineNames;  // the electrical block's names, each NUL-terminated
  HarmonicPattern harmonicPatterns[std::size(kHarmonicArrays)];
  uint16_t lineNameStart[std::size(kElectricalSignals) + 1] = {};
  std::vector<Slot> slots;            // the signals in section order, then "AlertArray"
  std::vector<uint16_t> memberOrder;  // slots of the document's members, in map order
  std::vector<uint16_t> alertOrder;   // alarm slots, in the map order of "AlertArray"
};

std::string_view DocumentBinding::Layout::Name(const Slot& s, NameBuffer& scratch) const {
  switch (s.source) {
    case NameSource::kLine:
      return {lineNames.data() + lineNameStart[s.index],
              static_cast<size_t>(lineNameStart[s.index + 1] - lineNameStart[s.index] - 1)};
    case NameSource::kAlarm:
      return kAlarmBits[s.index].name;
    case NameSource::kHarmonic:
      return ComposeHarmonicName(scratch, harmonicPatterns[s.index], s.order);
    case NameSource::kUpdateTime:
      return kUpdateTimeName;
    case NameSource::kAlertArray:
      return kAlertArrayName;
    default:
      return RowTable(s.source)[s.index].name;
  }
}

DocumentBinding::Layout::Layout(const char* prefix, const char* side) {
  slots.reserve(kDocumentSignals + 1);
  NameBuffer name;
  // Sections in document order.
  for (size_t i = 0; i < std::size(kElectricalSignals); ++i) {
    const SignalRow& row = kElectricalSignals[i];
    FormatLineName(name, row.name, prefix, side);
    lineNames.append(name);
    lineNames.push_back('\0');
    lineNameStart[i + 1] = static_cast<uint16_t>(lineNames.size());
    Add(NameSource::kLine, i, row.offset, row.bit, row.kind);
  }
  lineNames.shrink_to_fit();
  const auto addRows = [this](NameSource source, size_t count) {
    const SignalRow* rows = RowTable(source);
    for (size_t i = 0; i < count; ++i) Add(source, i, rows[i].offset, rows[i].bit, rows[i].kind);
  };
  const auto addAlarms = [this](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
      Add(NameSource::kAlarm, i, kAlarmBits[i].offset, kAlarmBits[i].bit, SignalKind::AlarmState);
  };
  addRows(NameSource::kCabinet, std::size(kCabinetSignals));
  addAlarms(0, kMeterAlarmBits);
  addRows(NameSource::kModuleIo, std::size(kModuleIoSignals));
  addAlarms(kMeterAlarmBits, kMeterAlarmBits + kModuleAlarmBits);
  addRows(NameSource::kThd, std::size(kThdSignals));
  static_assert(kFirstHarmonicOrder >= 0 && kFirstHarmonicOrder + kHarmonicOrders <= 100);
  for (size_t a = 0; a < std::size(kHarmonicArrays); ++a) {
    harmonicPatterns[a] = SplitPattern(kHarmonicArrays[a].pattern);
    const HarmonicPattern& split = harmonicPatterns[a];
    if (split.head.size() + split.tail.size() + 2 >= kNameBufferSize)
      throw std::logic_error("harmonic pattern too long");
    for (int i = 0; i < kHarmonicOrders; ++i)
      Add(NameSource::kHarmonic, a, static_cast<uint16_t>(kHarmonicArrays[a].offset + 2 * i), 0,
          SignalKind::Hundredths, kFirstHarmonicOrder + i);
  }
  addRows(NameSource::kFundamentalPower, std::size(kFundamentalPowerSignals));
  addRows(NameSource::kHarmonicPower, std::size(kHarmonicPowerSignals));
  addAlarms(kMeterAlarmBits + kModuleAlarmBits, kAlarmBitCount);
  Add(NameSource::kUpdateTime, 0, offsetof(KORVANE_Data_t, roundTime), 0, SignalKind::UpdateTime);
  // The "AlertArray" member itself; its kind is not used.
  Add(NameSource::kAlertArray, 0, 0, 0, SignalKind::AlarmState);

  // The orders are sorted over the names formatted once, here only.
  std::vector<std::string> names(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) names[i] = std::string(Name(slots[i], name));
  const auto byName = [&names](uint16_t a, uint16_t b) { return names[a] < names[b]; };
  memberOrder.resize(slots.size());
  std::iota(memberOrder.begin(), memberOrder.end(), uint16_t{0});
  std::sort(memberOrder.begin(), memberOrder.end(), byName);
  for (uint16_t i = 0; i < kDocumentSignals; ++i)
    if (slots[i].kind == SignalKind::AlarmState) alertOrder.push_back(i);
  std::sort(alertOrder.begin(), alertOrder.end(), byName);
  alertOrder.shrink_to_fit();
}

void DocumentBinding::Layout::Add(NameSource source, size_t index, uint16_t offset, uint8_t bit,
                                  SignalKind kind, int order) {
  slots.push_back(
      Slot{offset, bit, kind, static_cast<uint16_t>(index), source, static_cast<uint8_t>(order)});
}

DocumentBinding::DocumentBinding() {
  // Built by the first device's first build, thread-safely, then only read.
  static const std::shared_ptr<const Layout> line =
      std::make_shared<const Layout>(kLinePrefix, kLineSide);
  layout_ = line;
}

DocumentBinding::DocumentBinding(const char* prefix, const char* side)
    : layout_(std::make_shared<const Layout>(prefix, side)) {}

DocumentBinding::~DocumentBinding() = default;

std::string DocumentBinding::SignalName(size_t i) const {
  NameBuffer scratch;
  return std::string(layout_->Name(layout_->slots.at(i), scratch));
}

bool DocumentBinding::Refresh(Json::Value& doc, const KORVANE_Data_t& record) const {
  return doc.isObject() && Walk(doc, layout_->memberOrder, false, record);
}

inline void DocumentBinding::Update(Json::Value& member, const Slot& slot,
                                    const KORVANE_Data_t& record) const {
  switch (slot.kind) {
    case SignalKind::FloatPair:
      return UpdateReal(member, FloatPairValue(&record, slot.offset));
    case SignalKind::EnergyPair:
      return UpdateInt(member, EnergyValue(&record, slot.offset));
    case SignalKind::Unscaled:
      return UpdateReal(member, UnscaledValue(LoadU16(&record, slot.offset)));
    case SignalKind::Hundredths:
      return UpdateReal(member, HundredthsValue(LoadU16(&record, slot.offset)));
    case SignalKind::IoBit:
      return UpdateInt(member, BitSet(record, slot.offset, slot.bit) ? 1 : 0);
    case SignalKind::AlarmState:
      return UpdateText(member, AlarmText(BitSet(record, slot.offset, slot.bit)));
    case SignalKind::UpdateTime:
      return UpdateText(member, UpdateTimeText(RecordRoundTime(record)));
  }
}

// One pass over the object's members, merged with `order`: both are sorted
// the same way, so a member that sorts before the one looked for is someone
// else's and is stepped over, and one that sorts after it means it is gone.
// `onMember(position, index, member)` sees each of ours; false ends the pass.
template <class OnMember>
bool DocumentBinding::Merge(Json::Value& object, const std::vector<uint16_t>& order,
                            OnMember&& onMember) const {
  const Layout& layout = *layout_;
  Json::Value::iterator it = object.begin();
  Json::ArrayIndex remaining = object.size();
  for (size_t position = 0; position < order.size(); ++position) {
    const uint16_t index = order[position];
    NameBuffer scratch;
    const std::string_view wanted = layout.Name(layout.slots[index], scratch);
    for (;; ++it, --remaining) {
      if (remaining == 0) return false;
      const char* keyEnd = nullptr;
      const char* key = it.memberName(&keyEnd);
      if (key == nullptr) return false;
      const std::string_view found(key, static_cast<size_t>(keyEnd - key));
      if (found.size() == wanted.size() && found == wanted) break;
      if (found > wanted) return false;
    }
    if (!onMember(position, index, *it)) return false;
    ++it;
    --remaining;
  }
  return true;
}

bool DocumentBinding::Walk(Json::Value& object, const std::vector<uint16_t>& order, bool alerts,
                           const KORVANE_Data_t& record) const {
  const Layout& layout = *layout_;
  return Merge(object, order, [&](size_t, uint16_t index, Json::Value& member) {
    const Slot& slot = layout.slots[index];
    if (alerts) {
      UpdateBool(member, BitSet(record, slot.offset, slot.bit));
    } else if (index == Layout::kAlertArraySlot) {
      if (!member.isObject() || !Walk(member, layout.alertOrder, true, record)) return false;
    } else {
      Update(member, slot, record);
    }
    return true;
  });
}

void DocumentBinding::Assign(Json::Value* const* members, Json::Value* const* alerts,
                             const KORVANE_Data_t& record) const {
  const Layout& layout = *layout_;
  for (size_t i = 0; i < kDocumentSignals; ++i) Update(*members[i], layout.slots[i], record);
  for (size_t i = 0; i < layout.alertOrder.size(); ++i) {
    const Slot& slot = layout.slots[layout.alertOrder[i]];
    UpdateBool(*alerts[i], BitSet(record, slot.offset, slot.bit));
  }
}

bool DocumentBinding::Find(Json::Value& doc, std::vector<Json::Value*>& members,
                           std::vector<Json::Value*>& alerts) const {
  const Layout& layout = *layout_;
  if (!doc.isObject()) return false;
  members.assign(kDocumentSignals, nullptr);
  alerts.assign(layout.alertOrder.size(), nullptr);
  // The same pass as a rebuild's, collecting where the members are.
  return Merge(doc, layout.memberOrder, [&](size_t, uint16_t index, Json::Value& member) {
    if (index != Layout::kAlertArraySlot) {
      members[index] = &member;
      return true;
    }
    return member.isObject() &&
           Merge(member, layout.alertOrder, [&](size_t position, uint16_t, Json::Value& alert) {
             alerts[position] = &alert;
             return true;
           });
  });
}

void DocumentBinding::BuildAfterElectricalBlock(Json::Value& doc,
                                                const KORVANE_Data_t& record) const {
  const Layout& layout = *layout_;
  for (size_t i = std::size(kElectricalSignals); i < kDocumentSignals; ++i) {
    const Slot& slot = layout.slots[i];
    NameBuffer scratch;
    // Every name is NUL-terminated where Name leaves it.
    const char* name = layout.Name(slot, scratch).data();
    doc[name] = SignalValue(slot.kind, slot.offset, slot.bit, record);
    if (slot.kind == SignalKind::AlarmState)
      doc[kAlertArrayName][name] = BitSet(record, slot.offset, slot.bit);
  }
}

void BuildFromScratch(Json::Value& doc, const DocumentBinding& binding,
                      const KORVANE_Data_t& record) {
  // Whatever replaced the document is not kept unless it is an object, and
  // a non-object "AlertArray" could not take members.
  if (!doc.isObject()) doc = Json::Value(Json::objectValue);
  const char* alertName = kAlertArrayName;
  const Json::Value* alerts = doc.find(alertName, alertName + std::strlen(alertName));
  if (alerts != nullptr && !alerts->isNull() && !alerts->isObject())
    doc[alertName] = Json::Value(Json::objectValue);

  // The three block decoders over a copy of the electrical block, then every
  // other section by name.
  char block[kElectricalBlockBytes];
  std::memcpy(block, RecordBytes(record) + offsetof(KORVANE_Data_t, inlineBasic), sizeof block);
  int p = 0;
  p += DecodeInlineBasic(doc, block + p, kLinePrefix, kLineSide);
  p += DecodeInlineEnergy(doc, block + p, kLinePrefix, kLineSide);
  DecodeInlineSupplement(doc, block + p, kLinePrefix, kLineSide);

  binding.BuildAfterElectricalBlock(doc, record);
}

void BuildDocument(Json::Value& doc, const DocumentBinding& binding, const KORVANE_Data_t& record) {
  if (binding.Refresh(doc, record)) return;
  BuildFromScratch(doc, binding, record);
}

DocumentBuilder::DocumentBuilder() = default;
DocumentBuilder::~DocumentBuilder() = default;

void DocumentBuilder::Build(Json::Value& doc, const KORVANE_Data_t& record) {
  // The device's own code never removes a member, so a document that is no
  // object or holds fewer members than a build made was replaced: a guard
  // against a slip, not a proof (only the address decides that).
  if (bound_ == &doc && doc.isObject() && doc.size() >= kDocumentMembers) {
    names_.Assign(members_.data(), alerts_.data(), record);
    return;
  }
  BuildDocument(doc, names_, record);
  Bind(doc);
}

void DocumentBuilder::Bind(Json::Value& doc) {
  bound_ = nullptr;
  if (handedOut_) return;
  if (names_.Find(doc, members_, alerts_)) {
    bound_ = &doc;
    members_.shrink_to_fit();
    alerts_.shrink_to_fit();
  } else {
    members_.clear();
    alerts_.clear();
  }
}

void DocumentBuilder::AddressHandedOut() {
  handedOut_ = true;
  bound_ = nullptr;
  // Gone for good: no pointer into the document is trusted again.
  std::vector<Json::Value*>().swap(members_);
  std::vector<Json::Value*>().swap(alerts_);
}

}  // namespace korvane
