// Template values and form handlers of the system pages, and the level
// check (the authorisation table) in front of every form post.
#include "web/system_page.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cwchar>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "core/timer_queue.h"
#include "eventlog/event_log.h"
#include "util/escape.h"
#include "util/host_info.h"
#include "web/access.h"
#include "web/certificate.h"
#include "web/form.h"
#include "web/session.h"
#include "web/settings_form.h"
#include "web/template.h"
#include "web/web_server.h"
#include "web/wide_text.h"

namespace {

// Fills the system pages' placeholders and carries out their form posts. SystemPage_Init puts
// SystemPage_Value and SystemPage_Form in place as the entry points; the first picks a value
// writer by the name's first three letters, the second checks the session's level and form token
// before it picks a handler. Handlers read the shared FormFields, edit g_settings directly, save,
// and leave their answer with WebReply_Set. Names and pages not known here go on to the device
// callbacks.
DeviceValueCallback g_device_value = nullptr;
DeviceFormCallback g_device_form = nullptr;
// Null stands for the store that Settings_Store() returns.
SettingsStore* g_store = nullptr;

// Has no "Message: " of its own, because the handlers put it after a line that starts with it and
// names the redirect. The error texts below are complete answers.
constexpr char kUpdated[] = "Title=Information\nBody=<font color=#008000>Update successful.</font>\n";
constexpr char kEmptyAccount[] = "Message: Title=Error\nBody=<font color=#F00000>The account or password can't be empty!</font>\n";
constexpr char kBadUserIndex[] = "Message: Title=Error\nBody=<font color=#F00000>Incorrect user index!</font>\n";
constexpr char kBadPasswordLength[] =
    "Message: Title=Error\nBody=<font color=#F00000>Incorrect password length!</font>\n";
constexpr char kBadPasswordIndex[] = "Message: Title=Error\nBody=<font color=#F00000>Incorrect password index!</font>\n";
constexpr char kIllegalRefresh[] =
    "Message: Title=Illegal refresh period\nBody=<font color=#808000>The refresh period should be greater than "
    "0.</font>\n";
constexpr char kLanguageAnswer[] = "OK: Redirect=/en/device/index.asp";
constexpr char kLogoutAnswer[] = "OK: Redirect=/login.asp";
constexpr int kEventLogout = 4;
constexpr std::size_t kMinPasswordLength = 8;
constexpr int kLanguageCount = 4;

// The system form pages, in lookup order.
enum SystemForm { kLogin = 0, kSysUser, kSysInfo, kSysWeb, kLanguage, kLogout, kSystemFormCount };
// The order must match SystemForm, since the position found here is used as the form's enum value.
constexpr const char* kSystemForms[kSystemFormCount] = {"login", "sys_user", "sys_info", "sys_web", "language",
                                                        "logout"};


// Compares only as many characters as the prefix has, so "sys_user.asp" matches "sys_user". Of two
// names where one starts with the other, the longer must therefore be tested first. The text must
// not be null.
bool begins(const char* text, std::string_view prefix) { return std::strncmp(text, prefix.data(), prefix.size()) == 0; }

int system_form_index(const char* page) {
  for (int i = 0; i < kSystemFormCount; ++i)
    if (begins(page, kSystemForms[i])) return i;
  return -1;
}

// Uses the same choice of store as the SettingsForm_Run call in SystemPage_Form; the two must stay
// alike.
int save_settings() { return SettingsForm_Save(g_store ? *g_store : Settings_Store()); }

// A decimal field value as the forms read numbers: leading digits, 0 when none.
long decimal(const char* text) { return std::strtol(text, nullptr, 10); }

// The value of a field as text (multipart values end at value_end).
std::string_view field_text(const FormField& f) {
  // A missing value gives an empty view whose data() is null.
  if (!f.value) return {};
  // value_end points at the last byte, not past it, hence the + 1: a value at offset 10 with its
  // end at offset 14 has 5 bytes. An end before the start stands for an empty value.
  if (f.value_end) return f.value_end < f.value ? std::string_view() : std::string_view(f.value, f.value_end - f.value + 1);
  return f.value;
}

void emit(std::FILE* out, std::string_view text) { WebReply_Emit(out, text); }

void emit_number(std::FILE* out, long value) { emit(out, std::to_string(value)); }

// A wide setting, converted and cut to limit bytes, escaped for the page.
template <std::size_t N>
void emit_wide(std::FILE* out, const std::array<wchar_t, N>& text, std::size_t limit) {
  char bytes[256];
  // The cut is made before escaping, so the limit counts the bytes of the setting itself and can't
  // split an escape sequence. At most 255 bytes are asked for, whatever the limit.
  Web_WideToBytes(text.data(), bytes, std::min(limit, sizeof bytes - 1));
  emit(out, Escape_HtmlText(bytes));
}

void emit_checked(std::FILE* out, bool on) { emit(out, on ? "Checked" : ""); }

void lin_value(std::FILE* out, const char* name, int pair_count, const char* const* pairs) {
  // The pairs lie flat in one array: the name of pair k is at 2k and its value at 2k + 1, so
  // pairs[1] belongs to the first name and pairs[3] to the second.
  const auto pair_named = [&](int k, const char* want) { return pairs[2 * k] && std::strcmp(pairs[2 * k], want) == 0; };
  if (begins(name, "LIN_PRODUCT_NAME")) return emit(out, "Corvane");
  if (begins(name, "LIN_DEVICE_IP")) {
    // These are the Linux values of AF_INET and AF_INET6. With the family as the outer loop, an
    // IPv4 address wins even when an IPv6 one stands before it in the list.
    for (int family : {2, 10})
      for (std::size_t i = 0; i < g_host.address_count && i < kMaxHostAddresses; ++i)
        if (g_host.addresses[i].family == family && g_host.addresses[i].address[0])
          return emit(out, g_host.addresses[i].address);
    return WebReply_Clear();
  }
  if (begins(name, "LIN_CHALLENGE_VALUE")) {
    // The callback is optional; a missing one and a null result end the same way, with
    // WebReply_Clear.
    const char* challenge = g_session.MakeChallenge ? g_session.MakeChallenge(web_reply.client_addr.data()) : nullptr;
    return challenge ? emit(out, challenge) : WebReply_Clear();
  }
  if (begins(name, "LIN_DISABLE_RADIUS")) return emit(out, "1");
  if (begins(name, "LIN_LOGIN_LEVEL")) return emit_number(out, session_level);
  if (begins(name, "LIN_SENSOR_MENU")) return emit(out, "0");
  if (begins(name, "LIN_REFRESH")) return emit(out, "30");
  if (begins(name, "LIN_INDEX_ASP")) return emit(out, "/en/device/index.asp");
  if (begins(name, "LIN_MENU_ASP")) return emit(out, "/en/device/menu.asp");
  if (begins(name, "LIN_LOGO_IDX")) return emit(out, "1");
  if (begins(name, "LIN_ACCOUNT")) {
    if (pair_count >= 2 && pair_named(0, "account") && pairs[1]) return emit(out, Escape_HtmlText(pairs[1]));
    return WebReply_Clear();
  }
  if (begins(name, "LIN_PASSWORD")) {
    if (pair_count >= 2 && pair_named(1, "password") && pairs[3]) return emit(out, Escape_HtmlText(pairs[3]));
    return WebReply_Clear();
  }
  if (begins(name, "LIN_SUBMIT")) {
    // Gives 1 when the first pair is the account and 0 for other pairs; fewer than two pairs write
    // no number.
    if (pair_count >= 2) return emit(out, pair_named(0, "account") ? "1" : "0");
    return WebReply_Clear();
  }
  if (begins(name, "LIN_LANG")) return emit_number(out, g_settings.language);
  if (begins(name, "LIN_SWVER")) return emit(out, "03.00.26");
  if (begins(name, "LIN_SUPPORT_LANG")) return emit(out, "1111000000000000");
  if (begins(name, "LIN_ODM")) return emit(out, "0");
  WebReply_Clear();
}

void sys_value(std::FILE* out, const char* name) {
  if (begins(name, "SYS_TIME")) {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::size_t n = std::strftime(text, sizeof text, "%a %m/%d/%Y %H:%M:%S", &local);
    return emit(out, std::string_view(text, n));
  }
  if (begins(name, "SYS_UCTOKEN")) {
    const char* token = g_session.MakeToken ? g_session.MakeToken(web_reply.client_addr.data()) : nullptr;
    return token ? emit(out, token) : WebReply_Clear();
  }
  if (begins(name, "SYS_DFTPASSWRD")) {
    // The administrator is told on every view while an account keeps its
    // first password, not only once after the login.
    const int bits = session_level == 0 ? Session_DefaultPasswordBits() : 0;
    Session_SetValue(kValueDefaultPasswords, bits);
    return emit_number(out, bits);
  }
  WebReply_Clear();
}

// Account index 0..2 from the character after a numbered name, or -1.
int account_index(char c) { return c >= '1' && c <= '3' ? c - '1' : -1; }

void usr_value(std::FILE* out, const char* name) {
  if (begins(name, "USR_ACCOUNT")) {
    // "USR_ACCOUNT" has 11 characters, so index 11 is the digit after it: "USR_ACCOUNT2" gives
    // account 1. When the name ends there, the terminator is read and the index is -1.
    const int i = account_index(name[11]);
    if (i < 0) return WebReply_Clear();
    return emit_wide(out, g_settings.web_accounts[static_cast<std::size_t>(i)].user, 16);
  }
  // The stored password is not sent to the page; the form takes an empty field to mean no change.
  if (begins(name, "USR_PASSWD")) return WebReply_Clear();
  if (begins(name, "USR_LOCK")) return emit_checked(out, g_settings.login_lock != 0);
  if (begins(name, "USR_RETRY")) return emit_number(out, g_settings.login_retry);
  if (begins(name, "USR_LTIME")) return emit_number(out, g_settings.lock_time);
  WebReply_Clear();
}

void inf_value(std::FILE* out, const char* name) {
  // The last argument is the limit in bytes after conversion, chosen for each field.
  if (begins(name, "INF_INSTALL_DATE")) return emit_wide(out, g_settings.install_date, 32);
  if (begins(name, "INF_LOCATION")) return emit_wide(out, g_settings.location, 64);
  if (begins(name, "INF_DESCRIPTION")) return emit_wide(out, g_settings.description, 128);
  if (begins(name, "INF_CONTACTOR")) return emit_wide(out, g_settings.contactor, 32);
  if (begins(name, "INF_NAME")) return emit_wide(out, g_settings.name, 32);
  WebReply_Clear();
}

void web_value(std::FILE* out, const char* name) {
  // Both listeners are bits of one setting. The EN and DIS names of a listener are opposites, so
  // exactly one of the pair is checked.
  const bool http = (g_settings.web_listeners & kWebListenHttp) != 0;
  const bool https = (g_settings.web_listeners & kWebListenHttps) != 0;
  if (begins(name, "WEB_HTTP_EN")) return emit_checked(out, http);
  if (begins(name, "WEB_HTTP_DIS")) return emit_checked(out, !http);
  if (begins(name, "WEB_HTTPS_EN")) return emit_checked(out, https);
  if (begins(name, "WEB_HTTPS_DIS")) return emit_checked(out, !https);
  if (begins(name, "WEB_HTTP_PORT")) return emit_number(out, g_settings.http_port);
  if (begins(name, "WEB_HTTPS_PORT")) return emit_number(out, g_settings.https_port);
  if (begins(name, "WEB_REFRESH")) return emit_number(out, g_settings.web_refresh);
  if (begins(name, "WEB_FORCEHTTPS_EN")) return emit_checked(out, g_settings.force_https != 0);
  if (begins(name, "WEB_FORCEHTTPS_DIS")) return emit_checked(out, g_settings.force_https == 0);
  if (begins(name, "WEB_CERT_SUBJECT") || begins(name, "WEB_CERT_EXPIRY")) {
    std::string subject, expiry;
    // When the certificate can't be described, the subject says so in words and the expiry shows a
    // dash.
    if (!Certificate_Describe(Web_CertificateFile().c_str(), &subject, &expiry))
      return emit(out, begins(name, "WEB_CERT_SUBJECT") ? "No certificate is installed." : "—");
    return emit(out, Escape_HtmlText(begins(name, "WEB_CERT_SUBJECT") ? subject : expiry));
  }
  WebReply_Clear();
}

bool token_accepted() {
  const int i = Form_Find("SYS_UCTOKEN");
  // A post without the token field is refused before FormFields is indexed with -1. The token is
  // checked together with the client's address.
  return i >= 0 && Session_CheckToken(web_reply.client_addr.data(), FormFields[static_cast<std::size_t>(i)].value);
}

void sys_user_form() {
  if (Form_RejectMarkup({"USR_ACCOUNT"})) return;
  const char* error = nullptr;
  // A browser does not send an unticked checkbox, so the lock is cleared first and set again only
  // when USR_LOCK is among the fields.
  g_settings.login_lock = 0;
  for (int k = 0; k < FormFieldCount; ++k) {
    const FormField& f = FormFields[static_cast<std::size_t>(k)];
    // Any digit is let in here so that a wrong one gets an error message: USR_ACCOUNT7 leads to
    // kBadUserIndex, while a name without a digit is ignored.
    if (begins(f.name, "USR_ACCOUNT") && f.name[11] >= '0' && f.name[11] <= '9') {
      const int i = account_index(f.name[11]);
      // Emptiness is tested before the index, so an empty USR_ACCOUNT7 reports the empty account.
      if (f.value[0] == '\0')
        error = kEmptyAccount;
      else if (i < 0)
        error = kBadUserIndex;
      else
        Web_BytesToWide(f.value, g_settings.web_accounts[static_cast<std::size_t>(i)].user);
    } else if (begins(f.name, "USR_PASSWD") && f.name[10] >= '0' && f.name[10] <= '9') {
      // An empty password field keeps the present password, so the other settings can be changed
      // without typing it again.
      if (f.value[0] == '\0') continue;
      const int i = account_index(f.name[10]);
      if (i < 0) {
        error = kBadPasswordIndex;
        continue;
      }
      auto& password = g_settings.web_accounts[static_cast<std::size_t>(i)].password;
      Web_BytesToWide(f.value, password);
      // Measured after the conversion, in wide characters and not in bytes: 7 characters are
      // refused, 8 pass.
      if (std::wcslen(password.data()) < kMinPasswordLength) error = kBadPasswordLength;
    } else if (begins(f.name, "USR_LOCK")) {
      g_settings.login_lock = 1;
    } else if (begins(f.name, "USR_RETRY")) {
      g_settings.login_retry = static_cast<std::uint16_t>(decimal(f.value));
    } else if (begins(f.name, "USR_LTIME")) {
      g_settings.lock_time = static_cast<std::uint16_t>(decimal(f.value));
    }
  }
  // The loop does not stop at an error, so with several of them the last one is reported. None of
  // them reaches save_settings.
  if (error) return WebReply_Set(error);
  save_settings();
  WebReply_Set(std::string("Message: Redirect=/en/sys_user.asp\n") + kUpdated);
}

void sys_info_form() {
  static constexpr const char* kNames[] = {"INF_INSTALL_DATE", "INF_LOCATION", "INF_DESCRIPTION", "INF_CONTACTOR",
                                           "INF_NAME"};
  // The five fields are checked before the first setting is written, so a refused post changes
  // nothing.
  if (Form_RejectMarkup(kNames)) return;
  for (int k = 0; k < FormFieldCount; ++k) {
    const FormField& f = FormFields[static_cast<std::size_t>(k)];
    // Only fields that were sent are written; a setting whose field is missing keeps its value.
    if (begins(f.name, kNames[0]))
      Web_BytesToWide(f.value, g_settings.install_date);
    else if (begins(f.name, kNames[1]))
      Web_BytesToWide(f.value, g_settings.location);
    else if (begins(f.name, kNames[2]))
      Web_BytesToWide(f.value, g_settings.description);
    else if (begins(f.name, kNames[3]))
      Web_BytesToWide(f.value, g_settings.contactor);
    else if (begins(f.name, kNames[4]))
      Web_BytesToWide(f.value, g_settings.name);
  }
  save_settings();
  WebReply_Set(std::string("Message: Redirect=/en/sys_info.asp\n") + kUpdated);
}

bool certificate_upload(const FormField& f) {
  // A file field left empty in the browser is still posted, but without a file name or content;
  // such a field must not count as an upload, or it would replace the certificate with nothing.
  return begins(f.name, "WEB_SSLCERT") && f.filename && f.filename[0] && !field_text(f).empty();
}

// Sets changed but does not clear it, so it collects the result of several calls. Switching off a
// listener that is already off leaves it as it was.
void set_listener(std::uint8_t bit, bool on, bool& changed) {
  const std::uint8_t before = g_settings.web_listeners;
  if (on)
    g_settings.web_listeners = static_cast<std::uint8_t>(before | bit);
  else
    g_settings.web_listeners = static_cast<std::uint8_t>(before & ~bit);
  if (g_settings.web_listeners != before) changed = true;
}

// Works in passes: the refresh period and the certificate are checked first, and only then are
// settings changed. After that the order is close, save, answer, reopen, because the listeners
// must be opened with the new ports and flags.
void sys_web_form() {
  for (int k = 0; k < FormFieldCount; ++k) {
    const FormField& f = FormFields[static_cast<std::size_t>(k)];
    // Text without leading digits counts as 0, so "abc" is refused just as "0" and "-5" are.
    if (std::strcmp(f.name, "WEB_REFRESH") == 0 && decimal(f.value) < 1) return WebReply_Set(kIllegalRefresh);
  }
  // A certificate that would break HTTPS is refused before anything changes,
  // so the answer still reaches the browser.
  for (int k = 0; k < FormFieldCount; ++k) {
    const FormField& f = FormFields[static_cast<std::size_t>(k)];
    if (certificate_upload(f)) {
      // The size is passed along with the pointer because an uploaded value is marked by its end,
      // not by a terminator.
      std::string_view data = field_text(f);
      if (!Web_CheckCertificate(data.data(), data.size())) return WebReply_Set(kCertificateRefusedAnswer);
    }
  }
  // Tracks what requires new listeners: the listener bits, the ports and the certificate. Changing
  // only force_https or the refresh period leaves the connections open.
  bool changed = false;
  for (int k = 0; k < FormFieldCount; ++k) {
    const FormField& f = FormFields[static_cast<std::size_t>(k)];
    if (begins(f.name, "HTTP_WEB")) {
      set_listener(kWebListenHttp, decimal(f.value) != 0, changed);
    } else if (begins(f.name, "HTTPS_WEB")) {
      set_listener(kWebListenHttps, decimal(f.value) != 0, changed);
    } else if (begins(f.name, "WEB_FORCEHTTPS")) {
      g_settings.force_https = decimal(f.value) != 0 ? 1 : 0;
    } else if (begins(f.name, "WEB_HTTP_PORT")) {
      // The value is brought to the type of the setting before the comparison, so a port that was
      // posted unchanged does not restart the listeners.
      const auto port = static_cast<std::uint16_t>(decimal(f.value));
      if (port != g_settings.http_port) changed = true;
      g_settings.http_port = port;
    } else if (begins(f.name, "WEB_HTTPS_PORT")) {
      const auto port = static_cast<std::uint16_t>(decimal(f.value));
      if (port != g_settings.https_port) changed = true;
      g_settings.https_port = port;
    } else if (begins(f.name, "WEB_REFRESH")) {
      g_settings.web_refresh = static_cast<std::uint16_t>(decimal(f.value));
    } else if (certificate_upload(f)) {
      // Has to happen inside this loop, because the field points into the request body, which is
      // gone after CloseAll.
      Web_SaveCertificate(f);
      changed = true;
    }
  }
  // Closing every connection frees this request's body: the fields are not
  // used after this point.
  if (changed && g_web.CloseAll) g_web.CloseAll();
  // Not saved: the old settings come back, and the socket check opens their
  // listeners again.
  if (!save_settings()) return;
  // Reached only after a successful save; the answer is set before the listeners open again.
  WebReply_Set(std::string("Message: Redirect=/en/sys_web.asp\n") + kUpdated);
  if (changed && g_web.OpenListeners)
    g_web.OpenListeners(g_settings.http_port, g_settings.https_port, (g_settings.web_listeners & kWebListenHttp) != 0,
                        (g_settings.web_listeners & kWebListenHttps) != 0);
}

// The language index of a field value: a whole decimal number naming one of
// the four languages, else -1.
int language_index(const char* text) {
  char* end = nullptr;
  // strtol sets errno when a number is out of range but does not reset it on success, so an
  // earlier error would otherwise refuse a good value.
  errno = 0;
  long value = std::strtol(text, &end, 10);
  // Stricter than decimal(): "2" gives 2, while "", "2x" and "4" all give -1. The test of end
  // against text catches input without a digit.
  if (end == text || *end != '\0' || errno != 0 || value < 0 || value >= kLanguageCount) return -1;
  return static_cast<int>(value);
}

void language_form() {
  for (int k = 0; k < FormFieldCount; ++k) {
    const FormField& f = FormFields[static_cast<std::size_t>(k)];
    if (!begins(f.name, "LANG")) continue;
    const int language = language_index(f.value);
    // The redirect is set before the index is judged, so an unknown language sends the browser on
    // as well but changes nothing. Only the first LANG field is looked at, since each path below
    // returns.
    WebReply_Set(kLanguageAnswer);
    if (language < 0) return;
    g_settings.language = static_cast<std::uint8_t>(language);
    if (!save_settings()) return;
    // The catalogue is not reloaded here but through a timer event, and only once the new language
    // has been saved.
    if (g_timer.StartOnce) g_timer.StartOnce(static_cast<std::uint8_t>(MainEvent::CatalogueReload), 1);
    return;
  }
}

// Ends the request's session; its form token ends with it.
void logout_form() {
  const std::string client = WebReply_ClientText();
  Session_EndCurrent();
  EventLog_AddCommon(kEventLogout, client.c_str());
  WebReply_Set(kLogoutAnswer);
}

}  // namespace

// Turns the yes or no of the access table into 1 or 0.
int SystemPage_LevelAllows(int level, const char* page) { return Access_PageAllows(level, page) ? 1 : 0; }

void SystemPage_Value(std::FILE* out, const char* name, int pair_count, const char* const* pairs) {
  if (begins(name, "LIN")) return lin_value(out, name, pair_count, pairs);
  if (begins(name, "SYS")) return sys_value(out, name);
  if (begins(name, "USR")) return usr_value(out, name);
  if (begins(name, "INF")) return inf_value(out, name);
  if (begins(name, "WEB")) return web_value(out, name);
  // Names with another prefix belong to the device pages; without a callback nothing is written
  // for them.
  if (g_device_value) g_device_value(out, name, pair_count, pairs);
}

void SystemPage_Form(HttpConnection* connection) {
  const HttpRoute& route = connection->route;
  const char* page = route.path.c_str();
  const int level = route.looked_up ? route.session_level : -1;
  if (!SystemPage_LevelAllows(level, page)) return WebReply_Set(kSystemRefusedAnswer);
  const int form = system_form_index(page);
  if (form < 0) {
    if (g_device_form) g_device_form(connection);
    return;
  }
  FormFieldCount = 0;
  if (connection->body && connection->body_length > 0)
    Form_Parse(connection->body, static_cast<std::size_t>(connection->body_length),
               route.has_boundary ? route.boundary.c_str() : nullptr);
  if (!Access_FormAllows(level, page)) return WebReply_Set(kSystemRefusedAnswer);
  if (form == kLogin) return Session_LoginForm();
  // Every other system form changes something: only with the form token of
  // the request's own session.
  if (!token_accepted()) return;
  SettingsForm_Run(g_store ? *g_store : Settings_Store(), level, [form] {
    switch (form) {
      case kSysUser:
        return sys_user_form();
      case kSysInfo:
        return sys_info_form();
      case kLanguage:
        return language_form();
      case kLogout:
        return logout_form();
      default:
        return sys_web_form();
    }
  });
}

void SystemPage_Init() {
  if (Template_ValueProvider() != SystemPage_Value) g_device_value = Template_ValueProvider();
  g_device_form = Web_DeviceFormCallback();
  Template_SetValueProvider(SystemPage_Value);
  g_web_hooks.session_from_cookie = Session_FromCookie;
  g_web_hooks.system_form = SystemPage_Form;
  g_web_hooks.current_session = Session_CurrentId;
}

// Replaces both callbacks at once; passing null for one switches that part off.
void SystemPage_SetDeviceCallbacks(DeviceValueCallback value, DeviceFormCallback form) {
  g_device_value = value;
  g_device_form = form;
}

// Keeps only the pointer, so the store must outlive its use here. Null goes back to
// Settings_Store().
void SystemPage_UseStore(SettingsStore* store) { g_store = store; }
