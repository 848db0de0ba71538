// A stand-in UPS card for the poll tests: net-snmp's snmpd in the
// foreground with its own configuration in a scratch directory, answering
// the community "upsnet" on 127.0.0.1 at the given port. Its pass script
// serves the UPS-MIB objects from the file "ups-state", which holds
// "output battery minutes [charge]" (the charge is not served when left
// out); it takes the seconds in "delay" (when given) over each object and
// counts the GETs it served in "gets".
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

class StandInCard {
 public:
  // `users`: lines that add SNMPv3 users to the card's configuration.
  explicit StandInCard(int port, const std::string& users = "") : port_(port), dir_(Test_ScratchDir("poll-card")) {
    Test_WriteFile(dir_ + "/card.sh",
                   "#!/bin/sh\n"
                   "read output battery minutes charge < \"" + dir_ + "/ups-state\"\n"
                   "[ \"$1\" = \"-g\" ] || exit 0\n"
                   "[ -s \"" + dir_ + "/delay\" ] && sleep \"$(cat \"" + dir_ + "/delay\")\"\n"
                   "case \"$2\" in\n"
                   "  .1.3.6.1.2.1.33.1.4.1.0) echo >> \"" + dir_ + "/gets\"\n"
                   "    printf '%s\\ninteger\\n%s\\n' \"$2\" \"$output\" ;;\n"
                   "  .1.3.6.1.2.1.33.1.2.1.0) printf '%s\\ninteger\\n%s\\n' \"$2\" \"$battery\" ;;\n"
                   "  .1.3.6.1.2.1.33.1.2.3.0) printf '%s\\ninteger\\n%s\\n' \"$2\" \"$minutes\" ;;\n"
                   "  .1.3.6.1.2.1.33.1.2.4.0) [ -n \"$charge\" ] && printf '%s\\ninteger\\n%s\\n' \"$2\" \"$charge\" ;;\n"
                   "esac\n"
                   "exit 0\n");
    ::chmod((dir_ + "/card.sh").c_str(), 0755);
    Test_WriteFile(dir_ + "/snmpd.conf",
                   "rocommunity upsnet 127.0.0.1\n" + users + "pass .1.3.6.1.2.1.33 " + dir_ + "/card.sh\n");
    Set("3 2 40");
  }
  ~StandInCard() { Stop(); }
  StandInCard(const StandInCard&) = delete;
  StandInCard& operator=(const StandInCard&) = delete;

  // The UPS-MIB state: upsOutputSource, upsBatteryStatus, minutes and,
  // when given, the charge in percent.
  void Set(const std::string& state) { Test_WriteFile(dir_ + "/ups-state", state + "\n"); }
  // Seconds the card takes over each of the UPS-MIB objects of a GET.
  void SetDelay(const std::string& seconds) { Test_WriteFile(dir_ + "/delay", seconds + "\n"); }
  // GETs the card has answered.
  int Gets() const { return static_cast<int>(Test_Lines(Test_ReadFile(dir_ + "/gets")).size()); }
  int port() const { return port_; }

  // Starts snmpd and waits until it answers a GET.
  bool Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      // snmpd keeps its persistent snmpd.conf apart from the test's.
      ::setenv("SNMP_PERSISTENT_DIR", (dir_ + "/persistent").c_str(), 1);
      ::setenv("SNMPCONFPATH", dir_.c_str(), 1);
      ::setenv("MIBS", "", 1);
      const std::string out = dir_ + "/snmpd.out";
      if (!std::freopen(out.c_str(), "a", stdout) || !std::freopen(out.c_str(), "a", stderr)) ::_exit(126);
      const std::string conf = dir_ + "/snmpd.conf", address = "udp:127.0.0.1:" + std::to_string(port_);
      ::execlp("snmpd", "snmpd", "-f", "-Lo", "-C", "-c", conf.c_str(), address.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    const std::string address = "127.0.0.1:" + std::to_string(port_);
    return Test_WaitFor(
        [&] {
          return Test_Run({"snmpget", "-v2c", "-c", "upsnet", "-m", "", "-t", "0.3", "-r", "0", address,
                           "1.3.6.1.2.1.33.1.4.1.0"},
                          5000)
                     .status == 0;
        },
        10000);
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};
