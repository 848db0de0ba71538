// The agent's settings: one record of every configuration value, read and
// written directly by all modules, its defaults, and the file agent.ini that
// stores it (load at start, full rewrite after every change, migration of
// older versions, batch upload). Passwords are plain text in memory and
// encoded only in the file, by the mode of their group.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// List capacities.
inline constexpr std::size_t kWebAccountCount = 3;
inline constexpr std::size_t kReactionCount = 5;
// "Command Timeout" of section "Shutdown": its default and largest value, in
// seconds.
inline constexpr std::uint32_t kCommandTimeoutDefault = 600;
inline constexpr std::uint32_t kCommandTimeoutMax = 86400;
inline constexpr std::size_t kSourceCapacity = 32;
inline constexpr std::size_t kForwardCapacity = 255;
inline constexpr std::size_t kSnmpAccessCapacity = 255;
inline constexpr std::size_t kUsmCapacity = 32;
inline constexpr std::size_t kVcenterCapacity = 16;

// Text fields: at most N characters plus the terminator.
template <std::size_t N>
using WideText = std::array<wchar_t, N + 1>;
template <std::size_t N>
using ByteText = std::array<char, N + 1>;

// Password encryption modes of the three password groups, stored as "No",
// "Yes" (text form) and "Advanced" (AES-256 blocks, then text form).
enum PasswordMode : std::uint8_t { kPasswordPlain = 0, kPasswordEncoded = 1, kPasswordAdvanced = 2 };

// Bits of AgentSettings::web_listeners.
inline constexpr std::uint8_t kWebListenHttp = 1;
inline constexpr std::uint8_t kWebListenHttps = 2;

// The five reactions, indexed in this order everywhere.
enum Reaction : std::size_t {
  kReactionPowerFail = 0,
  kReactionBatteryLow = 1,
  kReactionOverload = 2,
  kReactionBypass = 3,
  kReactionSmartShutdown = 4,
};

// One web account; its rights follow its position (admin, device, user).
struct WebAccount {
  WideText<32> user;
  WideText<32> password;
};

// Whether a reaction shuts the host down, and after how long.
struct ReactionSetting {
  std::uint8_t enable;   // flag
  std::uint32_t delay;   // seconds
};

// A UPS card whose traps are accepted.
struct SourceEntry {
  ByteText<51> ip;
  ByteText<16> community;
  ByteText<16> usm_user;
  // Seconds between two polls of the card with SNMP GET; 0 = not polled.
  std::uint32_t poll;
  std::uint16_t poll_port;  // the card's SNMP port
};

// The poll period of a source added now, of the longest period, and the
// card's usual SNMP port.
inline constexpr std::uint32_t kPollNewSourceDefault = 30;
inline constexpr std::uint32_t kPollMaxPeriod = 86400;
inline constexpr std::uint16_t kPollPortDefault = 161;
// Largest floors of the runtime left ("Runtime Low Minutes", "Charge Low
// Percent").
inline constexpr std::uint16_t kRuntimeLowMinutesMax = 1440;
inline constexpr std::uint8_t kChargeLowPercentMax = 100;

// A manager that receives a copy of every accepted trap.
struct ForwardEntry {
  ByteText<51> ip;
  std::uint16_t port;
};

// An SNMPv1 access entry of the agent: address, community, permission.
struct SnmpAccessEntry {
  ByteText<51> ip;
  ByteText<16> community;
  std::uint8_t permission;
};

// An SNMPv3 user of the agent.
struct UsmUserEntry {
  ByteText<16> user;
  std::uint8_t security;
  ByteText<16> auth;   // authentication password
  ByteText<16> priv;   // privacy password
  std::uint8_t permission;
};

// A vCenter server, its ESXi host account and the virtual machines to stop.
struct VcenterEntry {
  ByteText<51> host;
  ByteText<32> account;
  ByteText<32> password;
  ByteText<32> host_account;
  ByteText<32> host_password;
  ByteText<4095> vm_list;
};

// Every setting of the agent. Flags are 1 (on) or 0 (off). List counts never
// exceed the capacities; entries beyond the count are ignored everywhere.
struct AgentSettings {
  // [Configuration]
  std::uint8_t stop_service;
  std::uint8_t language;  // 0 English, 1 Traditional Chinese, 2 Simplified Chinese, 3 Polish

  // [System]
  WideText<32> install_date;  // "%02d/%02d/%04d" month/day/year
  WideText<64> location;
  WideText<128> description;
  WideText<32> contactor;
  WideText<32> name;

  // [Web]
  std::uint16_t http_port;
  std::uint16_t https_port;
  std::uint8_t web_listeners;  // kWebListenHttp | kWebListenHttps
  std::uint16_t web_refresh;
  std::uint8_t web_password_mode;  // PasswordMode of the three web passwords
  std::array<WebAccount, kWebAccountCount> web_accounts;  // admin, device, user by position
  std::uint32_t force_https;
  std::uint16_t login_lock;   // "Enable Login Lock"
  std::uint16_t login_retry;  // failed logins allowed
  std::uint16_t lock_time;    // "Locak Time"

  // [Shutdown]
  std::uint8_t shutdown_type;  // 0 shutdown, 1 power off, 2 hibernate
  std::array<ReactionSetting, kReactionCount> reactions;
  std::uint8_t vm_enable;
  std::uint8_t vm_type;  // 0 ESXi 6.5, 1 ESXi 5, 2 ESXi 4, 3 Xen, 4 KVM
  WideText<128> vm_server;
  WideText<32> vm_account;
  std::uint8_t vm_password_mode;  // PasswordMode of the VM and vCenter passwords
  WideText<32> vm_password;
  std::uint8_t guest_enable;
  std::uint8_t exit_maintenance;
  std::uint16_t exit_delay;  // seconds
  // Seconds a VM or vCenter command of the shutdown sequence, or the host's
  // shutdown, power-off or hibernate command, may run before it is ended
  // ("Command Timeout"); a value outside 1 to kCommandTimeoutMax runs with
  // the default.
  std::uint32_t command_timeout;

  // [Reaction]
  std::uint8_t notify_enable;
  std::uint16_t notify_period;  // seconds, 0 = not repeated
  std::uint8_t command_enable;
  std::uint32_t command_before;  // seconds before the shutdown
  WideText<255> command_file;

  // [Source IP]
  std::uint16_t trap_port;
  std::uint8_t logical;
  std::uint8_t source_count;
  std::array<SourceEntry, kSourceCapacity> sources;
  // Whether a source whose card stopped answering polls while on battery
  // counts as one whose battery is low ("Lost On Battery Shutdown").
  std::uint8_t poll_lost_shutdown;
  // A polled source on battery whose card tells fewer minutes left, or less
  // charge left in percent, counts as one whose battery is low ("Runtime Low
  // Minutes", "Charge Low Percent"); 0 is off.
  std::uint16_t runtime_low_minutes;
  std::uint8_t charge_low_percent;

  // [Forward Trap]
  std::uint8_t forward_count;
  std::array<ForwardEntry, kForwardCapacity> forwards;

  // [SNMP Server]
  std::uint16_t snmp_port;
  std::uint8_t snmp_access_count;
  std::array<SnmpAccessEntry, kSnmpAccessCapacity> snmp_access;

  // [USM]
  ByteText<16> usm_context;
  std::uint8_t usm_password_mode;  // PasswordMode of "Auth" and "Priv"
  std::uint8_t usm_count;
  std::array<UsmUserEntry, kUsmCapacity> usm_users;

  // [vCenter]
  std::uint32_t vcenter_count;
  std::array<VcenterEntry, kVcenterCapacity> vcenters;

  // [Manageable]
  std::uint32_t manageable;

  // [Ostra]
  std::uint32_t ostra_enable;
  ByteText<32> ostra_power_fail;
  ByteText<32> ostra_battery_low;

  // [Metrics]: the monitoring endpoints /metrics and /api/status.
  std::uint8_t metrics_enable;         // flag; off by default
  std::uint8_t metrics_password_mode;  // PasswordMode of "Token"
  ByteText<64> metrics_token;          // the scrapers' bearer token; empty: none asked
  ByteText<255> metrics_allow;         // addresses and prefixes allowed, by commas or spaces; empty: any

  // [Notify]: the event command, started for every event log entry at or
  // above its level.
  ByteText<255> event_command;  // absolute path of the program; empty: none
  std::uint8_t event_level;     // 0 System .. 3 Severity; default kEventLevelDefault
};

// The agent's settings.
extern AgentSettings g_settings;

// Where a settings record is kept: the record, its agent.ini, the upload
// scratch file, and the format version of the last file read (a file without
// "Version=" keeps it). The agent uses Settings_Store(); tests make their own.
struct SettingsStore {
  AgentSettings* record;
  std::string ini_path;
  std::string upload_path;
  int file_version = 0;
  // When set, an agent.ini made from the defaults gets passwords of its own
  // (Settings_MakeFirstPasswords), listed in this file.
  std::string first_passwords_path = {};
  // Set when those passwords could not be listed: the record holds random
  // passwords nobody knows, and Settings_Save writes nothing, so agent.ini
  // stays missing and the next start makes and lists passwords again.
  bool passwords_unlisted = false;
  // Called on the defaults of an agent.ini made new, before its passwords
  // are made; null: none (a test installation moves its ports there).
  void (*adjust_defaults)(AgentSettings& settings) = nullptr;
};

// The agent's store: g_settings, <install>/agent.ini, <tmp>/agent_tmp.ini.
SettingsStore& Settings_Store();

// Section numbers of the file, in file order; kSectionEnd ends reading.
enum SettingsSection : int {
  kSectionFormat = 0,
  kSectionConfiguration,
  kSectionSystem,
  kSectionWeb,
  kSectionShutdown,
  kSectionReaction,
  kSectionSourceIp,
  kSectionForwardTrap,
  kSectionSnmpServer,
  kSectionUsm,
  kSectionVcenter,
  kSectionManageable,
  kSectionOstra,
  kSectionMetrics,
  kSectionNotify,
  kSectionEnd,
  kSectionCount,
};

// Default patterns of the foreign trap format.
inline constexpr const char kOstraPowerFailDefault[] = "S Mainsfailure";
inline constexpr const char kOstraBatteryLowDefault[] = "S Ua Low";

// Ranges of the numeric settings that are checked when a file is read:
// ports, the reaction delays and the command's lead time (seconds), and the
// number of languages.
inline constexpr long long kPortMax = 65535;
inline constexpr long long kSettingsMaxDelay = 99999;
inline constexpr long long kLanguageCount = 4;

// "Event Level" of section "Notify": its default (Warning and Severity
// entries) and its largest value.
inline constexpr std::uint8_t kEventLevelDefault = 2;
inline constexpr std::uint8_t kEventLevelMax = 3;

// True when the text may be "Event Command": empty (none) or an absolute
// path, without control characters. The program runs without a shell and
// without a search of PATH, so a relative path or a command line would
// never run.
bool Settings_IsEventCommand(std::string_view text);

// The format version written to every file.
inline constexpr int kSettingsFileVersion = 7;

// Directory name of a language under language/ ("English", "Traditional
// Chinese", "Simplified Chinese", "Polish"); index 0 for an index out of range.
const char* Settings_LanguageName(unsigned index);

// Clears the record and sets the defaults; the install date is the local
// date of now. The vCenter list is left as it is.
void Settings_Defaults(AgentSettings& settings, std::time_t now);
void Settings_Defaults();

// The file in the installation directory that lists the passwords an
// installation made for itself.
inline constexpr const char kFirstPasswordsFile[] = "initial-passwords.txt";
// Length of the passwords an installation makes for itself.
inline constexpr std::size_t kFirstPasswordLength = 16;
// Length of the metrics bearer token an installation makes for itself.
inline constexpr std::size_t kMetricsTokenLength = 32;

// A password of `length` characters of the URL-safe alphabet (A-Z, a-z,
// 0-9, '-', '_'), each drawn from RAND_bytes; "" when no random bytes came.
std::string Settings_RandomPassword(std::size_t length);

// Gives the three web accounts and the first SNMPv3 user of the record
// passwords of their own, and the metrics a bearer token, and lists them,
// with the account names, the user and its context, in the file at path (mode 0600, replaced as a whole).
// Returns 1 when they are listed. Returns 0 when the file could not be
// written: the record then holds the new passwords all the same, known to
// nobody, so that no default opens anything; or when no random bytes came:
// the record is then unchanged.
int Settings_MakeFirstPasswords(AgentSettings& settings, const std::string& path);

// The password of web account i listed in the first-passwords file at path,
// or "" when the file or the account's line is missing.
std::string Settings_ListedWebPassword(const std::string& path, std::size_t account);

// Empties the vCenter list (before the settings are loaded at start).
void Settings_ClearVcenter(AgentSettings& settings);

// True when a text would read as an option to the tools of the generated
// VM and vCenter files: it begins with '-' (leading spaces aside).
bool Settings_OptionLike(std::string_view text);
bool Settings_OptionLike(const wchar_t* text);

// True when the VM server or account, or a vCenter server, account or host
// account of the list's entries, is option-like.
bool Settings_HasOptionLike(const AgentSettings& settings);

// The whole file text of the record, as Settings_Save writes it.
std::string Settings_Format(const AgentSettings& settings);

// Writes the store's agent.ini from its record: the text goes to a temporary
// file beside it, is flushed to disk and renamed over agent.ini (mode 0600),
// so a crash leaves the old or the new file. Returns 1, or 0 when it could
// not be written (agent.ini is then unchanged); also 0, writing nothing,
// while the store's first passwords are unlisted.
int Settings_Save(const SettingsStore& store);
int Settings_Save();

// Why the last save (or upload) failed, as the system words it ("No space
// left on device"); empty after one that worked.
const std::string& Settings_SaveError();

// Applies one setting line of the given section to the record. file_version
// receives a "Version=" value.
// A numeric value out of its range (a port outside 1..65535, a delay above
// 99999 or negative, an unknown shutdown type) is not taken: the field keeps
// its value and the key is added to *refused ("Listen Port (Source IP)").
void Settings_ParseLine(AgentSettings& settings, int& file_version, int section, std::string_view line,
                        std::vector<std::string>* refused = nullptr);
void Settings_ParseLine(int section, std::string_view line);

// Applies a whole file's text to the record (headers, comments, lines,
// stopping at "[End]") and sets "Guest Enable" first. No migration.
// An enabled reaction left with a delay of 0 gets its default delay and is
// noted in *refused too.
void Settings_ParseText(AgentSettings& settings, int& file_version, std::string_view text,
                        std::vector<std::string>* refused = nullptr);

// Applies the migration of older file versions to the record; returns 1 when
// anything applied (the file must then be rewritten).
int Settings_Migrate(AgentSettings& settings, int file_version);

// 1 when the text is a whole settings file: it has the section "Format" with
// a "Version=" line and ends with "[End]". An empty, cut or foreign file is
// not whole.
bool Settings_IsWhole(std::string_view text);

// Why an uploaded settings text is refused, "" when it may be applied:
// empty, no closing [End], or a line before [End] that is neither a
// [section], a key=value setting, a ";" comment nor empty ("line 12 is
// ..."). An upload needs no [Format]: it may hold only what it changes.
std::string Settings_UploadProblem(std::string_view text);

// Reads the file at path onto the defaults when it is whole (no migration);
// false, with the record untouched, when it cannot be read or is not whole.
// *text_out receives the text read.
bool Settings_ReadWhole(AgentSettings& record, int& file_version, const std::string& path, std::string* text_out,
                        std::vector<std::string>* refused);

// The copy of the last whole file loaded or saved: "<agent.ini>.last-good".
std::string Settings_LastGoodPath(const SettingsStore& store);

// What Settings_Load found.
enum SettingsLoadResult : int {
  kSettingsDefaulted = 0,         // no file: the defaults, written as a new file
  kSettingsLoaded = 1,            // a whole file was read
  kSettingsDamagedLastGood = 2,   // damaged: moved aside, the last good copy loaded
  kSettingsDamagedDefaults = 3,   // damaged: moved aside, no good copy, the defaults
};

// Reads path (the store's agent.ini when null) onto the defaults (a key the
// file lacks keeps its default) and migrates it, rewriting agent.ini when it
// migrated; a whole file read is kept as the last good copy. A missing file
// gives the defaults and a new agent.ini. A damaged file (not whole, or not
// readable) is renamed to "<path>.damaged-<time>", never
// overwritten; the last good copy is loaded instead, or the defaults, and
// agent.ini is written from them. Returns a SettingsLoadResult; *notes says
// where the damaged file went and which values were out of range.
// When the store names a first-passwords file, an agent.ini made from the
// defaults is written only after its passwords are made and listed there.
struct SettingsLoadNotes {
  std::string damaged_path;          // "" when none was moved aside
  std::vector<std::string> refused;  // keys whose values took the default
  int first_passwords = 0;           // 1 listed, -1 could not be made or listed, 0 not asked
};
int Settings_Load(SettingsStore& store, const char* path = nullptr, SettingsLoadNotes* notes = nullptr);
int Settings_Load(const char* path = nullptr);

// One line per key of agent.ini whose value differs between the records, in
// file order: "[Web] Login Retry: 3 -> 5"; a key that appears or goes has
// "(none)" on its side; a password, community or token is named only
// ("[Web] Password0 changed"). Long values are cut. Empty when equal.
std::vector<std::string> Settings_DescribeChanges(const AgentSettings& before, const AgentSettings& after);

// The changes joined by "; " into at most limit characters; those that do
// not fit are counted: " (and 3 more)".
std::string Settings_ChangeText(const std::vector<std::string>& changes, std::size_t limit);

// The room of the change text in one event log entry.
inline constexpr std::size_t kSettingsChangeTextLimit = 380;

// Records an accepted change at level 1: "Settings changed by <who> from
// <address>: <changes>", with the address as the entry's source. `who`
// names the account (web account "admin", SNMP user "manager", or the SNMP
// access entry whose community was used, never the community). Returns the
// number of changed keys; nothing is recorded when there is none.
int Settings_RecordChanges(const AgentSettings& before, const AgentSettings& after, const char* address,
                           const std::string& who);

// True when the text is an IPv4 address in dotted form or an IPv6 address,
// the forms the trap receiver, the poll, the forwarding and the SNMP agent
// read (0.0.0.0 and :: too: an SNMP access entry takes them as any address).
// Host names, prefixes, zones and empty texts are not addresses.
bool Settings_IsAddress(std::string_view text);

// An address of a source, forwarding target or SNMP access entry that is not
// an address (Settings_IsAddress), with its list and entry number from 1.
struct SettingsBadAddress {
  const char* list;  // "UPS source", "Trap forwarding target", "SNMP access entry"
  std::size_t entry;
  std::string value;
};
std::vector<SettingsBadAddress> Settings_BadAddresses(const AgentSettings& settings);

// "UPS source 2 has the address "bogus host!", which is not an IPv4 or IPv6
// address".
std::string Settings_BadAddressText(const SettingsBadAddress& bad);

// Applies an uploaded settings file of length bytes: it is kept in the
// upload scratch file while it is checked and read, and applied only when it
// holds a line beginning with "[End]"; then agent.ini is rewritten. Keys
// missing from the upload keep their values. Returns 1 when applied, 0 when
// the file is not a settings file, -1 when it could not be stored or agent.ini
// could not be written (Settings_SaveError says why; nothing is applied). The
// scratch file is removed in every case. A file that would leave a source,
// forwarding target or SNMP access entry without an address is not applied
// either: 0, with *refusal saying which (Settings_BadAddressText).
int Settings_Import(SettingsStore& store, const char* data, std::size_t length, std::string* refusal = nullptr);
int Settings_Import(const char* data, std::size_t length);
