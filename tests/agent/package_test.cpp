// The Debian package, checked without installing it: its file list and
// modes, its systemd unit and man page, and its maintainer scripts run in an
// unpacked tree (DPKG_ROOT) with a stand-in systemctl that only records its
// calls. The package comes from tools/test.sh through HALVEX_TEST_PACKAGE.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/support/agent_config.h"
#include "tests/support/agent_harness.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

const TestPorts kPorts{25100};
const char kUnit[] = "halvex-agent.service";

// One entry of "dpkg-deb -c": mode text and, for a link, its target.
struct Entry {
  std::string mode;
  std::string owner;
  std::string link;
};

class PackageTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* deb = std::getenv("HALVEX_TEST_PACKAGE");
    if (!deb || !*deb) GTEST_SKIP() << "HALVEX_TEST_PACKAGE names no package (tools/test.sh builds one)";
    deb_ = deb;
    ASSERT_TRUE(fs::is_regular_file(deb_)) << deb_;
    scratch_ = Test_ScratchDir("package");
    root_ = scratch_ + "/root";
    ASSERT_EQ(Test_Run({"dpkg-deb", "-x", deb_, root_}).status, 0);
    ASSERT_EQ(Test_Run({"dpkg-deb", "-e", deb_, scratch_ + "/control"}).status, 0);
    ReadListing();
    install_dir_ = fs::path(agent_path_).parent_path().string();
    ASSERT_FALSE(install_dir_.empty()) << "no agent binary in the package";
  }

  void ReadListing() {
    CommandResult list = Test_Run({"dpkg-deb", "-c", deb_});
    ASSERT_EQ(list.status, 0) << list.output;
    for (const std::string& line : Test_Lines(list.output)) {
      // "-rwx------ root/root 735 2026-12-14 08:43 ./usr/local/halvex/command/command.ESX4"
      std::istringstream in(line);
      Entry entry;
      std::string size, date, time;
      in >> entry.mode >> entry.owner >> size >> date >> time;
      std::string path;
      std::getline(in >> std::ws, path);
      std::size_t arrow = path.find(" -> ");
      if (arrow != std::string::npos) {
        entry.link = path.substr(arrow + 4);
        path.resize(arrow);
      }
      if (path.rfind("./", 0) == 0) path.erase(0, 1);
      if (path.size() > 1 && path.back() == '/') path.pop_back();
      if (entry.mode[0] == '-' && path.size() > 13 && path.ends_with("/halvex-agent") &&
          path.rfind("/usr/sbin/", 0) != 0)
        agent_path_ = path;
      entries_[path] = entry;
    }
  }

  // Runs a maintainer script of the package in the unpacked tree, with
  // stand-ins for systemctl, deb-systemd-helper and deb-systemd-invoke first
  // on the PATH; each records its name and arguments.
  CommandResult RunScript(const std::vector<std::string>& args) {
    std::string bin = scratch_ + "/bin";
    fs::create_directories(bin);
    for (const char* tool : {"systemctl", "deb-systemd-helper", "deb-systemd-invoke"}) {
      std::string stand_in = bin + "/" + tool;
      if (fs::exists(stand_in)) continue;
      Test_WriteFile(stand_in, std::string("#!/bin/sh\necho \"") + tool + " $*\" >> '" + SystemctlLog() + "'\n");
      ::chmod(stand_in.c_str(), 0755);
    }
    std::vector<std::string> argv{"env", "DPKG_ROOT=" + root_, "PATH=" + bin + ":" + std::getenv("PATH"), "sh",
                                  scratch_ + "/control/" + args[0]};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return Test_Run(argv, 60000);
  }

  std::string SystemctlLog() const { return scratch_ + "/systemctl.log"; }
  std::string Installed(const std::string& relative) const { return root_ + install_dir_ + "/" + relative; }

  std::string deb_, scratch_, root_, install_dir_, agent_path_;
  std::map<std::string, Entry> entries_;
};

int file_mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(PackageTest, ListsTheInstallationAndTheSystemFilesWithTheirModes) {
  const std::string dir = install_dir_;
  struct Expected {
    std::string path;
    std::string mode;
  };
  std::vector<Expected> expected = {
      {dir + "/halvex-agent", "-rwxr-xr-x"},
      {dir + "/mib/CORVANE-AGENT-MIB.txt", "-rw-r--r--"},
      {dir + "/prometheus/halvex-alerts.yml", "-rw-r--r--"},
      {dir + "/language/English/event-common.ini", "-rw-r--r--"},
      {dir + "/language/Polish/event-MIBv4.ini", "-rw-r--r--"},
      {"/usr/lib/systemd/system/halvex-agent.service", "-rw-r--r--"},
      {"/usr/share/man/man8/halvex-agent.8.gz", "-rw-r--r--"},
      {"/usr/share/snmp/mibs/CORVANE-AGENT-MIB.txt", "-rw-r--r--"},
      {"/usr/sbin/halvex-agent", "lrwxrwxrwx"},
  };
  for (const char* name : {"command.shutdown", "command.poweroff", "command.hibernate", "command.wall",
                           "command.ESX4", "command.Xen", "command.KVM"})
    expected.push_back({dir + "/command/" + name, "-rwx------"});
  for (const char* name : {"command.ESX65.template", "command.ESX5.template", "command.ESX65.Exit.template",
                           "command.VMVCenter.template", "command.VMVCenter.Exit.template"})
    expected.push_back({dir + "/command/" + name, "-rw-------"});
  // The event command examples: readable, never run as they are.
  for (const char* name : {"notify.mail.example", "notify.webhook.example"})
    expected.push_back({dir + "/command/" + name, "-rw-r--r--"});
  for (const Expected& e : expected) {
    auto it = entries_.find(e.path);
    ASSERT_NE(it, entries_.end()) << e.path << " is not in the package";
    EXPECT_EQ(it->second.mode, e.mode) << e.path;
  }
  // A relative link, which stays right in an unpacked or relocated tree.
  EXPECT_EQ(fs::path("/usr/sbin").append(entries_["/usr/sbin/halvex-agent"].link).lexically_normal().string(),
            dir + "/halvex-agent");
  EXPECT_FALSE(entries_["/usr/sbin/halvex-agent"].link.starts_with("/"));

  // Nothing under command/ but the examples reaches group or others; the
  // agent makes agent.ini (mode 0600) and the package holds no settings,
  // state or stub.
  for (const auto& [path, entry] : entries_) {
    EXPECT_EQ(entry.owner, "root/root") << path;
    if (path.rfind(dir + "/command/", 0) == 0 && !path.ends_with(".example")) {
      EXPECT_EQ(entry.mode.substr(4), "------") << path;
    }
    for (const char* absent : {"agent.ini", "agent.pid", "_FILE_LOG.TXT", "cert_web.pem", "stub-calls.log"})
      EXPECT_FALSE(path.ends_with(std::string("/") + absent)) << path;
    EXPECT_EQ(Test_ReadFile(root_ + path).find("Stub command file"), std::string::npos) << path;
  }
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_EQ(file_mode(scratch_ + "/control/" + script), 0755) << script;
    CommandResult checked = Test_Run({"shellcheck", "-s", "sh", scratch_ + "/control/" + script});
    EXPECT_EQ(checked.status, 0) << script << ": " << checked.output;
  }
}

// dpkg keeps the administrator's command files and templates: each is a
// conffile. The package carries its copyright, changelog and the lintian
// overrides, each override with its reason.
TEST_F(PackageTest, CommandFilesAreConffilesAndTheDocumentsAreThere) {
  std::vector<std::string> conffiles = Test_Lines(Test_ReadFile(scratch_ + "/control/conffiles"));
  std::vector<std::string> commands;
  for (const auto& [path, entry] : entries_)
    if (entry.mode[0] == '-' && path.rfind(install_dir_ + "/command/", 0) == 0) commands.push_back(path);
  std::sort(commands.begin(), commands.end());
  std::sort(conffiles.begin(), conffiles.end());
  EXPECT_EQ(commands.size(), 14u);
  EXPECT_EQ(conffiles, commands);

  for (const char* path : {"/usr/share/doc/halvex/copyright", "/usr/share/doc/halvex/changelog.gz",
                           "/usr/share/lintian/overrides/halvex"}) {
    auto it = entries_.find(path);
    ASSERT_NE(it, entries_.end()) << path << " is not in the package";
    EXPECT_EQ(it->second.mode, "-rw-r--r--") << path;
  }
  std::string copyright = Test_ReadFile(root_ + "/usr/share/doc/halvex/copyright");
  EXPECT_NE(copyright.find("License: Expat"), std::string::npos) << copyright;
  CommandResult control = Test_Run({"dpkg-deb", "-f", deb_, "Maintainer", "Homepage", "Suggests"});
  EXPECT_EQ(control.output.find("localhost"), std::string::npos) << control.output;
  EXPECT_NE(control.output.find("Homepage: http"), std::string::npos) << control.output;
  EXPECT_NE(control.output.find("Suggests: openssh-client, libvirt-clients, xen-utils, snmp"), std::string::npos)
      << control.output;
  // Every override stands in a block that opens with its reason.
  bool reasoned = false;
  int overrides = 0;
  for (const std::string& line : Test_Lines(Test_ReadFile(root_ + "/usr/share/lintian/overrides/halvex"))) {
    if (line.rfind("#", 0) == 0) reasoned = true;
    if (line.empty()) reasoned = false;
    if (line.rfind("halvex: ", 0) != 0) continue;
    ++overrides;
    EXPECT_TRUE(reasoned) << "no reason for " << line;
  }
  EXPECT_GT(overrides, 0);
}

// The packaged agent is hardened and stripped: full RELRO bound at start, a
// position-independent executable, the stack protector and the FORTIFY
// checks in use, no symbol table.
TEST_F(PackageTest, TheAgentBinaryIsHardenedAndStripped) {
  const std::string binary = root_ + agent_path_;
  CommandResult dynamic = Test_Run({"readelf", "-d", "-W", binary});
  ASSERT_EQ(dynamic.status, 0) << dynamic.output;
  EXPECT_NE(dynamic.output.find("BIND_NOW"), std::string::npos) << dynamic.output;
  EXPECT_NE(dynamic.output.find("PIE"), std::string::npos) << dynamic.output;
  CommandResult segments = Test_Run({"readelf", "-l", "-W", binary});
  EXPECT_NE(segments.output.find("GNU_RELRO"), std::string::npos);
  CommandResult symbols = Test_Run({"readelf", "--dyn-syms", "-W", binary});
  EXPECT_NE(symbols.output.find("__stack_chk_fail"), std::string::npos);
  int checked = 0;
  for (const std::string& line : Test_Lines(symbols.output))
    if (line.find("_chk@") != std::string::npos && line.find("__stack_chk_fail") == std::string::npos) ++checked;
  EXPECT_GT(checked, 0) << "no FORTIFY _chk function in " << symbols.output;
  CommandResult sections = Test_Run({"readelf", "-S", "-W", binary});
  EXPECT_EQ(sections.output.find(".symtab"), std::string::npos) << "not stripped";
}

// lintian, as Debian checks its own packages, finds no error; what it is told
// to overlook carries its reason (above).
TEST_F(PackageTest, LintianFindsNoError) {
  if (Test_Run({"sh", "-c", "command -v lintian"}).status != 0) GTEST_SKIP() << "lintian is not installed";
  CommandResult r = Test_Run({"lintian", "--no-tag-display-limit", "--fail-on", "error", deb_}, 600000);
  std::string errors;
  for (const std::string& line : Test_Lines(r.output))
    if (line.rfind("E: ", 0) == 0) errors += line + "\n";
  EXPECT_EQ(errors, "") << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
}

// systemd rates the unit's exposure at 5.0 or lower, and the sandbox keeps
// what the agent needs: its installation directory writable, /sys (power
// state) and the terminals (wall) reachable, the low ports bindable.
TEST_F(PackageTest, TheUnitIsSandboxedWithoutTakingWhatTheAgentNeeds) {
  const std::string unit_path = root_ + "/usr/lib/systemd/system/" + kUnit;
  std::string unit = Test_ReadFile(unit_path);
  for (const std::string& line : {std::string("Wants=network-online.target"), std::string("After=network-online.target"),
                                  "ReadWritePaths=" + install_dir_, std::string("ProtectSystem=strict")})
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line;
  for (const char* absent : {"ProtectKernelTunables=yes", "PrivateDevices=yes", "PrivateNetwork=yes", "User="})
    EXPECT_EQ(unit.find(std::string("\n") + absent), std::string::npos) << absent;
  EXPECT_NE(unit.find("CAP_NET_BIND_SERVICE"), std::string::npos);

  CommandResult r = Test_Run({"systemd-analyze", "security", "--offline=true", "--root=" + root_, kUnit}, 60000);
  const std::string marker = "Overall exposure level for halvex-agent.service: ";
  std::size_t at = r.output.find(marker);
  if (at == std::string::npos) GTEST_SKIP() << "systemd-analyze security cannot run here: " << r.output;
  double exposure = std::atof(r.output.c_str() + at + marker.size());
  EXPECT_LE(exposure, 5.0) << r.output;
}

TEST_F(PackageTest, SystemdAcceptsTheUnitThatRunsTheAgentInTheForeground) {
  std::string unit = Test_ReadFile(root_ + "/usr/lib/systemd/system/" + kUnit);
  EXPECT_NE(unit.find("\nType=simple\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nLimitNOFILE=65536\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=" + agent_path_ + " --foreground\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("ExecReload"), std::string::npos) << "the agent cannot reload";

  // systemd-analyze checks the unit inside the unpacked tree, which gets
  // the host's targets the unit refers to; its Documentation= man page is
  // looked up in the package's own man pages.
  fs::path units = root_ + "/usr/lib/systemd/system";
  std::error_code ec;
  for (const auto& file : fs::directory_iterator("/usr/lib/systemd/system", ec))
    if (file.path().extension() == ".target") fs::copy_file(file.path(), units / file.path().filename(), ec);
  auto verify = [&](const std::string& tree) {
    return Test_Run({"env", "MANPATH=" + root_ + "/usr/share/man", "systemd-analyze", "verify", "--root=" + tree, kUnit},
                    60000);
  };
  // A tree with a plain unit of its own shows whether systemd-analyze can
  // run here at all.
  std::string probe = scratch_ + "/probe";
  fs::create_directories(probe + "/usr/lib/systemd/system");
  for (const auto& file : fs::directory_iterator(units))
    if (file.path().extension() == ".target") fs::copy_file(file.path(), probe + "/usr/lib/systemd/system/" + file.path().filename().string(), ec);
  Test_WriteFile(probe + "/usr/lib/systemd/system/" + kUnit,
                 "[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n");
  fs::create_directories(probe + "/bin");
  fs::copy_file("/bin/true", probe + "/bin/true", ec);
  CommandResult probed = verify(probe);
  if (probed.status != 0) GTEST_SKIP() << "systemd-analyze verify cannot run here: " << probed.output;

  CommandResult r = verify(root_);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "") << "no warning either";
}

TEST_F(PackageTest, ManPageRendersWithoutWarnings) {
  std::string page = root_ + "/usr/share/man/man8/halvex-agent.8.gz";
  // As lintian checks man pages: groff's warnings on standard error.
  CommandResult warnings = Test_Run({"sh", "-c",
                                     "LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "
                                     "\"$0\" 2>&1 >/dev/null",
                                     page});
  EXPECT_EQ(warnings.status, 0);
  EXPECT_EQ(warnings.output, "");
  CommandResult text = Test_Run({"env", "MANWIDTH=80", "man", "-l", page});
  ASSERT_EQ(text.status, 0) << text.output;
  for (const std::string& word : {std::string("--foreground"), std::string("SIGTERM"), install_dir_ + "/agent.ini",
                                  std::string("cert_web.pem"), std::string("snmptrap"), std::string("UDP 162"),
                                  std::string("/usr/share/snmp/mibs"), std::string("--poll-only"),
                                  std::string("--lost-card"), std::string("[Metrics]"), std::string("/metrics"),
                                  std::string("/api/status"), std::string("upsOutputSource.0"),
                                  std::string("cert_web.crt")})
    EXPECT_NE(text.output.find(word), std::string::npos) << word;
}

// The install script makes the web certificate (kept by an upgrade), enables
// and starts the service; an agent of the stub build serves HTTPS with it.
TEST_F(PackageTest, InstallScriptMakesTheCertificateTheAgentServes) {
  fs::create_directories(root_ + "/run/systemd/system");  // systemd runs in that tree
  CommandResult install = RunScript({"postinst", "configure"});
  ASSERT_EQ(install.status, 0) << install.output;
  std::string cert = Installed("httpd/cert_web.pem");
  EXPECT_EQ(file_mode(cert), 0600);
  const std::string enable =
      "deb-systemd-helper unmask halvex-agent.service\ndeb-systemd-helper --quiet was-enabled halvex-agent.service\n"
      "deb-systemd-helper enable halvex-agent.service\nsystemctl --system daemon-reload\n";
  EXPECT_EQ(Test_ReadFile(SystemctlLog()), enable + "deb-systemd-invoke start halvex-agent.service\n");
  // It says where the first passwords are.
  EXPECT_NE(install.output.find(Installed("initial-passwords.txt")), std::string::npos) << install.output;

  struct utsname host {};
  ::uname(&host);
  CommandResult subject = Test_Run({"openssl", "x509", "-in", cert, "-noout", "-subject"});
  EXPECT_NE(subject.output.find(std::string("CN = ") + host.nodename), std::string::npos) << subject.output;
  // It names the host's full and short names and its addresses, so a client
  // that connects by any of them can check it.
  CommandResult names = Test_Run({"openssl", "x509", "-in", cert, "-noout", "-ext", "subjectAltName"});
  std::string full = Test_Run({"hostname", "--fqdn"}).output;
  while (!full.empty() && (full.back() == '\n' || full.back() == ' ')) full.pop_back();
  std::string want_names[] = {std::string("DNS:") + host.nodename, "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1"};
  for (const std::string& want : want_names) EXPECT_NE(names.output.find(want), std::string::npos) << names.output;
  if (!full.empty() && full.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-") ==
                           std::string::npos) {
    EXPECT_NE(names.output.find("DNS:" + full), std::string::npos) << names.output;
  }
  // The certificate alone, for a scraper's ca_file: readable by all, no key.
  std::string public_cert = Installed("httpd/cert_web.crt");
  EXPECT_EQ(file_mode(public_cert), 0644);
  EXPECT_EQ(Test_ReadFile(public_cert).find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(Test_Run({"openssl", "x509", "-in", public_cert, "-noout", "-pubkey"}).output,
            Test_Run({"openssl", "x509", "-in", cert, "-noout", "-pubkey"}).output);
  CommandResult cert_key = Test_Run({"openssl", "x509", "-in", cert, "-noout", "-pubkey"});
  CommandResult key = Test_Run({"openssl", "pkey", "-in", cert, "-pubout"});
  EXPECT_EQ(cert_key.status, 0);
  EXPECT_EQ(key.status, 0) << "the file holds the key too";
  EXPECT_EQ(cert_key.output, key.output) << "certificate and key belong together";

  // An upgrade keeps the certificate and does not enable the unit again.
  std::string made = Test_ReadFile(cert);
  ::unlink(SystemctlLog().c_str());
  ASSERT_EQ(RunScript({"postinst", "configure", "0.8.0"}).status, 0);
  EXPECT_EQ(Test_ReadFile(cert), made);
  EXPECT_EQ(Test_ReadFile(SystemctlLog()), enable + "deb-systemd-invoke restart halvex-agent.service\n");

  // The stub build's agent with that certificate answers a TLS handshake.
  Test_ClearRunFiles();
  ASSERT_TRUE(Test_WriteFile(Test_InstallPath("httpd/cert_web.pem"), made));
  ASSERT_TRUE(Test_WriteAgentSettings(kPorts));
  AgentProcess agent;
  ASSERT_TRUE(agent.Start()) << agent.last_error;
  CommandResult handshake;
  bool served = Test_WaitFor(
      [&] {
        handshake = Test_Run({"sh", "-c", "openssl s_client -tls1_2 -connect \"$0\" < /dev/null",
                              "127.0.0.1:" + std::to_string(kPorts.https())},
                             10000);
        return handshake.output.find("BEGIN CERTIFICATE") != std::string::npos;
      },
      15000);
  EXPECT_TRUE(served) << handshake.output;
  EXPECT_NE(handshake.output.find(std::string("CN = ") + host.nodename), std::string::npos) << handshake.output;
  EXPECT_NE(handshake.output.find("Verify return code: 18 (self-signed certificate)"), std::string::npos)
      << handshake.output;
  ::unlink(Test_InstallPath("httpd/cert_web.pem").c_str());
}

TEST_F(PackageTest, RemovalStopsTheServiceAndKeepsTheSettingsWhichPurgeDeletes) {
  fs::create_directories(root_ + "/run/systemd/system");
  const std::vector<std::string> kept = {"agent.ini", "_FILE_LOG.TXT", "httpd/cert_web.pem", "httpd/cert_web.crt"};
  for (const std::string& name : kept) ASSERT_TRUE(Test_WriteFile(Installed(name), "x\n")) << name;
  ASSERT_EQ(RunScript({"prerm", "remove"}).status, 0);
  ASSERT_EQ(RunScript({"postrm", "remove"}).status, 0);
  EXPECT_EQ(Test_ReadFile(SystemctlLog()),
            "deb-systemd-invoke stop halvex-agent.service\ndeb-systemd-helper mask halvex-agent.service\n"
            "systemctl --system daemon-reload\n");
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(Installed(name))) << name;

  // Everything the agent makes goes with a purge.
  const std::vector<std::string> made = {
      "agent.ini.last-good", "agent.ini.damaged-20261214-101010", "agent.ini.tmp", "agent.pid", "agent.state",
      "agent.state.tmp", "agent.state.damaged-20261214-101010", "agent.boots", "initial-passwords.txt", "Temp.Log", "qx_cmd_shut", "command/command.ESX65",
      "command/command.VMVCenter3", "httpd/htdocs/tempage/events.txt", "httpd/.cert.abc123/key.pem"};
  for (const std::string& name : made) {
    fs::create_directories(fs::path(Installed(name)).parent_path());
    ASSERT_TRUE(Test_WriteFile(Installed(name), "x\n")) << name;
  }
  ::unlink(SystemctlLog().c_str());
  ASSERT_EQ(RunScript({"postrm", "purge"}).status, 0);
  for (const std::string& name : kept) EXPECT_FALSE(fs::exists(Installed(name))) << name;
  for (const std::string& name : made) EXPECT_FALSE(fs::exists(Installed(name))) << name;
  EXPECT_EQ(Test_ReadFile(SystemctlLog()),
            "deb-systemd-helper purge halvex-agent.service\ndeb-systemd-helper unmask halvex-agent.service\n"
            "systemctl --system daemon-reload\n");
  EXPECT_TRUE(fs::exists(root_ + agent_path_)) << "files of the package are dpkg's to remove";
}

}  // namespace
