#!/usr/bin/env bash
# Installs the Debian packages that building and testing the agent need,
# asking apt only when one is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  clang libclang-rt-14-dev        # libFuzzer targets
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  snmp snmptrapd snmpd            # real peers of the SNMP tests
  curl procps faketime             # clock steps in the restart tests
  jq                              # reads the JSON of the status command in its test
  lighttpd nginx                  # the reference servers of bench/measure_web_server
  prometheus                      # promtool and a real Prometheus scraping /metrics
  shellcheck                      # checks the shipped command files
  dpkg-dev file                   # the Debian package (cpack, dpkg-shlibdeps)
  lintian binutils                # its checks (lintian, readelf)
  mmdebstrap systemd-container    # the package in a booted Debian container
  systemd man-db groff-base       # its unit (systemd-analyze) and man page (man -l)
  chromium tidy                   # browser tests of the web pages, HTML check
)
# Node.js and npm drive the browser tests; the machine image may already
# bring its own newer Node.js, which Debian's npm package would conflict with.
command -v npm > /dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
