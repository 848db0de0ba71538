// Settings shared by the trap benchmarks: one configured card at 127.0.0.1
// with community "upsnet" and one SNMPv3 authPriv user "manager", the
// defaults the trap builders in tests/support use.
#pragma once

#include <memory>

#include "config/settings.h"
#include "tests/support/settings_text.h"

// A fresh settings record with that card and user; the caller adds the rest.
inline std::unique_ptr<AgentSettings> Bench_CardSettings() {
  auto p = std::make_unique<AgentSettings>();
  p->source_count = 1;
  Test_SetText(p->sources[0].ip, "127.0.0.1");
  Test_SetText(p->sources[0].community, "upsnet");
  p->usm_count = 1;
  Test_SetText(p->usm_users[0].user, "manager");
  p->usm_users[0].security = 2;
  Test_SetText(p->usm_users[0].auth, "authpass123");
  Test_SetText(p->usm_users[0].priv, "privpass123");
  return p;
}
