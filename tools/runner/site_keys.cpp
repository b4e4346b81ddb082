/*
 * Describes the keys a site file may hold and the steps that move their values into the site's
 * structs. A row couples a KeyInfo (name, kind, range, help text) with an optional setter, which
 * gets the target, the parsed Value and a string for its reason, and returns false to refuse the
 * value. Setters lean on the kind and range in their own row, since they cast and store without
 * testing these again. Four tables cover the site, its `site:` section, a line and a device, and
 * other code reaches them through the accessors at the end.
 */
#include "tools/runner/site_keys.h"

#include "host/line_address.h"
#include "host/rtu_transport.h"
#include "tools/common/cli.h"

#include <string>

namespace korvane::site {

namespace {

// Stores a whole number in the member that `field` points to, cast to that member's own type.
// Nothing is checked here, so the key's range must fit the type: stop_bits allows 1 to 2, which an
// int holds.
template <class T, class F>
bool SetWhole(F T::*field, T& target, const Value& v) {
  target.*field = static_cast<F>(v.whole);
  return true;
}

// The timing a device may set for itself, and its line for all of its
// devices: one range each.
constexpr KeyInfo kTimeoutKey =
    RangeKey("timeout_ms", Kind::Whole, 1, 60000).Unit("ms").Means("how long an answer may take");
// The shared keys are constants, so Default and Means in a table's row give that row its own copy.
// The range stays common to line and device while the wording differs.
constexpr KeyInfo kPauseKey =
    RangeKey("pause_ms", Kind::Whole, 0, 10000).Unit("ms").Means("quiet time between requests");
// The first try is not counted: with retries at 2, a read that keeps failing is sent three times
// in all.
constexpr KeyInfo kRetriesKey =
    RangeKey("retries", Kind::Whole, 0, runner::kMaxRetries)
        .Means(
            "how many more times a read is sent after a try that failed on the line (no "
            "answer, CRC, wrong length, noise, another request's answer, or the meter busy); "
            "writes are never sent again");

// The rows for history, events, site and lines carry no setter, so this table only describes them
// and their values must be stored by whoever walks the file. The Default texts are for the reader;
// the value an omitted key leaves behind is the member initialiser in Site, so change both
// together.
const Table<Site> kSiteKeys = {
    "the site: keys such as interval and lines (a mapping of keys)",
    false,
    {
        {RangeKey("interval", Kind::Seconds, 0, 86400)
             .Default("1")
             .Means("the polling period of each line, start to start"),
         [](Site& s, const Value& v, std::string&) {
           s.intervalSeconds = v.number;
           return true;
         }},
        {Key("history", Kind::Section, "a path, or a mapping: the keys of `history:` below")
             .Default("none: records are kept in memory only")
             .Means("a SQLite database file that keeps the saved records (see "
                    "[history-database.md](history-database.md))")},
        {Key("state_dir", Kind::Path)
             .Default("`$STATE_DIRECTORY`, else `$XDG_STATE_HOME/korvane`, else "
                      "`~/.local/state/korvane`")
             .Means("the folder of what outlives a run: the MQTT outbox `mqtt-outbox.db` "
                    "([mqtt.md](mqtt.md)); made when missing"),
         [](Site& s, const Value& v, std::string&) {
           s.stateDir = v.path;
           return true;
         }},
        {Key("events", Kind::Section, "a file, `-`, or a mapping: the keys of `events:` below")
             .Means("a file that receives the host's events as JSON lines, or `-` for "
                    "standard output ([events.md](events.md))")},
        {Key("site", Kind::Section, "a mapping: the keys of `site:` below")
             .Means("the site itself: its id")},
        {Key("mqtt", Kind::Section, "a mapping: the keys of `mqtt:` below")
             .Means("the MQTT output ([mqtt.md](mqtt.md))"),
         [](Site& s, const Value& v, std::string&) {
           // Only the node is kept, not its contents checked. A yaml-cpp node is a handle on the
           // parsed tree, so the copy still shows the section as written, marks included, when its
           // own keys are read later.
           s.mqtt = v.node;
           return true;
         }},
        {Key("http", Kind::Section, "`[ADDR:]PORT`, or a mapping: the keys of `http:` below")
             .Means("the live page, its API and /metrics ([http.md](http.md))"),
         [](Site& s, const Value& v, std::string&) {
           // The short form `[ADDR:]PORT` and the mapping are stored alike, so the code that reads
           // the node has to tell a scalar from a mapping.
           s.http = v.node;
           return true;
         }},
        {Key("modbus_server", Kind::Section,
             "`[ADDR:]PORT`, or a mapping: the keys of `modbus_server:` below")
             .Means("the read-only Modbus TCP server of each meter's last complete round "
                    "([modbus-server.md](modbus-server.md))"),
         [](Site& s, const Value& v, std::string&) {
           s.modbusServer = v.node;
           return true;
         }},
        {RangeKey("offline_after", Kind::Whole, 1, 1000)
             .Default("3")
             .Means("a meter is `offline` after this many rounds in a row in which it sent "
                    "nothing at all: every try timed out without a byte (a CRC error or any "
                    "other broken answer means the meter is talking)"),
         [](Site& s, const Value& v, std::string&) {
           // The range starts at 1, so the cast to unsigned never meets a negative number, which
           // would wrap to a huge count of rounds.
           s.offlineAfter = static_cast<uint64_t>(v.whole);
           return true;
         }},
        {RangeKey("offline_probe_s", Kind::Seconds, 0, 86400)
             .Default("30")
             .Means("how often an offline meter that shares its line is asked again; the others "
                    "keep the interval (alone on its line it keeps the interval too)"),
         [](Site& s, const Value& v, std::string&) {
           s.offlineProbeSeconds = v.number;
           return true;
         }},
        {RangeKey("lines", Kind::List, 1, kMaxLines, "lines")
             .Required("a site needs at least one line")
             .Means("the serial lines, each with its meters")},
    }};

// Its target is the whole Site, not a struct of its own, so the id lands beside the top-level
// settings.
const Table<Site> kSiteSectionKeys = {
    "a mapping of id",
    true,
    {
        {Key("id", Kind::Text, "A-Za-z0-9_-")
             .Default("the MQTT client id if given, else the host name")
             .Means("the gateway's name in MQTT topics, Home Assistant discovery and the page's "
                    "title; other characters become `_`"),
         [](Site& s, const Value& v, std::string& why) {
           // An empty id is refused because an empty siteId means that none was given, and the
           // MQTT client id or host name would quietly take its place. Other characters are stored
           // as written; runner::SiteId replaces the unsuitable ones later.
           if (v.text.empty()) why = "expected a site id, got nothing";
           s.siteId = v.text;
           return !v.text.empty();
         }},
    }};

const Table<SiteLine> kLineKeys = {
    "a line: port, baud, devices and so on (a mapping of keys)",
    false,
    {
        {Key("port", Kind::Text, "a device path, rtu+tcp://HOST:PORT, tcp://HOST:PORT or simulator")
             .Required("a device path, rtu+tcp://HOST:PORT, tcp://HOST:PORT or simulator")
             .Means("the serial device (`/dev/ttyUSB0`); `rtu+tcp://HOST:PORT`: RTU frames over "
                    "TCP to a serial device server; `tcp://HOST:PORT`: Modbus TCP through a "
                    "gateway, the unit id being each device's slave address "
                    "([ethernet-lines.md](ethernet-lines.md)); or `simulator`: the built-in "
                    "simulated meters, one per device's slave address"),
         [](SiteLine& l, const Value& v, std::string& why) {
           // Caught before the address and path forms are tried, so that an empty value gets a
           // reason naming what is accepted.
           if (v.text.empty()) {
             why =
                 "expected a device path, rtu+tcp://HOST:PORT, tcp://HOST:PORT or simulator, "
                 "got nothing";
             return false;
           }
           l.simulator = v.text == "simulator";
           // Leaves port and address untouched: a simulated line has an empty port.
           if (l.simulator) return true;
           // The TCP forms first: they are never paths.
           if (host::ParseLineAddress(v.text, l.address, why)) {
             // A TCP endpoint is kept as written, since taking it as a path relative to the site
             // file's folder would spoil it.
             l.port = v.text;
             return true;
           }
           // Reached in two cases that `why` alone tells apart. If ParseLineAddress left it empty,
           // the text is no TCP form and counts as a device path; if it holds a reason, the value
           // is refused. This needs `why` to be empty when the setter is called.
           l.port = v.path;
           return why.empty();
         }},
        {RangeKey("baud", Kind::Whole, 1, 4000000)
             .Default("9600")
             .Means("the line speed: one a serial line takes, such as 9600, 19200 or 115200"),
         [](SiteLine& l, const Value& v, std::string& why) {
           // The range only bounds the number; the speed must also be one the transport supports.
           // 9601, for example, lies within 1 to 4000000 and is still refused here if the
           // transport does not list it.
           if (!host::IsSupportedBaud(static_cast<int>(v.whole))) {
             why = v.text + " is not a serial line speed (such as 9600 or 19200)";
             return false;
           }
           return SetWhole(&SiteLine::baud, l, v);
         }},
        {Key("parity", Kind::Word, "none|even|odd").Default("`none`").Means("the parity bit"),
         [](SiteLine& l, const Value& v, std::string&) {
           return cli::ParseParity(v.text, l.parity);
         }},
        {RangeKey("stop_bits", Kind::Whole, 1, 2).Default("1").Means("stop bits"),
         [](SiteLine& l, const Value& v, std::string&) {
           return SetWhole(&SiteLine::stopBits, l, v);
         }},
        {kTimeoutKey.Default("1000"),
         [](SiteLine& l, const Value& v, std::string&) {
           return SetWhole(&SiteLine::timeoutMs, l, v);
         }},
        {RangeKey("settle_ms", Kind::Whole, 0, 60000)
             .Unit("ms")
             .Default("the time of the longest expected answer at the line speed")
             .Means("quiet time the line must keep after a failed exchange before the next "
                    "request"),
         [](SiteLine& l, const Value& v, std::string&) {
           // Being optional, the field keeps a written 0 (no quiet time) apart from an absent key,
           // where the time is worked out from the line speed.
           l.settleMs = static_cast<int>(v.whole);
           return true;
         }},
        {kPauseKey.Default("3.5 characters at the line speed (at least 2 ms)"),
         [](SiteLine& l, const Value& v, std::string&) {
           // Here too 0 is a real setting; only an absent key gives the 3.5 characters.
           l.pauseMs = static_cast<int>(v.whole);
           return true;
         }},
        {kRetriesKey.Default("2"), [](SiteLine& l, const Value& v,
                                      std::string&) { return SetWhole(&SiteLine::retries, l, v); }},
        {Key("rs485", Kind::Word, "auto|off")
             .Default("`auto`")
             .Means("`auto`: RS-485 mode where the port supports it"),
         [](SiteLine& l, const Value& v, std::string&) {
           // Any word but `auto` turns the mode off, so a further word added to the key's list
           // would need its own case here.
           l.rs485 = v.text == "auto";
           return true;
         }},
        {Key("scenario", Kind::Word, sim::ScenarioNames())
             .OnSimulator()
             .Default("`normal`")
             .Means("what the meters show, as `--scenario`"),
         [](SiteLine& l, const Value& v, std::string&) {
           // The word goes straight into the line's simulator settings, which every device without
           // a scenario of its own uses.
           return sim::ParseScenario(v.text, l.simulated.scenario);
         }},
        {Key("faults", Kind::Text, "fault rates such as noanswer=0.05,crc=0.02")
             .OnSimulator()
             .Means("fault rates, as `--faults`: e.g. "
                    "`noanswer=0.05,crc=0.02,noise=0.02,busy=0.01,short=0.02,slave=0.01`; the "
                    "kinds are those of `korvane-meter-sim --help`"),
         [](SiteLine& l, const Value& v, std::string& why) {
           // The rates arrive as one text, and the parser's own reason is passed on through `why`.
           return sim::ParseFaults(v.text, l.simulated.faults, why);
         }},
        {Key("pace", Kind::Flag)
             .OnSimulator()
             .Default("`false`")
             .Means("answers take the bytes' time on the line"),
         [](SiteLine& l, const Value& v, std::string&) {
           l.simulated.pace = v.flag;
           return true;
         }},
        {RangeKey("seed", Kind::Whole, 0, 0xFFFFFFFFll)
             .OnSimulator()
             .Default("1")
             .Means("each meter's values come from it and its slave address (slave 1 keeps it)"),
         [](SiteLine& l, const Value& v, std::string&) {
           // The key's upper limit is the largest 32-bit value, so the cast loses nothing.
           l.simulated.seed = static_cast<uint32_t>(v.whole);
           return true;
         }},
        {RangeKey("devices", Kind::List, 1, kMaxDevicesPerLine, "devices")
             .Required("the line has no devices")
             .Means("the meters on the line")},
    }};

// The target is a DeviceEntry, which wraps the SiteDevice with flags that are needed only while
// the file is read.
const Table<DeviceEntry> kDeviceKeys = {
    "a device: data_id, slave, config, workdir and so on (a mapping of keys)",
    false,
    {
        {RangeKey("data_id", Kind::Whole, 0, 0xFFFFFFFFll)
             .Required("the device's data id")
             .Means("the device's data id; unique in the whole site"),
         [](DeviceEntry& d, const Value& v, std::string&) {
           d.device.dataId = static_cast<uint32_t>(v.whole);
           // dataId starts at 1, so the number cannot show whether the key was read. The flag
           // does, and keeps a missing or refused data_id from passing for a real 1. Uniqueness
           // cannot be judged here, as a setter sees a single device.
           d.idRead = true;
           return true;
         }},
        {RangeKey("slave", Kind::Whole, 1, 247)
             .Required("the device's slave address")
             .Means("Modbus slave address; unique on its line"),
         [](DeviceEntry& d, const Value& v, std::string&) {
           d.device.slave = static_cast<int>(v.whole);
           // Needed for the same reason: slave also starts at 1, a valid address.
           d.slaveRead = true;
           return true;
         }},
        {Key("config", Kind::Path)
             .Default("none: the configuration is `{}`")
             .Means("the device's JSON configuration ([configuration.md](configuration.md))"),
         [](DeviceEntry& d, const Value& v, std::string&) {
           d.device.config = v.path;
           // Replaces the entry's mark with the key's position, so a problem with the
           // configuration file is reported at this key.
           d.device.configMark = v.keyMark;
           return true;
         }},
        {Key("workdir", Kind::Path)
             .Default("the directory `korvane-host` was started in")
             .Means("the device's working directory, whose `ini/` holds its rule file "
                    "([rule-files.md](rule-files.md))"),
         [](DeviceEntry& d, const Value& v, std::string&) {
           d.device.workdir = v.path;
           d.device.workdirMark = v.keyMark;
           return true;
         }},
        {Key("scenario", Kind::Word, sim::ScenarioNames())
             .OnSimulator()
             .Default("the line's `scenario`")
             .Means("this slave's scenario"),
         [](DeviceEntry& d, const Value& v, std::string&) {
           // Parsed into a local first, so a refused word leaves the device's scenario unset
           // instead of half chosen.
           sim::Scenario scenario{};
           if (!sim::ParseScenario(v.text, scenario)) return false;
           d.device.scenario = scenario;
           return true;
         }},
        {kTimeoutKey.Default("the line's `timeout_ms`")
             .Means("how long this meter's answers may take"),
         [](DeviceEntry& d, const Value& v, std::string&) {
           // Set only when the device names it. On a line with timeout_ms 1000, a device with 3000
           // waits 3000 ms while its neighbours keep 1000.
           d.device.timeoutMs = static_cast<int>(v.whole);
           return true;
         }},
        {kPauseKey.Default("the line's `pause_ms`")
             .Means("quiet time before each request to this meter"),
         [](DeviceEntry& d, const Value& v, std::string&) {
           // A written 0 overrides the line's pause; leaving the key out inherits it.
           d.device.pauseMs = static_cast<int>(v.whole);
           return true;
         }},
        {kRetriesKey.Default("the line's `retries`")
             .Means("how many more times a read of this meter is sent after a failed try"),
         [](DeviceEntry& d, const Value& v, std::string&) {
           // 0 counts as given, so a device can go without repeated reads on a line that has
           // retries at 2.
           d.device.retries = static_cast<int>(v.whole);
           return true;
         }},
        {RangeKey("server_unit", Kind::Whole, 1, 247)
             .Default("its slave address, unless another device of the site has it")
             .Means("the unit id the Modbus server serves this meter under "
                    "([modbus-server.md](modbus-server.md)); unique in the whole site"),
         [](DeviceEntry& d, const Value& v, std::string&) {
           // Slave addresses are unique only on their line, so slave 1 may occur on two lines.
           // This key lets the server offer those two meters under different units, say 1 and 2.
           d.device.serverUnit = static_cast<int>(v.whole);
           d.device.serverUnitMark = v.keyMark;
           return true;
         }},
    }};

}  // namespace

// These tables are objects at namespace scope, so a static initialiser in another source file
// cannot count on their being built yet; call the accessors once the program is running.
const Table<Site>& SiteKeys() { return kSiteKeys; }
const Table<Site>& SiteSectionKeys() { return kSiteSectionKeys; }
const Table<SiteLine>& LineKeys() { return kLineKeys; }
const Table<DeviceEntry>& DeviceKeys() { return kDeviceKeys; }

}  // namespace korvane::site
