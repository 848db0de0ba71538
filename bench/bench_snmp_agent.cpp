// Request throughput of the SNMP agent next to net-snmp's snmpd, on the
// loopback, with the same client and the same workload: one GET of
// sysDescr.0 at a time, as SNMPv1 (community) and as SNMPv3 authPriv
// (HMAC-MD5-96, DES-CBC; engine discovered first). The agent runs in this
// process on a thread of its own, serving its UDP socket exactly as the
// main loop does (wait for readability, SnmpAgent_Poll); snmpd is started
// with a scratch configuration. Prints requests per second of both and
// their ratio. Ports: agent 22161, snmpd 22191.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "crypto/crypto.h"
#include "snmp/mib.h"
#include "snmp/snmp_agent.h"
#include "tests/support/settings_text.h"
#include "tests/support/snmp_client.h"
#include "util/paths.h"
#include "util/wait_set.h"

// Runs both servers side by side and drives them through one shared function, run, so that client
// cost weighs equally on both figures. main starts the agent's thread and the snmpd process first,
// lets the benchmark library call the four wrappers, stops everything and then prints the table
// from g_rate. The settings, the snmpd configuration and the client must agree on the community,
// the user and both passwords, or requests go unanswered.
extern char** environ;

namespace {

constexpr std::uint16_t kAgentPort = 22161;
constexpr std::uint16_t kSnmpdPort = 22191;
const char kSysDescr[] = "1.3.6.1.2.1.1.1.0";

std::atomic<bool> g_stop{false};
std::thread g_agent_thread;
// Stays -1 until a spawn succeeds. stop_all tests for a value above 0 because kill with -1 would
// signal every process the user may signal.
pid_t g_snmpd = -1;
std::string g_scratch;

// Settings, MIB and socket are all set up before the thread starts, since from then on the thread
// polls the agent on its own.
void start_agent() {
  Crypto_Init();
  Settings_Defaults(g_settings, std::time(nullptr));
  g_settings.snmp_port = kAgentPort;
  g_settings.snmp_access_count = 1;
  Test_SetText(g_settings.snmp_access[0].ip, "127.0.0.1");
  Test_SetText(g_settings.snmp_access[0].community, "public");
  g_settings.snmp_access[0].permission = 1;
  g_settings.usm_count = 1;
  Test_SetText(g_settings.usm_users[0].user, "manager");
  g_settings.usm_users[0].security = 2;
  Test_SetText(g_settings.usm_users[0].auth, "authpass123");
  Test_SetText(g_settings.usm_users[0].priv, "privpass123");
  g_settings.usm_users[0].permission = 1;
  SnmpAgent_Init(Mib_Handler);
  Mib_Init();
  SnmpAgent_Open();
  g_agent_thread = std::thread([] {
    while (!g_stop.load()) {
      Loop_Wait(50);
      SnmpAgent_Poll();
    }
  });
}

bool start_snmpd() {
  std::string pattern = Path_Tmp("bench_snmpd_XXXXXX");
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards. g_scratch is set
  // only on success, which leaves stop_all nothing to delete otherwise.
  if (!::mkdtemp(pattern.data())) return false;
  g_scratch = pattern;
  std::string conf = g_scratch + "/snmpd.conf";
  FILE* f = std::fopen(conf.c_str(), "w");
  if (!f) return false;
  std::fputs("rocommunity public 127.0.0.1\n"
             "createUser manager MD5 authpass123 DES privpass123\n"
             "rouser manager priv\n"
             "dontLogTCPWrappersConnects yes\n",
             f);
  std::fclose(f);
  // With -f snmpd stays in the foreground, so the spawned pid is the one stop_all must end. -C
  // with -c keeps the system's own configuration files out of the comparison.
  std::vector<std::string> args = {"snmpd", "-f", "-Lf", g_scratch + "/snmpd.log", "-C", "-c", conf,
                                   "--persistentDir=" + g_scratch, "-M", "/nonexistent", "-m", "",
                                   "udp:127.0.0.1:" + std::to_string(kSnmpdPort)};
  // These pointers refer into the strings of args, which must stay unchanged until the spawn; the
  // closing null marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&g_snmpd, "snmpd", nullptr, nullptr, argv.data(), environ) != 0) return false;
  SnmpUdpClient client;
  // A successful spawn does not mean that the port is open yet, so a GET is repeated up to 50
  // times until one answer parses. If none does, the process is still left for stop_all to end.
  for (int i = 0; i < 50; ++i) {
    SnmpAnswer a = Snmp_Parse(
        client.Exchange(kSnmpdPort, Snmp_BuildCommunity(0, "public", kBerGetRequest, 1, {Snmp_Null(kSysDescr)}), 100));
    if (a.ok) return true;
  }
  return false;
}

// The thread is joined before the agent is closed, so no poll can run on a closed agent. snmpd is
// collected before its scratch directory goes. Each step checks what was really started, so a
// partial start is handled too.
void stop_all() {
  g_stop = true;
  if (g_agent_thread.joinable()) g_agent_thread.join();
  SnmpAgent_Close();
  if (g_snmpd > 0) {
    ::kill(g_snmpd, SIGTERM);
    ::waitpid(g_snmpd, nullptr, 0);
  }
  if (!g_scratch.empty()) std::system(("rm -rf '" + g_scratch + "'").c_str());
}

// The v3 parameters after discovery of the engine at the port.
bool discover(SnmpUdpClient& client, std::uint16_t port, const char* context, SnmpV3Params& p) {
  SnmpAnswer report = Snmp_Parse(client.Exchange(port, Snmp_BuildV3(SnmpV3Params{}, kBerGetRequest, 1, {})));
  if (!report.ok || report.engine_id.empty()) return false;
  p.engine_id = report.engine_id;
  p.boots = report.boots;
  p.time = report.time;
  p.user = "manager";
  // The SNMPv3 message flags: authentication (1), privacy (2) and reportable (4).
  p.flags = 0x07;
  p.context = context;
  Md5Context md5;
  // Localized keys depend on the engine ID, so they can be derived only after discovery and differ
  // between the two servers.
  Usm_LocalizeKey(md5, "authpass123", 16, p.engine_id.data(), p.engine_id.size(), p.auth);
  Usm_LocalizeKey(md5, "privpass123", 16, p.engine_id.data(), p.engine_id.size(), p.priv);
  return true;
}

// The library may call run several times with growing iteration counts; each call overwrites its
// cell, so the longest, final one is printed.
double g_rate[2][2];  // [agent 0 / snmpd 1][v1 0 / v3 1], requests per second of the last run

void run(benchmark::State& state, int server, bool v3) {
  std::uint16_t port = server == 0 ? kAgentPort : kSnmpdPort;
  SnmpUdpClient client;
  SnmpV3Params p;
  // Without discovery there are no keys to build requests with, so the loop is not entered and
  // g_rate keeps its earlier value.
  if (v3 && !discover(client, port, server == 0 ? "cn1027" : "", p)) {
    state.SkipWithError("no discovery answer");
    return;
  }
  std::int32_t id = 100;
  std::size_t failures = 0;
  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++id;
    SnmpBytes request;
    if (v3) {
      // Boots and time stay as discovered while the message ID and salt change per request; the
      // new salt gives each DES encryption in this run its own initialization vector.
      p.msg_id = id;
      p.salt = static_cast<std::uint32_t>(id);
      request = Snmp_BuildV3(p, kBerGetRequest, id, {Snmp_Null(kSysDescr)});
    } else {
      request = Snmp_BuildCommunity(0, "public", kBerGetRequest, id, {Snmp_Null(kSysDescr)});
    }
    SnmpAnswer a = Snmp_Parse(client.Exchange(port, request, 1000), v3 ? &p.auth : nullptr, v3 ? &p.priv : nullptr);
    // A bad or absent answer is only counted here, so the loop goes on; a single one marks the
    // whole run as failed below.
    if (!a.ok || a.pdu != kBerResponse || a.vars.size() != 1 || a.vars[0].tag != kBerOctetString) ++failures;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (failures) state.SkipWithError("requests without a good answer");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  g_rate[server][v3] = seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0;
}

void BM_AgentV1Get(benchmark::State& state) { run(state, 0, false); }
void BM_SnmpdV1Get(benchmark::State& state) { run(state, 1, false); }
void BM_AgentV3AuthPrivGet(benchmark::State& state) { run(state, 0, true); }
void BM_SnmpdV3AuthPrivGet(benchmark::State& state) { run(state, 1, true); }
// Real time is used because the server's work happens in another thread or process, which the CPU
// time of the calling thread would miss.
BENCHMARK(BM_AgentV1Get)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SnmpdV1Get)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_AgentV3AuthPrivGet)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SnmpdV3AuthPrivGet)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  start_agent();
  if (!start_snmpd()) std::fprintf(stderr, "snmpd did not start; its benchmarks will fail\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_all();
  const char* names[] = {"v1 GET", "v3 authPriv GET"};
  std::printf("\n%-16s %14s %14s %8s\n", "workload", "agent req/s", "snmpd req/s", "ratio");
  for (int v = 0; v < 2; ++v)
    std::printf("%-16s %14.0f %14.0f %8.2f\n", names[v], g_rate[0][v], g_rate[1][v],
                g_rate[1][v] > 0 ? g_rate[0][v] / g_rate[1][v] : 0.0);
  return 0;
}
