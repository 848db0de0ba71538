// agent.ini: the text form of the settings record, the tolerant line reader,
// the migration of older versions, the crash-safe rewrite and the batch
// upload. The writer and the reader are pure functions over text; only
// Settings_Save, Settings_Load and Settings_Import touch files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "config/settings.h"
#include "crypto/crypto.h"
#include "util/file_util.h"

namespace {

// Lines are read in pieces of at most this many bytes. It is well above the
// longest line the writer produces (a full "VM List" entry), so every value
// written is read back whole.
constexpr std::size_t kLinePiece = 8191;

constexpr const char* kSectionNames[kSectionCount] = {
    "Format", "Configuration", "System",  "Web",    "Shutdown",   "Reaction", "Source IP",
    "Forward Trap", "SNMP Server", "USM", "vCenter", "Manageable", "Ostra", "Metrics", "Notify", "End",
};

// One entry of the g_crypto table stands for the whole: while Text_Encode is null, Crypto_Init has
// yet to fill it. Both password conversions call this before they use the table.
void ensure_crypto() {
  if (!g_crypto.Text_Encode) Crypto_Init();
}

// ---------------------------------------------------------------------------
// Text conversions
// ---------------------------------------------------------------------------

// A value never spans lines: a line break inside a text would let the text
// plant settings of its own when the file is read back.
void append_value(std::string& out, std::string_view value) {
  // Each break character is replaced on its own, so "a\r\nb" is written with two spaces between a
  // and b. The original break does not come back on reading.
  for (char c : value) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
}

// The text of a fixed field up to its first zero byte, or all N bytes when there is none, so a
// completely filled field is not read past its end. The view points into the field and lives only
// as long as the record.
template <std::size_t N>
std::string_view byte_text(const std::array<char, N>& field) {
  return std::string_view(field.data(), ::strnlen(field.data(), N));
}

// The locale's multibyte form of a wide text; a character the locale cannot
// express becomes '?'.
template <std::size_t N>
std::string multibyte(const std::array<wchar_t, N>& field) {
  std::string out;
  std::mbstate_t state{};
  char buf[MB_LEN_MAX];
  for (std::size_t i = 0; i < N && field[i] != L'\0'; ++i) {
    std::size_t n = std::wcrtomb(buf, field[i], &state);
    if (n == static_cast<std::size_t>(-1)) {
      out.push_back('?');
      // After a failed conversion the shift state is unspecified, so it starts afresh before the
      // next character.
      state = std::mbstate_t{};
      continue;
    }
    out.append(buf, n);
  }
  return out;
}

// At most N - 1 characters of the multibyte value; conversion stops at a
// sequence the locale does not accept. The rest of the field is cleared.
template <std::size_t N>
void set_wide(std::array<wchar_t, N>& field, std::string_view value) {
  std::mbstate_t state{};
  std::size_t count = 0;
  // One element is held back for the terminator: a field of 4 takes at most 3 characters, whatever
  // number of bytes those need.
  while (count + 1 < N && !value.empty()) {
    wchar_t wc = 0;
    std::size_t n = std::mbrtowc(&wc, value.data(), value.size(), &state);
    // Ends at a zero character (0), an invalid sequence (-1) or one cut off by the end of the
    // value (-2). The characters converted so far are kept.
    if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) break;
    field[count++] = wc;
    value.remove_prefix(n);
  }
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(count), field.end(), L'\0');
}

// At most N - 1 bytes, up to a zero byte; the rest of the field is cleared.
template <std::size_t N>
void set_bytes(std::array<char, N>& field, std::string_view value) {
  // The length is limited first and the zero byte looked for within that limit, because a view
  // need not be terminated. With N = 16, a value of 20 bytes is cut to 15 and element 15 becomes
  // the terminator.
  std::size_t n = std::min(value.size(), N - 1);
  n = ::strnlen(value.data(), n);
  std::memcpy(field.data(), value.data(), n);
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(n), field.end(), '\0');
}

// The usual decimal conversion: leading white space, a sign, digits; anything
// else ends the number, no digits give 0. Saturates instead of overflowing.
long long parse_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Once the value has reached LLONG_MAX / 100, further digits are skipped but still consumed.
    // The result stays far from the limits of long long, so the negation at the end cannot
    // overflow, and a very long number remains large enough to fail the range checks of the
    // callers.
    if (value < LLONG_MAX / 100) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// A number stored into a field of type T, keeping its low bits as a C
// conversion does.
template <typename T>
T number_as(std::string_view text) {
  // Nothing is checked here: for an 8-bit field 260 becomes 4 and -1 becomes 255. Keys that need a
  // range go through LineMatch::Number instead.
  return static_cast<T>(static_cast<unsigned long long>(parse_number(text)));
}

// A list count compared as written, before it is narrowed to its field: 260
// sources means too many, not 4. Negative counts read as 0.
long long list_count(std::string_view text) { return std::max(parse_number(text), 0LL); }

// "Yes" in any case is set; anything else is clear.
std::uint8_t parse_flag(std::string_view value) {
  // Setting bit 0x20 folds an ASCII capital to its small letter, so "YES" and "yes" both count.
  // The length test comes first, which keeps the three index accesses inside the view.
  return value.size() == 3 && (value[0] | 0x20) == 'y' && (value[1] | 0x20) == 'e' && (value[2] | 0x20) == 's' ? 1 : 0;
}

// Unlike parse_flag this compares exact case: "yes" is not "Yes" and reads as plain, as does any
// other unknown word. The words must agree with those of mode_name.
std::uint8_t parse_mode(std::string_view value) {
  if (value == "Yes") return kPasswordEncoded;
  if (value == "Advanced") return kPasswordAdvanced;
  return kPasswordPlain;
}

// Null for a mode without a name. Settings_Format then leaves out both the "Password Encrypt="
// line and the passwords it governs, since a reader could not tell how they were encoded.
const char* mode_name(std::uint8_t mode) {
  switch (mode) {
    case kPasswordPlain: return "No";
    case kPasswordEncoded: return "Yes";
    case kPasswordAdvanced: return "Advanced";
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Password encodings
// ---------------------------------------------------------------------------

std::string encode_password(std::uint8_t mode, std::string_view plain) {
  if (mode == kPasswordPlain) return std::string(plain);
  ensure_crypto();
  std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
  if (mode == kPasswordAdvanced) {
    // Rounds up to whole cipher blocks and fills with zeros. With 16-byte blocks a password of 20
    // bytes gives (20 + 15) / 16 * 16 = 32, one of 16 stays 16, and an empty one stays empty. The
    // length is not stored; decode_password finds the end at the first zero byte.
    bytes.resize((bytes.size() + kAesBlockSize - 1) / kAesBlockSize * kAesBlockSize, 0);
    for (std::size_t i = 0; i < bytes.size(); i += kAesBlockSize)
      g_crypto.Aes256_EncryptBlock(bytes.data() + i, Crypto_AesKey().data());
  }
  std::string text(Text_EncodedSize(bytes.size()), '\0');
  // The buffer is sized by Text_EncodedSize and then cut to the count the encoder reports, so no
  // spare zero bytes reach the file.
  std::size_t n = g_crypto.Text_Encode(text.data(), text.size(), bytes.data(), bytes.size());
  text.resize(n);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

// The plain password of a stored value; text that does not decode gives an
// empty password.
std::string decode_password(std::uint8_t mode, std::string_view value) {
  std::string plain;
  if (mode == kPasswordEncoded || mode == kPasswordAdvanced) {
    ensure_crypto();
    // Room for three bytes per four characters plus one: a value of 44 characters gets 44 / 4 * 3
    // + 1 = 34 bytes.
    std::vector<std::uint8_t> bytes(value.size() / 4 * 3 + 1);
    std::size_t n = g_crypto.Text_Decode(bytes.data(), bytes.size(), value.data(), value.size());
    if (mode == kPasswordAdvanced) {
      // Only whole blocks inside the n decoded bytes are decrypted, in place. The condition keeps
      // a shortened value from running the cipher over the end of the decoded data.
      for (std::size_t i = 0; i + kAesBlockSize <= n; i += kAesBlockSize)
        g_crypto.Aes256_DecryptBlock(bytes.data() + i, Crypto_AesKey().data());
    }
    plain.assign(reinterpret_cast<const char*>(bytes.data()), n);
    OPENSSL_cleanse(bytes.data(), bytes.size());
  } else {
    plain.assign(value);
  }
  // Cuts at the first zero byte, which removes the block padding of the advanced mode. Because of
  // this a password cannot contain a zero byte.
  plain.resize(::strnlen(plain.c_str(), plain.size()));
  // In encoded mode a single line break at the end of the decoded text is dropped. The other modes
  // keep it.
  if (mode == kPasswordEncoded && !plain.empty() && (plain.back() == '\n' || plain.back() == '\r')) plain.pop_back();
  return plain;
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

class Writer {
 public:
  void Header(const char* name) {
    out_ += '[';
    out_ += name;
    out_ += "]\n";
  }
  void Number(const char* key, long long value) {
    out_ += key;
    // Values are written as a signed 32-bit number whatever the type of the field; an unsigned
    // 4294967295 would appear as -1.
    out_ += std::to_string(static_cast<int>(value));
    out_ += '\n';
  }
  void Flag(const char* key, unsigned value) { Text(key, value ? "Yes" : "No"); }
  void Text(const char* key, std::string_view value) {
    out_ += key;
    append_value(out_, value);
    out_ += '\n';
  }
  void EntryText(const char* stem, std::size_t n, std::string_view value) {
    out_ += stem;
    out_ += std::to_string(n);
    out_ += '=';
    append_value(out_, value);
    out_ += '\n';
  }
  void EntryNumber(const char* stem, std::size_t n, long long value) {
    EntryText(stem, n, std::to_string(static_cast<int>(value)));
  }
  // Moves the text out, so it is called once, as the last step.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

void write_reaction(Writer& w, const ReactionSetting& r, const char* enable_key, const char* delay_key) {
  w.Flag(enable_key, r.enable);
  w.Number(delay_key, static_cast<std::int32_t>(r.delay));
}

}  // namespace

std::string Settings_Format(const AgentSettings& s) {
  Writer w;
  w.Header("Format");
  w.Number("Version=", kSettingsFileVersion);
  w.Text("Restart=", "No");

  w.Header("Configuration");
  w.Flag("Stop Service=", s.stop_service);
  w.Number("Language=", s.language);

  w.Header("System");
  w.Text("Install Date=", multibyte(s.install_date));
  w.Text("Location=", multibyte(s.location));
  w.Text("Description=", multibyte(s.description));
  w.Text("Contactor=", multibyte(s.contactor));
  w.Text("Name=", multibyte(s.name));

  w.Header("Web");
  w.Number("HTTP Port=", s.http_port);
  w.Number("HTTPS Port=", s.https_port);
  w.Flag("Enable HTTP=", s.web_listeners & kWebListenHttp);
  w.Flag("Enable HTTPS=", s.web_listeners & kWebListenHttps);
  w.Flag("Force HTTPS=", s.force_https);
  w.Number("Web Refresh=", s.web_refresh);
  const char* web_mode = mode_name(s.web_password_mode);
  if (web_mode) w.Text("Password Encrypt=", web_mode);
  for (std::size_t i = 0; i < kWebAccountCount; ++i) {
    w.EntryText("User", i, multibyte(s.web_accounts[i].user));
    if (web_mode) w.EntryText("Password", i, encode_password(s.web_password_mode, multibyte(s.web_accounts[i].password)));
  }
  w.Text("Enable Login Lock=", s.login_lock ? "Enable" : "Disable");
  w.Number("Login Retry=", s.login_retry);
  w.Number("Locak Time=", s.lock_time);

  w.Header("Shutdown");
  w.Number("Type=", s.shutdown_type);
  write_reaction(w, s.reactions[kReactionPowerFail], "Power Fail Enable=", "Power Fail Delay=");
  write_reaction(w, s.reactions[kReactionBatteryLow], "Battery Low Enable=", "Battery Low Delay=");
  write_reaction(w, s.reactions[kReactionOverload], "Overload Enable=", "Overload Delay=");
  write_reaction(w, s.reactions[kReactionBypass], "Bypass Enable=", "Bypass Delay=");
  write_reaction(w, s.reactions[kReactionSmartShutdown], "Smart Shutdown Enable=", "Smart Shutdown Delay=");
  w.Flag("VM Enable=", s.vm_enable);
  w.Number("VM Type=", s.vm_type);
  w.Text("VM Server=", multibyte(s.vm_server));
  w.Text("VM Account=", multibyte(s.vm_account));
  const char* vm_mode = mode_name(s.vm_password_mode);
  if (vm_mode) {
    w.Text("Password Encrypt=", vm_mode);
    w.Text("VM Password=", encode_password(s.vm_password_mode, multibyte(s.vm_password)));
  }
  w.Flag("Guest Enable=", s.guest_enable);
  w.Flag("Exit Maintenance=", s.exit_maintenance);
  w.Number("Exit Delay=", s.exit_delay);
  w.Number("Command Timeout=", s.command_timeout);

  w.Header("Reaction");
  w.Flag("Notify Message Enable=", s.notify_enable);
  w.Number("Notify Message Period=", s.notify_period);
  w.Flag("Execute Command Enable=", s.command_enable);
  w.Number("Execute Command Before=", static_cast<std::int32_t>(s.command_before));
  w.Text("Execute Command File=", multibyte(s.command_file));

  w.Header("Source IP");
  w.Number("Listen Port=", s.trap_port);
  w.Number("Logical=", s.logical);
  std::size_t sources = std::min<std::size_t>(s.source_count, kSourceCapacity);
  w.Number("Number=", static_cast<long long>(sources));
  for (std::size_t i = 0; i < sources; ++i) {
    w.EntryText("IP", i + 1, byte_text(s.sources[i].ip));
    w.EntryText("Community", i + 1, byte_text(s.sources[i].community));
    w.EntryText("USM User", i + 1, byte_text(s.sources[i].usm_user));
    w.EntryNumber("Poll", i + 1, s.sources[i].poll);
    w.EntryNumber("Poll Port", i + 1, s.sources[i].poll_port);
  }
  w.Flag("Lost On Battery Shutdown=", s.poll_lost_shutdown);
  w.Number("Runtime Low Minutes=", s.runtime_low_minutes);
  w.Number("Charge Low Percent=", s.charge_low_percent);

  w.Header("Forward Trap");
  std::size_t forwards = std::min<std::size_t>(s.forward_count, kForwardCapacity);
  w.Number("Number=", static_cast<long long>(forwards));
  for (std::size_t i = 0; i < forwards; ++i) {
    w.EntryText("IP", i + 1, byte_text(s.forwards[i].ip));
    w.EntryNumber("Port", i + 1, s.forwards[i].port);
  }

  w.Header("SNMP Server");
  w.Number("Listen Port=", s.snmp_port);
  std::size_t access = std::min<std::size_t>(s.snmp_access_count, kSnmpAccessCapacity);
  w.Number("Number=", static_cast<long long>(access));
  for (std::size_t i = 0; i < access; ++i) {
    w.EntryText("IP", i + 1, byte_text(s.snmp_access[i].ip));
    w.EntryText("Community", i + 1, byte_text(s.snmp_access[i].community));
    w.EntryNumber("Permission", i + 1, s.snmp_access[i].permission);
  }

  w.Header("USM");
  w.Text("Context Name=", byte_text(s.usm_context));
  const char* usm_mode = mode_name(s.usm_password_mode);
  if (usm_mode) w.Text("Password Encrypt=", usm_mode);
  std::size_t users = std::min<std::size_t>(s.usm_count, kUsmCapacity);
  w.Number("Number=", static_cast<long long>(users));
  for (std::size_t i = 0; i < users; ++i) {
    const UsmUserEntry& u = s.usm_users[i];
    w.EntryText("User", i + 1, byte_text(u.user));
    w.EntryNumber("Security", i + 1, u.security);
    if (usm_mode) {
      w.EntryText("Auth", i + 1, encode_password(s.usm_password_mode, byte_text(u.auth)));
      w.EntryText("Priv", i + 1, encode_password(s.usm_password_mode, byte_text(u.priv)));
    }
    w.EntryNumber("Permission", i + 1, u.permission);
  }

  w.Header("vCenter");
  std::size_t vcenters = std::min<std::size_t>(s.vcenter_count, kVcenterCapacity);
  w.Number("Number=", static_cast<long long>(vcenters));
  for (std::size_t i = 0; i < vcenters; ++i) {
    const VcenterEntry& v = s.vcenters[i];
    w.EntryText("vCenter", i + 1, byte_text(v.host));
    w.EntryText("Account", i + 1, byte_text(v.account));
    if (vm_mode) w.EntryText("Password", i + 1, encode_password(s.vm_password_mode, byte_text(v.password)));
    w.EntryText("Host Account", i + 1, byte_text(v.host_account));
    if (vm_mode)
      w.EntryText("Host Password", i + 1, encode_password(s.vm_password_mode, byte_text(v.host_password)));
    w.EntryText("VM List", i + 1, byte_text(v.vm_list));
  }

  w.Header("Manageable");
  w.Flag("Enable=", s.manageable);

  w.Header("Ostra");
  w.Flag("Enable=", s.ostra_enable);
  w.Text("PowerFail=", byte_text(s.ostra_power_fail));
  w.Text("BatteryLow=", byte_text(s.ostra_battery_low));

  w.Header("Metrics");
  w.Flag("Enable=", s.metrics_enable);
  const char* metrics_mode = mode_name(s.metrics_password_mode);
  if (metrics_mode) {
    w.Text("Password Encrypt=", metrics_mode);
    w.Text("Token=", encode_password(s.metrics_password_mode, byte_text(s.metrics_token)));
  }
  w.Text("Allow=", byte_text(s.metrics_allow));

  w.Header("Notify");
  w.Text("Event Command=", byte_text(s.event_command));
  w.Number("Event Level=", s.event_level);

  w.Header("End");
  return w.Take();
}

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

namespace {

// Finds the first key of a section that the line begins with. Once a key
// has matched, later keys are not tried; a matched line without "=" is
// ignored.
class LineMatch {
 public:
  LineMatch(std::string_view line, int section, std::vector<std::string>* refused)
      : line_(line), section_(section), refused_(refused) {}

  // A numeric key whose value must lie in lo..hi. Out of range, the field
  // keeps its value (the default, on a load) and the key is noted.
  template <typename T>
  bool Number(std::string_view key, T& field, long long lo, long long hi) {
    std::string_view value;
    if (!Key(key, value)) return false;
    long long number = parse_number(value);
    if (number >= lo && number <= hi)
      field = static_cast<T>(number);
    else
      Refuse(key);
    return true;
  }

  // Notes a key whose value was not taken: "Listen Port (Source IP)".
  void Refuse(std::string_view key) {
    // Callers that do not want the list pass null.
    if (!refused_) return;
    if (key.ends_with('=')) key.remove_suffix(1);
    refused_->push_back(std::string(key) + " (" + kSectionNames[section_] + ")");
  }

  bool Key(std::string_view key, std::string_view& value) {
    if (matched_ || !line_.starts_with(key)) return false;
    // Set before the value is looked at, so that the line counts as used even when the value is
    // then rejected.
    matched_ = true;
    return ValueAfterEquals(value);
  }

  // A list key: the stem, the entry number, "=" and the value. Only entries
  // numbered first..last are accepted.
  bool Entry(std::string_view stem, long long first, long long last, std::size_t& index, std::string_view& value) {
    if (matched_ || !line_.starts_with(stem)) return false;
    matched_ = true;
    if (!ValueAfterEquals(value)) return false;
    long long number = parse_number(line_.substr(stem.size()));
    if (number < first || number > last) return false;
    index = static_cast<std::size_t>(number);
    return true;
  }

 private:
  bool ValueAfterEquals(std::string_view& value) {
    // Splits at the first "=", so a value may itself contain "=", as encoded text or a token can.
    std::size_t eq = line_.find('=');
    if (eq == std::string_view::npos) return false;
    value = line_.substr(eq + 1);
    return true;
  }
  std::string_view line_;
  int section_;
  std::vector<std::string>* refused_;
  bool matched_ = false;
};

// Decodes into a temporary, stores what fits and wipes the temporary. The record therefore holds
// the plain password, and the mode only decides how it is written the next time.
template <std::size_t N>
void set_wide_password(std::array<wchar_t, N>& field, std::uint8_t mode, std::string_view value) {
  std::string plain = decode_password(mode, value);
  set_wide(field, plain);
  OPENSSL_cleanse(plain.data(), plain.size());
}

template <std::size_t N>
void set_byte_password(std::array<char, N>& field, std::uint8_t mode, std::string_view value) {
  std::string plain = decode_password(mode, value);
  set_bytes(field, plain);
  OPENSSL_cleanse(plain.data(), plain.size());
}

// The mode in force when a "Password" line arrives is the one used to decode it, so "Password
// Encrypt=" has to come earlier in the section. That key is also tried before the "Password" stem,
// which would otherwise match it and use up the line.
void parse_web(AgentSettings& s, LineMatch& m) {
  std::string_view v;
  std::size_t n = 0;
  m.Number("HTTP Port=", s.http_port, 1, kPortMax);
  m.Number("HTTPS Port=", s.https_port, 1, kPortMax);
  if (m.Key("Enable HTTP=", v))
    s.web_listeners = parse_flag(v) ? (s.web_listeners | kWebListenHttp) : (s.web_listeners & ~kWebListenHttp);
  else if (m.Key("Enable HTTPS=", v))
    s.web_listeners = parse_flag(v) ? (s.web_listeners | kWebListenHttps) : (s.web_listeners & ~kWebListenHttps);
  else if (m.Key("Force HTTPS=", v)) s.force_https = parse_flag(v);
  else if (m.Key("Web Refresh=", v)) s.web_refresh = number_as<std::uint16_t>(v);
  else if (m.Key("Password Encrypt=", v)) s.web_password_mode = parse_mode(v);
  else if (m.Entry("User", 0, kWebAccountCount - 1, n, v)) set_wide(s.web_accounts[n].user, v);
  else if (m.Entry("Password", 0, kWebAccountCount - 1, n, v))
    set_wide_password(s.web_accounts[n].password, s.web_password_mode, v);
  else if (m.Key("Enable Login Lock=", v)) s.login_lock = v == "Enable" ? 1 : 0;
  else if (m.Key("Login Retry=", v)) s.login_retry = number_as<std::uint16_t>(v);
  else if (m.Key("Locak Time=", v)) s.lock_time = number_as<std::uint16_t>(v);
}

// The five reactions are handled by table; the rows follow the kReaction indexes, since the row
// number selects the element of s.reactions. The first match returns early. After the loop, the
// single Number calls can stand beside the chain because a line matches only once.
void parse_shutdown(AgentSettings& s, LineMatch& m) {
  static constexpr struct {
    const char* enable;
    const char* delay;
  } kReactionKeys[kReactionCount] = {
      {"Power Fail Enable=", "Power Fail Delay="},
      {"Battery Low Enable=", "Battery Low Delay="},
      {"Overload Enable=", "Overload Delay="},
      {"Bypass Enable=", "Bypass Delay="},
      {"Smart Shutdown Enable=", "Smart Shutdown Delay="},
  };
  std::string_view v;
  if (m.Number("Type=", s.shutdown_type, 0, 2)) return;
  for (std::size_t r = 0; r < kReactionCount; ++r) {
    if (m.Key(kReactionKeys[r].enable, v)) {
      s.reactions[r].enable = parse_flag(v);
      return;
    }
    if (m.Number(kReactionKeys[r].delay, s.reactions[r].delay, 0, kSettingsMaxDelay)) return;
  }
  if (m.Key("VM Enable=", v)) s.vm_enable = parse_flag(v);
  m.Number("VM Type=", s.vm_type, 0, 4);
  if (m.Key("VM Server=", v)) set_wide(s.vm_server, v);
  else if (m.Key("VM Account=", v)) set_wide(s.vm_account, v);
  else if (m.Key("Password Encrypt=", v)) s.vm_password_mode = parse_mode(v);
  else if (m.Key("VM Password=", v)) set_wide_password(s.vm_password, s.vm_password_mode, v);
  else if (m.Key("Guest Enable=", v)) s.guest_enable = parse_flag(v);
  else if (m.Key("Exit Maintenance=", v)) s.exit_maintenance = parse_flag(v);
  m.Number("Exit Delay=", s.exit_delay, 0, UINT16_MAX);
  // Zero is refused here, unlike for the exit delay above: a command timeout lies between 1
  // second-count unit and 86400.
  m.Number("Command Timeout=", s.command_timeout, 1, 86400);
}

void parse_usm(AgentSettings& s, LineMatch& m) {
  std::string_view v;
  std::size_t n = 0;
  // Taken from the record on every line, so entries are accepted only up to the count read so far.
  // Entries ahead of "Number=" are measured against the count the record already had.
  long long count = s.usm_count;
  if (m.Key("Context Name=", v)) set_bytes(s.usm_context, v);
  else if (m.Key("Password Encrypt=", v)) s.usm_password_mode = parse_mode(v);
  else if (m.Key("Number=", v)) {
    long long number = list_count(v);
    // A count above the capacity is ignored and the earlier count stays, whereas the trap and SNMP
    // lists cut theirs to the capacity.
    if (number <= static_cast<long long>(kUsmCapacity)) s.usm_count = static_cast<std::uint8_t>(number);
  } else if (m.Entry("User", 1, count, n, v)) set_bytes(s.usm_users[n - 1].user, v);
  else if (m.Entry("Security", 1, count, n, v)) s.usm_users[n - 1].security = number_as<std::uint8_t>(v);
  else if (m.Entry("Auth", 1, count, n, v)) set_byte_password(s.usm_users[n - 1].auth, s.usm_password_mode, v);
  else if (m.Entry("Priv", 1, count, n, v)) set_byte_password(s.usm_users[n - 1].priv, s.usm_password_mode, v);
  else if (m.Entry("Permission", 1, count, n, v)) s.usm_users[n - 1].permission = number_as<std::uint8_t>(v);
}

// Works like parse_usm, including the count that is ignored when too large. Passwords are decoded
// with vm_password_mode, which the Shutdown section sets, so that section must have been read
// before this one.
void parse_vcenter(AgentSettings& s, LineMatch& m) {
  std::string_view v;
  std::size_t n = 0;
  long long count = s.vcenter_count;
  if (m.Key("Number=", v)) {
    long long number = list_count(v);
    if (number <= static_cast<long long>(kVcenterCapacity)) s.vcenter_count = static_cast<std::uint32_t>(number);
  } else if (m.Entry("vCenter", 1, count, n, v)) set_bytes(s.vcenters[n - 1].host, v);
  else if (m.Entry("Account", 1, count, n, v)) set_bytes(s.vcenters[n - 1].account, v);
  else if (m.Entry("Password", 1, count, n, v))
    set_byte_password(s.vcenters[n - 1].password, s.vm_password_mode, v);
  else if (m.Entry("Host Account", 1, count, n, v)) set_bytes(s.vcenters[n - 1].host_account, v);
  else if (m.Entry("Host Password", 1, count, n, v))
    set_byte_password(s.vcenters[n - 1].host_password, s.vm_password_mode, v);
  else if (m.Entry("VM List", 1, count, n, v)) set_bytes(s.vcenters[n - 1].vm_list, v);
}

// Calls line(piece) for every line piece of the text, as a line reader with
// a buffer of kLinePiece bytes sees them: a longer line comes in several
// pieces, and a piece ends at its first zero byte. Stops when line returns
// false.
template <typename LineFunction>
void for_each_line(std::string_view text, LineFunction line) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A piece ends after its line feed or at the limit, whichever comes first, and always takes at
    // least one byte, so the loop ends. A line of 10000 bytes arrives as 8191 bytes and then the
    // rest, and the second piece is handled as a line of its own.
    std::size_t limit = std::min(text.size(), pos + kLinePiece);
    std::size_t end = text.find('\n', pos);
    end = (end == std::string_view::npos || end >= limit) ? limit : end + 1;
    std::string_view piece = text.substr(pos, end - pos);
    // The position moves on by the full piece before the piece is cut at a zero byte; the bytes
    // behind the zero are skipped rather than read as another line.
    pos = end;
    piece = piece.substr(0, ::strnlen(piece.data(), piece.size()));
    if (!line(piece)) return;
  }
}

}  // namespace

void Settings_ParseLine(AgentSettings& s, int& file_version, int section, std::string_view line,
                        std::vector<std::string>* refused) {
  LineMatch m(line, section >= 0 && section < kSectionCount ? section : 0, refused);
  std::string_view v;
  std::size_t n = 0;
  switch (section) {
    case kSectionFormat:
      if (m.Key("Version=", v)) file_version = number_as<std::int32_t>(v);
      break;
    case kSectionConfiguration:
      if (m.Key("Stop Service=", v)) s.stop_service = parse_flag(v);
      m.Number("Language=", s.language, 0, kLanguageCount - 1);
      break;
    case kSectionSystem:
      if (m.Key("Install Date=", v)) set_wide(s.install_date, v);
      else if (m.Key("Location=", v)) set_wide(s.location, v);
      else if (m.Key("Description=", v)) set_wide(s.description, v);
      else if (m.Key("Contactor=", v)) set_wide(s.contactor, v);
      else if (m.Key("Name=", v)) set_wide(s.name, v);
      break;
    case kSectionWeb:
      parse_web(s, m);
      break;
    case kSectionShutdown:
      parse_shutdown(s, m);
      break;
    case kSectionReaction:
      if (m.Key("Notify Message Enable=", v)) s.notify_enable = parse_flag(v);
      m.Number("Notify Message Period=", s.notify_period, 0, UINT16_MAX);
      if (m.Key("Execute Command Enable=", v)) s.command_enable = parse_flag(v);
      m.Number("Execute Command Before=", s.command_before, 0, kSettingsMaxDelay);
      if (m.Key("Execute Command File=", v)) set_wide(s.command_file, v);
      break;
    case kSectionSourceIp:
      // Entries are taken up to the capacity whatever the count says; a
      // count above the capacity is cut to it.
      m.Number("Listen Port=", s.trap_port, 1, kPortMax);
      m.Number("Logical=", s.logical, 0, 1);
      if (m.Key("Number=", v))
        s.source_count = static_cast<std::uint8_t>(std::min<long long>(list_count(v), kSourceCapacity));
      else if (m.Entry("IP", 1, kSourceCapacity, n, v)) set_bytes(s.sources[n - 1].ip, v);
      else if (m.Entry("Community", 1, kSourceCapacity, n, v)) set_bytes(s.sources[n - 1].community, v);
      else if (m.Entry("USM User", 1, kSourceCapacity, n, v)) set_bytes(s.sources[n - 1].usm_user, v);
      else if (m.Entry("Poll Port", 1, kSourceCapacity, n, v)) {
        long long port = parse_number(v);
        if (port >= 1 && port <= kPortMax) s.sources[n - 1].poll_port = static_cast<std::uint16_t>(port);
        else m.Refuse("Poll Port" + std::to_string(n));
      } else if (m.Entry("Poll", 1, kSourceCapacity, n, v)) {
        long long period = parse_number(v);
        if (period >= 0 && period <= kPollMaxPeriod) s.sources[n - 1].poll = static_cast<std::uint32_t>(period);
        else m.Refuse("Poll" + std::to_string(n));
      } else if (m.Key("Lost On Battery Shutdown=", v)) {
        s.poll_lost_shutdown = parse_flag(v);
      } else if (!m.Number("Runtime Low Minutes=", s.runtime_low_minutes, 0, kRuntimeLowMinutesMax)) {
        m.Number("Charge Low Percent=", s.charge_low_percent, 0, kChargeLowPercentMax);
      }
      break;
    case kSectionForwardTrap:
      if (m.Key("Number=", v)) s.forward_count = static_cast<std::uint8_t>(std::min<long long>(list_count(v), kForwardCapacity));
      else if (m.Entry("IP", 1, s.forward_count, n, v)) set_bytes(s.forwards[n - 1].ip, v);
      else if (m.Entry("Port", 1, s.forward_count, n, v)) {
        long long port = parse_number(v);
        if (port >= 1 && port <= kPortMax) s.forwards[n - 1].port = static_cast<std::uint16_t>(port);
        else m.Refuse("Port" + std::to_string(n));
      }
      break;
    case kSectionSnmpServer:
      m.Number("Listen Port=", s.snmp_port, 1, kPortMax);
      if (m.Key("Number=", v))
        s.snmp_access_count = static_cast<std::uint8_t>(std::min<long long>(list_count(v), kSnmpAccessCapacity));
      else if (m.Entry("IP", 1, s.snmp_access_count, n, v)) set_bytes(s.snmp_access[n - 1].ip, v);
      else if (m.Entry("Community", 1, s.snmp_access_count, n, v)) set_bytes(s.snmp_access[n - 1].community, v);
      else if (m.Entry("Permission", 1, s.snmp_access_count, n, v))
        s.snmp_access[n - 1].permission = number_as<std::uint8_t>(v);
      break;
    case kSectionUsm:
      parse_usm(s, m);
      break;
    case kSectionVcenter:
      parse_vcenter(s, m);
      break;
    case kSectionManageable:
      if (m.Key("Enable=", v)) s.manageable = parse_flag(v);
      break;
    case kSectionOstra:
      if (m.Key("Enable=", v)) s.ostra_enable = parse_flag(v);
      else if (m.Key("PowerFail=", v)) set_bytes(s.ostra_power_fail, v);
      else if (m.Key("BatteryLow=", v)) set_bytes(s.ostra_battery_low, v);
      break;
    case kSectionMetrics:
      if (m.Key("Enable=", v)) s.metrics_enable = parse_flag(v);
      else if (m.Key("Password Encrypt=", v)) s.metrics_password_mode = parse_mode(v);
      else if (m.Key("Token=", v)) set_byte_password(s.metrics_token, s.metrics_password_mode, v);
      else if (m.Key("Allow=", v)) set_bytes(s.metrics_allow, v);
      break;
    case kSectionNotify:
      if (m.Key("Event Command=", v)) {
        // A path the agent could not start is not taken.
        if (Settings_IsEventCommand(v) && v.size() < s.event_command.size()) set_bytes(s.event_command, v);
        else m.Refuse("Event Command=");
      } else {
        m.Number("Event Level=", s.event_level, 0, kEventLevelMax);
      }
      break;
    default:
      break;
  }
}

// The same step on the process-wide store, so the version and record found there are updated
// together.
void Settings_ParseLine(int section, std::string_view line) {
  SettingsStore& store = Settings_Store();
  Settings_ParseLine(*store.record, store.file_version, section, line);
}

namespace {

// Walks the file's lines by section as the reader does: comments skipped,
// headers switching the section (an unknown one keeps it), reading stopped
// at "[End]". line(section, text) gets every other line. Returns true when
// "[End]" was reached.
template <typename SectionLine>
bool walk_sections(std::string_view text, SectionLine line_of) {
  int section = kSectionFormat;
  bool ended = false;
  for_each_line(text, [&](std::string_view line) {
    // Removes at most two trailing break characters, enough for "\r\n". Other white space at the
    // end stays part of the value.
    for (int i = 0; i < 2 && !line.empty() && (line.back() == '\n' || line.back() == '\r'); ++i) line.remove_suffix(1);
    if (line.starts_with(';')) return true;
    if (line.starts_with('[')) {
      std::size_t close = line.find(']');
      // A header without "]" is skipped and leaves the section as it was. The name must match
      // exactly, but text after the bracket is ignored.
      if (close == std::string_view::npos) return true;
      std::string_view name = line.substr(1, close - 1);
      for (int i = 0; i < kSectionCount; ++i) {
        if (name != kSectionNames[i]) continue;
        section = i;
        ended = i == kSectionEnd;
        // False stops for_each_line, so nothing behind "[End]" is read.
        return !ended;
      }
      return true;  // an unknown header keeps the current section
    }
    line_of(section, line);
    return true;
  });
  return ended;
}

}  // namespace

// Lays the text over whatever the record holds: keys missing from the text keep their value.
// Settings_ReadWhole therefore fills in the defaults first, while Settings_Import starts from a
// copy of the running settings.
void Settings_ParseText(AgentSettings& settings, int& file_version, std::string_view text,
                        std::vector<std::string>* refused) {
  // The exception to keeping old values: without a "Guest Enable=" line the flag ends up set,
  // whatever it was before.
  settings.guest_enable = 1;
  walk_sections(text, [&](int section, std::string_view line) {
    Settings_ParseLine(settings, file_version, section, line, refused);
  });
  // An enabled reaction with no delay would never shut the host down.
  static constexpr const char* kDelayKeys[kReactionCount] = {"Power Fail Delay", "Battery Low Delay", "Overload Delay",
                                                             "Bypass Delay", "Smart Shutdown Delay"};
  // Built once, on the first call, and shared by later ones. Only the reaction delays are taken
  // from it.
  static const AgentSettings& defaults = []() -> const AgentSettings& {
    static AgentSettings d;
    Settings_Defaults(d, 0);
    return d;
  }();
  // Done after the whole text, since the enable and delay lines may come in either order and one
  // of them may be missing. A delay that was refused or left out while the record held 0 is caught
  // here too. kDelayKeys must keep the order of the reactions.
  for (std::size_t r = 0; r < kReactionCount; ++r) {
    if (!settings.reactions[r].enable || settings.reactions[r].delay != 0) continue;
    settings.reactions[r].delay = defaults.reactions[r].delay;
    if (refused) refused->push_back(std::string(kDelayKeys[r]) + " (Shutdown)");
  }
}

namespace {

// Why a settings text is not whole, "" when it is: its [Format] header and
// Version= line, and its closing [End].
std::string whole_problem(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "the file is empty";
  bool has_format = false;
  for_each_line(text, [&](std::string_view line) {
    has_format = line.starts_with("[Format]");
    return !has_format;
  });
  if (!has_format) return "it has no [Format] section";
  bool has_version = false;
  bool ended = walk_sections(text, [&](int section, std::string_view line) {
    if (section == kSectionFormat && line.starts_with("Version=")) has_version = true;
  });
  if (!has_version) return "its [Format] section has no Version= line";
  if (!ended) return "it has no closing [End] line (the file is cut short)";
  return "";
}

}  // namespace

bool Settings_IsWhole(std::string_view text) { return whole_problem(text).empty(); }

std::string Settings_UploadProblem(std::string_view text) {
  // An upload may hold only the sections it changes (the rest keep their
  // values), so it needs no [Format]; but it must end with [End], and every
  // line before is a section header, a "key=value" setting, a ";" comment
  // or empty: anything else is not a settings file of ours.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "the file is empty";
  std::string problem = "it has no closing [End] line (the file is cut short)";
  std::size_t number = 0;
  for_each_line(text, [&](std::string_view line) {
    ++number;
    for (int i = 0; i < 2 && !line.empty() && (line.back() == '\n' || line.back() == '\r'); ++i) line.remove_suffix(1);
    if (line.starts_with("[End]")) {
      problem.clear();
      return false;
    }
    if (line.empty() || line.starts_with(';') || line.find('=') != std::string_view::npos) return true;
    if (line.starts_with('[') && line.find(']') != std::string_view::npos) return true;
    problem = "line " + std::to_string(number) + " is neither a [section] nor a key=value setting";
    return false;
  });
  return problem;
}

// Brings a record read from version 6 or older up to date, in steps that add up. A version 4 file
// gets the Ostra defaults and the stronger mode for the USM and VM passwords, but keeps its login
// lock and web mode. Returns 1 when something was migrated, which tells Settings_Load to rewrite
// the file.
int Settings_Migrate(AgentSettings& s, int file_version) {
  if (file_version > 6) return 0;
  s.ostra_enable = 0;
  set_bytes(s.ostra_power_fail, kOstraPowerFailDefault);
  set_bytes(s.ostra_battery_low, kOstraBatteryLowDefault);
  // Changing the mode is enough, because the record holds plain passwords and Settings_Format
  // encodes them anew. Advanced and unknown modes are left alone.
  auto upgrade = [](std::uint8_t& mode) {
    if (mode == kPasswordPlain || mode == kPasswordEncoded) mode = kPasswordAdvanced;
  };
  if (file_version <= 5) upgrade(s.usm_password_mode);
  if (file_version <= 4) upgrade(s.vm_password_mode);
  if (file_version <= 3) {
    s.login_lock = 1;
    s.login_retry = 5;
    s.lock_time = 10;
  }
  if (file_version <= 1) upgrade(s.web_password_mode);
  return 1;
}

// Derived from ini_path, so the copy lies beside the file: "agent.ini" has "agent.ini.last-good".
std::string Settings_LastGoodPath(const SettingsStore& store) { return store.ini_path + ".last-good"; }

namespace {
// Shared by all stores. Each save overwrites it, with an empty text on success, and
// Settings_Import sets it when the upload cannot be stored.
std::string g_save_error;
}  // namespace

int Settings_Save(const SettingsStore& store) {
  // Written now, those passwords would stay in agent.ini for good, and no
  // later start would make and list new ones.
  if (store.passwords_unlisted) {
    g_save_error = "the passwords of this new installation could not be listed yet";
    return 0;
  }
  std::string text = Settings_Format(*store.record);
  int ok = UF_FileReplace(store.ini_path.c_str(), text.data(), text.size());
  g_save_error = ok ? "" : std::strerror(errno);
  if (ok) UF_FileReplace(Settings_LastGoodPath(store).c_str(), text.data(), text.size());
  OPENSSL_cleanse(text.data(), text.size());
  return ok;
}

const std::string& Settings_SaveError() { return g_save_error; }

int Settings_Save() { return Settings_Save(Settings_Store()); }

// Reads a file into the record only if it is whole; otherwise the record, the version and text_out
// keep their contents and the result is false, as for a file that cannot be loaded. Starting from
// the defaults means that keys the file lacks do not keep values of an earlier load. A caller that
// asks for text_out gets the passwords in it and has to wipe it.
bool Settings_ReadWhole(AgentSettings& record, int& file_version, const std::string& path, std::string* text_out,
                        std::vector<std::string>* refused) {
  std::size_t length = 0;
  FileBuffer text = UF_FileLoad(path.c_str(), &length);
  if (!text) return false;
  std::string_view view(text.get(), length);
  bool whole = Settings_IsWhole(view);
  if (whole) {
    Settings_Defaults(record, std::time(nullptr));
    Settings_ParseText(record, file_version, view, refused);
    if (text_out) text_out->assign(view);
  }
  OPENSSL_cleanse(text.get(), length);
  return whole;
}

namespace {

// Writes agent.ini made from the defaults. With a first-passwords file named,
// the passwords are made and listed first; without the listing the record
// keeps passwords nobody knows (never the documented defaults) and agent.ini
// is not written, now or by a later change, so the next start makes and
// lists them again rather than keeping passwords nobody knows.
void save_defaults(SettingsStore& store, SettingsLoadNotes& notes) {
  if (store.adjust_defaults) store.adjust_defaults(*store.record);
  if (!store.first_passwords_path.empty()) {
    notes.first_passwords = Settings_MakeFirstPasswords(*store.record, store.first_passwords_path) ? 1 : -1;
    store.passwords_unlisted = notes.first_passwords < 0;
    if (store.passwords_unlisted) return;
  }
  Settings_Save(store);
}

}  // namespace

int Settings_Load(SettingsStore& store, const char* path, SettingsLoadNotes* notes) {
  const std::string file = path ? path : store.ini_path;
  SettingsLoadNotes ignored;
  if (!notes) notes = &ignored;
  *notes = SettingsLoadNotes{};
  store.passwords_unlisted = false;
  std::string text;
  if (Settings_ReadWhole(*store.record, store.file_version, file, &text, &notes->refused)) {
    if (Settings_Migrate(*store.record, store.file_version)) {
      Settings_Save(store);
    } else {
      UF_FileReplace(Settings_LastGoodPath(store).c_str(), text.data(), text.size());
    }
    OPENSSL_cleanse(text.data(), text.size());
    return kSettingsLoaded;
  }
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) {  // missing: a first start
    Settings_Defaults(*store.record, std::time(nullptr));
    save_defaults(store, *notes);
    return kSettingsDefaulted;
  }
  // Damaged (empty, cut, foreign, or not readable): it is moved aside and
  // kept, never overwritten, and the last good copy stands in for it.
  notes->damaged_path = UF_SetAside(file.c_str());
  bool moved = !notes->damaged_path.empty();
  int result = kSettingsDamagedDefaults;
  notes->refused.clear();
  if (Settings_ReadWhole(*store.record, store.file_version, Settings_LastGoodPath(store), nullptr, &notes->refused)) {
    Settings_Migrate(*store.record, store.file_version);
    result = kSettingsDamagedLastGood;
  } else {
    Settings_Defaults(*store.record, std::time(nullptr));
  }
  if (moved && result == kSettingsDamagedDefaults)
    save_defaults(store, *notes);
  else if (moved)
    Settings_Save(store);
  return result;
}

int Settings_Load(const char* path) { return Settings_Load(Settings_Store(), path); }

int Settings_Import(SettingsStore& store, const char* data, std::size_t length, std::string* refusal) {
  const char* upload = store.upload_path.c_str();
  int result = 0;
  errno = 0;
  long written = UF_FileSave(upload, data, length, kFileReplace);
  if (written < 0 || static_cast<std::size_t>(written) != length) {
    g_save_error = std::strerror(errno ? errno : ENOSPC);
    result = -1;
  } else {
    // Read back what was stored, so the file checked is the file applied.
    std::size_t stored_length = 0;
    FileBuffer stored = UF_FileLoad(upload, &stored_length);
    std::string_view text = stored ? std::string_view(stored.get(), stored_length) : std::string_view();
    const std::string problem = stored ? Settings_UploadProblem(text) : std::string("it could not be read back");
    if (!problem.empty() && refusal) *refusal = problem;
    if (problem.empty()) {
      // Read into a copy: a file whose VM or vCenter server or account would
      // pass as an option to the generated files' tools changes nothing.
      auto staged = std::make_unique<AgentSettings>(*store.record);
      int version = store.file_version;
      Settings_ParseText(*staged, version, text);
      Settings_Migrate(*staged, version);
      const std::vector<SettingsBadAddress> bad = Settings_BadAddresses(*staged);
      const bool option_like = Settings_HasOptionLike(*staged);
      if (!bad.empty() && refusal) *refusal = Settings_BadAddressText(bad.front());
      else if (option_like && refusal) *refusal = "a VM or vCenter server or account begins with \"-\"";
      if (!option_like && bad.empty()) {
        // Applied only when agent.ini takes it: what the agent runs with is
        // what the file holds.
        std::swap(*store.record, *staged);
        std::swap(store.file_version, version);
        result = 1;
        if (!Settings_Save(store)) {
          std::swap(*store.record, *staged);
          store.file_version = version;
          result = -1;
        }
      }
      OPENSSL_cleanse(staged.get(), sizeof *staged);
    }
  }
  ::unlink(upload);
  return result;
}

int Settings_Import(const char* data, std::size_t length) { return Settings_Import(Settings_Store(), data, length); }
