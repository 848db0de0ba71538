#!/usr/bin/env bash
# The package on a real host: a minimal Debian root file system (made with
# mmdebstrap from the archive apt uses, cached in CACHE_DIR) boots with
# systemd in a container without network. Inside it, at boot, a proof script
# installs the package, checks that the service runs and logs its start to the
# journal, that the documented default passwords open neither the web pages
# nor the SNMPv3 user while those of initial-passwords.txt do, configures a
# trap source and a short power-fail delay, and sends a power-fail trap. The
# agent's real command.shutdown then halts the container. Everything real
# happens inside the container; the host only unpacks, boots and reads the
# container's disk afterwards.
#
#   tools/container-test.sh PACKAGE CACHE_DIR WEB_PASSWORD USM_AUTH USM_PRIV
#
# The passwords are the build's documented defaults, which must open nothing.
#
# Exits 0 when the container shut down through the agent, 77 (with the
# reason) when no container can boot here, 1 on a failure.
set -euo pipefail

deb=${1:-}
cache=${2:-}
skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*"
  exit 1
}

[ -n "$deb" ] && [ -f "$deb" ] || skip "no package to install (tools/test.sh builds one)"
[ $# -eq 5 ] || fail "usage: $0 PACKAGE CACHE_DIR WEB_PASSWORD USM_AUTH USM_PRIV"
# The installation directory: where the package puts the agent binary.
install_dir=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed -n 's|^\.\(/.*\)/halvex-agent$|\1|p' | grep -v '^/usr/sbin$' | head -1)
[ -n "$install_dir" ] || fail "no agent binary in $deb"
[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
for tool in mmdebstrap systemd-nspawn unshare; do
  command -v "$tool" > /dev/null || skip "$tool is not installed (tools/deps.sh installs it)"
done

# The root file system, made once: systemd, the package's dependencies and
# the tools the proof uses. The suite is the one of this machine's apt.
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || skip "no Debian suite named in /etc/os-release"
mkdir -p "$cache"
tarball="$cache/rootfs-$suite.tar"
if [ ! -s "$tarball" ]; then
  echo "Making the root file system of Debian $suite (cached in $tarball)..."
  if ! mmdebstrap --variant=apt --format=tar --quiet \
      --include=systemd,systemd-sysv,dbus,init-system-helpers,openssl,libssl3,snmp,curl,iproute2,procps \
      "$suite" "$tarball.part" > "$cache/mmdebstrap.log" 2>&1; then
    rm -rf "$tarball.part"
    skip "mmdebstrap could not make a root file system (no archive reachable?): $(tail -3 "$cache/mmdebstrap.log")"
  fi
  mv "$tarball.part" "$tarball"
fi

work=$(mktemp -d "$cache/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
cp "$deb" "$root/root/halvex.deb"
mkdir -p "$root/var/log/journal"
printf 'dir=%q\ndefault_web=%q\ndefault_auth=%q\ndefault_priv=%q\n' "$install_dir" "$3" "$4" "$5" > "$root/root/proof.env"
echo halvex-proof > "$root/etc/hostname"

# The proof, run by the container's systemd once it has booted.
cat > "$root/usr/local/sbin/halvex-proof" << 'PROOF'
#!/bin/bash
# Runs inside the container: each step is written to /root/proof.log; a
# failure is noted in /root/proof.failed and powers the container off.
exec > /root/proof.log 2>&1
set -u
touch /root/proof.started
fail() {
  echo "FAILED: $*"
  echo "$*" > /root/proof.failed
  systemctl poweroff
  exit 1
}
# Waits up to $1 seconds for the command to succeed.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq "$((limit * 5))"); do
    "$@" > /dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}
udp_open() { ss -uln | grep -q ":$1 "; }
. /root/proof.env
listing=$dir/initial-passwords.txt

echo "== install"
DEBIAN_FRONTEND=noninteractive apt-get install -y /root/halvex.deb || fail "apt install of the package failed"
wait_for 30 systemctl is-active --quiet halvex-agent || fail "the service is not active: $(systemctl status halvex-agent)"
wait_for 30 sh -c 'journalctl -u halvex-agent | grep -q "The agent has started."' ||
  fail "no start event in the journal: $(journalctl -u halvex-agent)"
wait_for 30 test -s "$listing" || fail "no $listing"
[ "$(stat -c %a "$listing")" = 600 ] || fail "$listing is not mode 0600"
value() { sed -n "s/^$1: //p" "$listing"; }
admin=$(value "Web account admin")
auth=$(value "SNMPv3 authentication password")
priv=$(value "SNMPv3 privacy password")
context=$(value "SNMPv3 context")
[ -n "$admin" ] && [ -n "$auth" ] && [ -n "$priv" ] || fail "the listing lacks passwords: $(cat "$listing")"

echo "== web login"
wait_for 30 curl -sk -o /dev/null https://127.0.0.1/login.asp || fail "no HTTPS"
# The Set-Cookie line of a login as the login page makes it.
login() {
  local page challenge response
  page=$(curl -sk https://127.0.0.1/login.asp)
  challenge=$(printf '%s' "$page" | sed -n 's/.*data-challenge="\([^"]*\)".*/\1/p')
  response=$(printf '%s' "admin$1$challenge" | md5sum | cut -d' ' -f1)
  curl -sk -i --data "Username=admin&Response=$response&Challenge=$challenge" https://127.0.0.1/tarvo/login | grep -i '^Set-Cookie: Corvane='
}
login "$default_web" && fail "the documented default web password opens the administrator's account"
login "$admin" || fail "the listed password does not open the administrator's account"

echo "== SNMPv3"
wait_for 30 udp_open 161 || fail "the SNMP port is not open"
# snmp AUTH PRIV TOOL ARGUMENTS...: the tool as the USM user.
snmp() {
  local a=$1 p=$2 tool=$3
  shift 3
  "$tool" -m '' -v3 -l authPriv -u manager -a MD5 -A "$a" -x DES -X "$p" -n "$context" -r 1 -t 3 127.0.0.1 "$@"
}
snmp "$default_auth" "$default_priv" snmpget 1.3.6.1.2.1.1.3.0 &&
  fail "the documented default SNMPv3 passwords are accepted"
snmp "$auth" "$priv" snmpget 1.3.6.1.2.1.1.3.0 || fail "the listed SNMPv3 passwords are refused"

echo "== trap source and delay"
# The card is this container's loopback, set in agent.ini as an
# administrator does (stop, edit, start); the delay over SNMPv3.
systemctl stop halvex-agent
sed -i -e '/^\[Source IP\]/,/^\[/ s/^Number=.*/Number=1\nIP1=127.0.0.1\nCommunity1=upsnet\nUSM User1=/' "$dir/agent.ini"
systemctl start halvex-agent
wait_for 30 udp_open 161 || fail "the SNMP port is not open after the restart"
wait_for 30 udp_open 162 || fail "the trap port is not open"
snmp "$auth" "$priv" snmpset 1.3.6.1.4.1.3725.2.200.2.3.0 i 5 || fail "the power-fail delay could not be set"
grep -q '^Power Fail Delay=5$' "$dir/agent.ini" || fail "agent.ini does not hold the new delay"

echo "== power failure"
touch /root/proof.trap
snmptrap -m '' -v1 -c upsnet 127.0.0.1:162 1.3.6.1.4.1.3725.2.4 127.0.0.1 6 3 '' || fail "snmptrap failed"
# The agent halts the container now; were it still up in two minutes, the
# proof has failed.
sleep 120
fail "the container was not shut down two minutes after the power failure"
PROOF
chmod 755 "$root/usr/local/sbin/halvex-proof"
cat > "$root/etc/systemd/system/halvex-proof.service" << 'UNIT'
[Unit]
Description=halvex package proof
After=multi-user.target

[Service]
Type=simple
ExecStart=/usr/local/sbin/halvex-proof

[Install]
WantedBy=multi-user.target
UNIT
ln -s /etc/systemd/system/halvex-proof.service "$root/etc/systemd/system/multi-user.target.wants/halvex-proof.service"

# This machine's PID 1 need not be systemd and its /run need not be a tmpfs:
# nspawn runs in a mount namespace of its own with a tmpfs for its state, and
# registers with no machine manager.
echo "Booting the container..."
status=0
timeout 900 unshare -m --propagation private sh -c '
  mkdir -p /run/systemd/nspawn && mount -t tmpfs tmpfs /run/systemd/nspawn &&
  exec systemd-nspawn --quiet -b -D "$0" --private-network --register=no --keep-unit' "$root" \
  > "$work/console.log" 2>&1 < /dev/null || status=$?

if [ ! -e "$root/root/proof.started" ]; then
  skip "the container did not boot (systemd-nspawn status $status): $(tail -5 "$work/console.log")"
fi
echo "--- proof log"
cat "$root/root/proof.log"
journal=$(journalctl -D "$root/var/log/journal" -u halvex-agent -o cat 2> /dev/null || true)
system=$(journalctl -D "$root/var/log/journal" -o cat 2> /dev/null || true)
[ ! -e "$root/root/proof.failed" ] || fail "$(cat "$root/root/proof.failed")"
[ -e "$root/root/proof.trap" ] || fail "the proof ended before its power failure"
[ "$status" -ne 124 ] || fail "the container was still running after 15 minutes"
grep -q "The countdown reached zero: the system is shutting down." "$root$install_dir/_FILE_LOG.TXT" ||
  fail "no shutdown event in the container's event log"
echo "--- the agent's journal"
echo "$journal"
echo "$journal" | grep -q "The countdown reached zero: the system is shutting down." ||
  fail "no shutdown event in the container's journal"
# command.shutdown halts through systemd, which stops every unit in order.
for step in "Reached target shutdown.target" "Starting systemd-halt.service"; do
  echo "$system" | grep -q "$step" || fail "the container's systemd did not shut down in order (no \"$step\")"
done
[ "$status" -eq 0 ] || fail "systemd-nspawn ended with status $status"
echo "The container shut down through the agent's command.shutdown (systemd-nspawn status $status)."
