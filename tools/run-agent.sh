#!/usr/bin/env bash
# Builds the agent into a throwaway installation under ./demo with stub
# command files (they only record their calls in demo/root/stub-calls.log,
# so nothing here can shut the machine down) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
# HALVEX_DEMO_DIR puts the demo elsewhere (the tests use a scratch one).
demo=${HALVEX_DEMO_DIR:-$top/demo}
root=$demo/root
build=$demo/build

echo "Checking the Debian packages the build needs (tools/deps.sh installs those missing with apt-get)..."
bash tools/deps.sh
echo "Ports of the demo agent on this host: traps UDP 11162, SNMP UDP 11161, web TCP 18080 (HTTP) and 18443 (HTTPS)."
echo "Building the agent into $build (the first build takes a few minutes)..."
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVEX_TESTS=OFF \
  -DHALVEX_STUB_COMMANDS=ON -DHALVEX_EXPLICIT_PASSWORDS=ON -DHALVEX_ROOT="$root" -DHALVEX_TMPDIR="$demo/tmp" > /dev/null
mkdir -p "$demo/tmp"
cmake --build "$build" -j"$(nproc)" > /dev/null
cmake --install "$build" > /dev/null
echo "Built; installed into $root."

# The web server's certificate for this host, self-signed, as the package
# makes one at installation; without it HTTPS answers nothing.
cert=$root/httpd/cert_web.pem
if [ ! -s "$cert" ]; then
  work=$(mktemp -d)
  openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 365 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$work/key.pem" -out "$work/cert.pem" 2> /dev/null
  (umask 077 && cat "$work/cert.pem" "$work/key.pem" > "$cert")
  rm -rf "$work"
fi

if [ -f "$root/agent.pid" ] && kill -0 "$(cat "$root/agent.pid")" 2>/dev/null; then
  echo "An agent already runs with pid $(cat "$root/agent.pid"); stopping it first."
  kill "$(cat "$root/agent.pid")"
  sleep 1
fi

# The agent runs in the foreground of a session of its own, so that every
# event it records also lands in agent-output.log as it happens.
start_agent() {
  rm -f "$root/agent.pid"
  setsid "$root/halvex-agent" --foreground < /dev/null >> "$root/agent-output.log" 2>&1 &
  for _ in $(seq 50); do [ -s "$root/agent.pid" ] && break; sleep 0.1; done
}

# The agent's own word on its trap port, from the events it printed since
# the line count given: "open", "failed: <its entry>", or nothing yet. Only
# the agent's entry counts; another program on the port proves nothing.
trap_port_word() {
  local line
  line=$(tail -n +"$(( $1 + 1 ))" "$root/agent-output.log" 2> /dev/null | grep -m1 -E 'IPv4-Trap: (OK|NOK)' || true)
  case "$line" in
    *"IPv4-Trap: OK"*) echo open ;;
    *"IPv4-Trap: NOK"*) echo "failed: ${line#*IPv4-Trap: NOK -- }" ;;
  esac
}

if [ ! -f "$root/agent.ini" ]; then
  # First run: let the agent write its defaults, then move its ports above
  # 1024 and accept traps from a card on this host (community "upsnet").
  start_agent
  kill "$(cat "$root/agent.pid")"
  for _ in $(seq 50); do [ -f "$root/agent.pid" ] || break; sleep 0.1; done
  awk '
    /^\[/ { section = $0 }
    section == "[Source IP]" && /^Listen Port=/ { $0 = "Listen Port=11162" }
    section == "[Source IP]" && /^Number=/ { $0 = "Number=1\nIP1=127.0.0.1\nCommunity1=upsnet\nUSM User1=" }
    section == "[SNMP Server]" && /^Listen Port=/ { $0 = "Listen Port=11161" }
    section == "[Web]" && /^HTTP Port=/ { $0 = "HTTP Port=18080" }
    section == "[Web]" && /^HTTPS Port=/ { $0 = "HTTPS Port=18443" }
    section == "[Shutdown]" && /^Power Fail Delay=/ { $0 = "Power Fail Delay=60" }
    { print }
  ' "$root/agent.ini" > "$root/agent.ini.new"
  chmod 600 "$root/agent.ini.new"
  mv "$root/agent.ini.new" "$root/agent.ini"
fi
touch "$root/agent-output.log"
seen=$(wc -l < "$root/agent-output.log")
start_agent

# The agent opens its UDP ports at its first socket check, 5 seconds after
# the start; a trap sent before that is lost.
echo "Waiting for the agent to open its trap port..."
word=""
for _ in $(seq 150); do
  word=$(trap_port_word "$seen")
  [ -n "$word" ] && break
  sleep 0.1
done
case "$word" in
  open) ;;
  failed:*)
    reason=${word#failed: }
    echo "The agent could NOT open its trap port: ${reason%%. *}." >&2
    echo "Stopping the agent: traps sent now would be lost." >&2
    "$root/halvex-agent" stop > /dev/null 2>&1 || true
    echo "The drill's preflight names what holds the port:" >&2
    "$root/halvex-agent" drill 2>&1 | sed -n '/^Preflight/,$p' >&2 || true
    echo "Free the port and run this script again." >&2
    exit 1 ;;
  *)
    echo "The agent has not reported its trap port within 15 s; see $root/agent-output.log" >&2
    exit 1 ;;
esac

cat <<INFO
The agent runs with pid $(cat "$root/agent.pid").
  installation:     $root
  pid file:         $root/agent.pid
  events:           $root/_FILE_LOG.TXT (also shown by: tail -f $root/agent-output.log)
  stub command log: $root/stub-calls.log (each command file the agent ran, with its arguments)
  wall messages:    $root/stub-wall-messages.log (each text the users would be warned with)
  settings:         $root/agent.ini (traps on UDP 11162, SNMP on UDP 11161)
Stop it with:       ${root#"$top"/}/halvex-agent stop
See what a power failure would do here, without doing it:
                    ${root#"$top"/}/halvex-agent drill

Try a power failure (the stub shutdown is recorded 60 s later) and its end:
  snmptrap -m '' -v1 -c upsnet 127.0.0.1:11162 1.3.6.1.4.1.3725.2.4 127.0.0.1 6 3 ''
  snmptrap -m '' -v1 -c upsnet 127.0.0.1:11162 1.3.6.1.4.1.3725.2.4 127.0.0.1 6 4 ''
Ask its SNMP agent (community of the build, default "public"):
  snmpwalk -m '' -v1 -c public 127.0.0.1:11161 1.3.6.1.4.1.3725.2.200
INFO
password=$(sed -n 's/^HALVEX_WEB_PASSWORD:[A-Z]*=//p' "$build/CMakeCache.txt")
# The bare address "/" is sent on to HTTPS ("Force HTTPS" is on by default),
# where the browser first asks about the agent's self-signed certificate;
# the login page itself is served over HTTP too.
echo "Web interface: http://127.0.0.1:18080/login.asp or https://127.0.0.1:18443/ (self-signed certificate)"
echo "  log in as admin, device or user, password \"$password\""
