// Measures the running agent's SNMP port side by side with net-snmp's snmpd,
// both as daemons on the loopback, asked by the same raw-UDP client (one
// request at a time, the next sent when the answer is in):
//   v1 GET            sysDescr.0 with a community;
//   v1 GETNEXT walk   the system group's scalars, sysDescr to sysServices
//                     (1.3.6.1.2.1.1.1-7), one GETNEXT after another from
//                     the group's name until the answer leaves them (eight
//                     requests a walk on both);
//   v3 authPriv GET   sysDescr.0 as an SNMPv3 user with HMAC-MD5-96 and
//                     DES-CBC, the engine discovered first.
// The agent runs from the installation with its own agent.ini (one read
// community for 127.0.0.1, the user "manager"), snmpd in the foreground with
// a scratch configuration that serves the same, as the account "nobody" when
// started by root. Each round runs every case on both; the table shows per
// case the median over the rounds of requests per second, the agent's ratio
// to snmpd, and the CPU time each server spent per request (from
// /proc/PID/schedstat), which depends less on what else the machine runs.
//
// Usage: measure_snmp_agent [seconds per case=3] [rounds=3]
// Needs snmpd on PATH or in /usr/sbin. Ports: the agent's SNMP 31461 (trap
// 31462, HTTP 31480, HTTPS 31443), snmpd 31491.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent_settings.h"
#include "bench/installed_agent.h"
#include "bench/peer_process.h"
#include "bench/scratch_base.h"
#include "crypto/crypto.h"
#include "tests/support/settings_text.h"
#include "tests/support/snmp_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr BenchAgentPorts kAgentPorts{31462, 31461, 31480, 31443};
constexpr std::uint16_t kSnmpdPort = 31491;
constexpr char kCommunity[] = "public";
constexpr char kUser[] = "manager";
constexpr char kAuthPassword[] = "authpass123";
constexpr char kPrivPassword[] = "privpass123";
constexpr char kAgentContext[] = "bench";
const char kSysDescr[] = "1.3.6.1.2.1.1.1.0";
const char kSystem[] = "1.3.6.1.2.1.1";
const std::vector<std::uint32_t> kAfterScalars = Snmp_Oid("1.3.6.1.2.1.1.8");

struct Server {
  const char* name;
  std::uint16_t port;
  const char* context;
  int pid;
};

enum CaseKind { kV1Get, kV1Walk, kV3Get, kCaseCount };
const char* const kCaseNames[kCaseCount] = {"v1 GET", "v1 GETNEXT walk", "v3 authPriv GET"};

// One server's figures for one case in one round.
struct Figures {
  double rate = 0;       // requests per second
  double cpu_us = -1;    // server CPU per request
  long failures = 0;     // requests without a good answer
};

// The v3 parameters after discovery of the engine at the port.
bool discover(SnmpUdpClient& client, std::uint16_t port, const char* context, SnmpV3Params& p) {
  SnmpAnswer report = Snmp_Parse(client.Exchange(port, Snmp_BuildV3(SnmpV3Params{}, kBerGetRequest, 1, {})));
  if (!report.ok || report.engine_id.empty()) return false;
  p.engine_id = report.engine_id;
  p.boots = report.boots;
  p.time = report.time;
  p.user = kUser;
  p.flags = 0x07;
  p.context = context;
  Md5Context md5;
  Usm_LocalizeKey(md5, kAuthPassword, sizeof kAuthPassword - 1, p.engine_id.data(), p.engine_id.size(), p.auth);
  Usm_LocalizeKey(md5, kPrivPassword, sizeof kPrivPassword - 1, p.engine_id.data(), p.engine_id.size(), p.priv);
  return true;
}

// True when the answer is a Response with one binding whose value is no
// exception (noSuchObject and the like).
bool good(const SnmpAnswer& a) {
  return a.ok && a.pdu == kBerResponse && a.error_status == 0 && a.vars.size() == 1 && a.vars[0].tag < 0x80;
}

// A run of one case against one server for `seconds`.
Figures measure(const Server& server, CaseKind kind, int seconds) {
  Figures f;
  SnmpUdpClient client;
  SnmpV3Params p;
  if (kind == kV3Get && !discover(client, server.port, server.context, p)) {
    f.failures = 1;
    return f;
  }
  std::int32_t id = 100;
  long requests = 0;
  std::vector<std::uint32_t> next = Snmp_Oid(kSystem);
  const ProcessCounters before = Bench_ProcessCounters(server.pid);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    ++id;
    ++requests;
    if (kind == kV3Get) {
      p.msg_id = id;
      p.salt = static_cast<std::uint32_t>(id);
      const SnmpAnswer a = Snmp_Parse(
          client.Exchange(server.port, Snmp_BuildV3(p, kBerGetRequest, id, {Snmp_Null(kSysDescr)}), 1000), &p.auth,
          &p.priv);
      if (!good(a) || a.vars[0].tag != kBerOctetString) ++f.failures;
    } else if (kind == kV1Get) {
      const SnmpAnswer a = Snmp_Parse(client.Exchange(
          server.port, Snmp_BuildCommunity(0, kCommunity, kBerGetRequest, id, {Snmp_Null(kSysDescr)}), 1000));
      if (!good(a) || a.vars[0].tag != kBerOctetString) ++f.failures;
    } else {
      SnmpVar name;
      name.oid = next;
      const SnmpAnswer a =
          Snmp_Parse(client.Exchange(server.port, Snmp_BuildCommunity(0, kCommunity, kBerGetNextRequest, id, {name}),
                                     1000));
      // A walk ends where the answer leaves the scalars (or fails); the
      // next begins at the group's name again.
      const bool in_scalars = good(a) && a.vars[0].oid > next && a.vars[0].oid < kAfterScalars;
      if (!a.ok || a.pdu != kBerResponse) ++f.failures;
      next = in_scalars ? a.vars[0].oid : Snmp_Oid(kSystem);
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const ProcessCounters after = Bench_ProcessCounters(server.pid);
  f.rate = wall > 0 ? static_cast<double>(requests) / wall : 0;
  if (before.cpu_ns >= 0 && after.cpu_ns >= 0 && requests > 0)
    f.cpu_us = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1000.0 / static_cast<double>(requests);
  return f;
}

// Waits up to 15 s for a v1 GET at the port to be answered.
bool answers(std::uint16_t port) {
  SnmpUdpClient client;
  for (auto start = Clock::now(); Clock::now() - start < std::chrono::seconds(15);) {
    if (good(Snmp_Parse(client.Exchange(
            port, Snmp_BuildCommunity(0, kCommunity, kBerGetRequest, 1, {Snmp_Null(kSysDescr)}), 200))))
      return true;
  }
  return false;
}

std::string number(double v, const char* format) {
  char text[32] = "-";
  if (v >= 0) std::snprintf(text, sizeof text, format, v);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  Crypto_Init();

  BenchSetAside aside({"agent.ini", "agent.ini.last-good", "_FILE_LOG.TXT", "agent.state"});
  const bool written = Bench_WriteSettings(kAgentPorts, [](AgentSettings& s) {
    s.snmp_access_count = 1;
    Test_SetText(s.snmp_access[0].ip, "127.0.0.1");
    Test_SetText(s.snmp_access[0].community, kCommunity);
    s.snmp_access[0].permission = 1;
    Test_SetText(s.usm_context, kAgentContext);
    s.usm_count = 1;
    Test_SetText(s.usm_users[0].user, kUser);
    s.usm_users[0].security = 2;
    Test_SetText(s.usm_users[0].auth, kAuthPassword);
    Test_SetText(s.usm_users[0].priv, kPrivPassword);
    s.usm_users[0].permission = 1;
  });
  if (!written) {
    std::fprintf(stderr, "cannot write %s\n", Bench_InstallPath("agent.ini").c_str());
    return 1;
  }
  const int agent = Bench_StartAgent();
  if (agent <= 0 || !answers(kAgentPorts.snmp)) {
    std::fprintf(stderr, "the agent did not answer on its SNMP port (see %s)\n",
                 Bench_InstallPath("agent-output.log").c_str());
    Bench_StopAgent(agent);
    return 1;
  }

  ScratchBase scratch("bench-snmpd");
  PeerProcess snmpd;
  Bench_StartSnmpd(snmpd, scratch.dir(), kSnmpdPort,
                   std::string("rocommunity ") + kCommunity + " 127.0.0.1\ncreateUser " + kUser + " MD5 " +
                       kAuthPassword + " DES " + kPrivPassword + "\nrouser " + kUser + " priv\n");
  if (!answers(kSnmpdPort)) {
    std::fprintf(stderr, "snmpd did not answer (see %s)\n", scratch.c_str());
    Bench_StopAgent(agent);
    return 1;
  }

  const Server servers[] = {{"agent", kAgentPorts.snmp, kAgentContext, agent},
                            {"snmpd", kSnmpdPort, "", snmpd.pid()}};
  std::vector<Figures> results[kCaseCount][2];
  for (int round = 1; round <= rounds; ++round) {
    for (int kind = 0; kind < kCaseCount; ++kind) {
      for (std::size_t s = 0; s < 2; ++s) {
        const Figures f = measure(servers[s], static_cast<CaseKind>(kind), seconds);
        results[kind][s].push_back(f);
        std::fprintf(stderr, "round %d, %-16s %-6s %8.0f req/s  cpu %6.1f us/req  failures %ld\n", round,
                     kCaseNames[kind], servers[s].name, f.rate, f.cpu_us, f.failures);
      }
    }
  }
  Bench_StopAgent(agent);
  snmpd.Stop();

  std::printf("SNMP daemons side by side: the running agent and snmpd on the loopback, the same client, one\n"
              "request at a time; median of %d rounds of %d s per case; cpu = the server's CPU time per request.\n\n",
              rounds, seconds);
  std::printf("| workload | agent req/s | snmpd req/s | agent/snmpd | agent cpu µs/req | snmpd cpu µs/req |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  std::string failures;
  for (int kind = 0; kind < kCaseCount; ++kind) {
    double rate[2], cpu[2];
    for (std::size_t s = 0; s < 2; ++s) {
      std::vector<double> rates, cpus;
      for (const Figures& f : results[kind][s]) {
        rates.push_back(f.rate);
        cpus.push_back(f.cpu_us);
        if (f.failures)
          failures += std::string(" ") + kCaseNames[kind] + " " + servers[s].name + " " + std::to_string(f.failures);
      }
      rate[s] = Bench_Median(rates);
      cpu[s] = Bench_Median(cpus);
    }
    std::printf("| %s | %s | %s | %s | %s | %s |\n", kCaseNames[kind], number(rate[0], "%.0f").c_str(),
                number(rate[1], "%.0f").c_str(), rate[1] > 0 ? number(rate[0] / rate[1], "%.2f").c_str() : "-",
                number(cpu[0], "%.1f").c_str(), number(cpu[1], "%.1f").c_str());
  }
  if (!failures.empty()) std::printf("\nrequests without a good answer:%s\n", failures.c_str());
  return 0;
}
