// What a change of the settings changed, and the addresses the settings
// hold. The change description compares the file text of two records key by
// key, so every key of agent.ini is covered without a list of its own;
// secrets are compared in plain text but named only. The address check is
// the one every form, the upload and the drill's preflight use.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "config/settings.h"
#include "eventlog/event_log.h"

namespace {

// The longest value text shown in a change; longer ones are cut.
constexpr std::size_t kShownValue = 40;

// One key of the file text: its section, its key (without "=") and value.
struct KeyValue {
  std::string section;
  std::string key;
  std::string value;
};

std::vector<KeyValue> key_values(std::string_view text) {
  std::vector<KeyValue> out;
  std::string section;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with('[') && line.ends_with(']')) {
      section.assign(line.substr(1, line.size() - 2));
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    out.push_back({section, std::string(line.substr(0, equals)), std::string(line.substr(equals + 1))});
  }
  return out;
}

// A key that holds a password, a community or a token: its stem (the key
// without its entry number) names it.
bool secret_key(std::string_view key) {
  while (!key.empty() && key.back() >= '0' && key.back() <= '9') key.remove_suffix(1);
  static constexpr std::string_view kSecrets[] = {"Password", "VM Password", "Host Password", "Community",
                                                  "Auth",     "Priv",        "Token"};
  return std::find(std::begin(kSecrets), std::end(kSecrets), key) != std::end(kSecrets);
}

std::string shown(std::string_view value) {
  if (value.empty()) return "\"\"";
  if (value.size() <= kShownValue) return std::string(value);
  return std::string(value.substr(0, kShownValue)) + "...";
}

// The record with every password group in plain text, so that equal
// secrets compare equal whatever their modes.
std::unique_ptr<AgentSettings> plain_copy(const AgentSettings& s) {
  auto copy = std::make_unique<AgentSettings>(s);
  copy->web_password_mode = copy->vm_password_mode = copy->usm_password_mode = copy->metrics_password_mode =
      kPasswordPlain;
  return copy;
}

void cleanse(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

const char* mode_text(std::uint8_t mode) {
  return mode == kPasswordEncoded ? "Yes" : mode == kPasswordAdvanced ? "Advanced" : "No";
}

}  // namespace

std::vector<std::string> Settings_DescribeChanges(const AgentSettings& before, const AgentSettings& after) {
  std::vector<std::string> changes;
  const struct {
    const char* section;
    std::uint8_t old_mode, new_mode;
  } modes[] = {{"Web", before.web_password_mode, after.web_password_mode},
               {"Shutdown", before.vm_password_mode, after.vm_password_mode},
               {"USM", before.usm_password_mode, after.usm_password_mode},
               {"Metrics", before.metrics_password_mode, after.metrics_password_mode}};
  for (const auto& m : modes)
    if (m.old_mode != m.new_mode)
      changes.push_back(std::string("[") + m.section + "] Password Encrypt: " + mode_text(m.old_mode) + " -> " +
                        mode_text(m.new_mode));

  std::unique_ptr<AgentSettings> old_plain = plain_copy(before), new_plain = plain_copy(after);
  std::string old_text = Settings_Format(*old_plain), new_text = Settings_Format(*new_plain);
  OPENSSL_cleanse(old_plain.get(), sizeof *old_plain);
  OPENSSL_cleanse(new_plain.get(), sizeof *new_plain);
  std::vector<KeyValue> old_keys = key_values(old_text), new_keys = key_values(new_text);
  cleanse(old_text);
  cleanse(new_text);

  std::map<std::pair<std::string, std::string>, const KeyValue*> old_by_key;
  for (const KeyValue& kv : old_keys) old_by_key.emplace(std::make_pair(kv.section, kv.key), &kv);
  const auto describe = [&](const KeyValue& kv, const std::string* old_value, const std::string* new_value) {
    const std::string name = "[" + kv.section + "] " + kv.key;
    if (secret_key(kv.key)) {
      if (!old_value) changes.push_back(name + " set");
      else if (!new_value) changes.push_back(name + " removed");
      else changes.push_back(name + " changed");
      return;
    }
    changes.push_back(name + ": " + (old_value ? shown(*old_value) : "(none)") + " -> " +
                      (new_value ? shown(*new_value) : "(none)"));
  };
  std::map<std::pair<std::string, std::string>, bool> seen;
  for (const KeyValue& kv : new_keys) {
    const auto key = std::make_pair(kv.section, kv.key);
    seen[key] = true;
    const auto old = old_by_key.find(key);
    if (old == old_by_key.end()) describe(kv, nullptr, &kv.value);
    else if (old->second->value != kv.value) describe(kv, &old->second->value, &kv.value);
  }
  for (const KeyValue& kv : old_keys)
    if (!seen.count(std::make_pair(kv.section, kv.key))) describe(kv, &kv.value, nullptr);
  for (auto* list : {&old_keys, &new_keys})
    for (KeyValue& kv : *list) cleanse(kv.value);
  return changes;
}

std::string Settings_ChangeText(const std::vector<std::string>& changes, std::size_t limit) {
  std::string text;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const std::string more = " (and " + std::to_string(changes.size() - i) + " more)";
    const std::string piece = (text.empty() ? "" : "; ") + changes[i];
    // The last change needs no room for the count of the rest.
    const std::size_t room = i + 1 == changes.size() ? limit : limit - std::min(limit, more.size());
    if (text.size() + piece.size() <= room) {
      text += piece;
    } else if (text.empty()) {
      // A first change longer than the room is cut rather than left out.
      text = piece.substr(0, room);
    } else {
      return text + more;
    }
  }
  return text;
}

int Settings_RecordChanges(const AgentSettings& before, const AgentSettings& after, const char* address,
                           const std::string& who) {
  const std::vector<std::string> changes = Settings_DescribeChanges(before, after);
  if (changes.empty() || !g_eventlog.Add) return static_cast<int>(changes.size());
  const std::string from = address && address[0] ? address : "0.0.0.0";
  const std::string text = Settings_ChangeText(changes, kSettingsChangeTextLimit);
  g_eventlog.Add(from.c_str(), 1, "Settings changed by %s from %s: %s", who.c_str(), from.c_str(), text.c_str(),
                 nullptr);
  return static_cast<int>(changes.size());
}

bool Settings_IsAddress(std::string_view text) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (text.empty() || text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(buffer, text.data(), text.size());
  in6_addr address{};
  return ::inet_pton(AF_INET, buffer, &address) == 1 || ::inet_pton(AF_INET6, buffer, &address) == 1;
}

std::vector<SettingsBadAddress> Settings_BadAddresses(const AgentSettings& s) {
  std::vector<SettingsBadAddress> bad;
  const auto check = [&](const char* list, std::size_t entry, const auto& ip) {
    const std::string_view text(ip.data(), ::strnlen(ip.data(), ip.size()));
    if (!Settings_IsAddress(text)) bad.push_back({list, entry, std::string(text)});
  };
  for (std::size_t i = 0; i < std::min<std::size_t>(s.source_count, kSourceCapacity); ++i)
    check("UPS source", i + 1, s.sources[i].ip);
  for (std::size_t i = 0; i < std::min<std::size_t>(s.forward_count, kForwardCapacity); ++i)
    check("Trap forwarding target", i + 1, s.forwards[i].ip);
  for (std::size_t i = 0; i < std::min<std::size_t>(s.snmp_access_count, kSnmpAccessCapacity); ++i)
    check("SNMP access entry", i + 1, s.snmp_access[i].ip);
  return bad;
}

std::string Settings_BadAddressText(const SettingsBadAddress& bad) {
  return std::string(bad.list) + " " + std::to_string(bad.entry) + " has the address \"" + bad.value +
         "\", which is not an IPv4 or IPv6 address";
}
