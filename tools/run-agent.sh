#!/usr/bin/env bash
# Builds the agent into a throwaway installation under ./demo with stub
# command files (they only record their calls in demo/root/stub-calls.log,
# so nothing here can shut the machine down) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
root=$top/demo/root
build=$top/demo/build

bash tools/deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVEX_TESTS=OFF \
  -DHALVEX_STUB_COMMANDS=ON -DHALVEX_ROOT="$root" -DHALVEX_TMPDIR="$top/demo/tmp" > /dev/null
mkdir -p "$top/demo/tmp"
cmake --build "$build" -j"$(nproc)" > /dev/null
cmake --install "$build" > /dev/null

if [ -f "$root/agent.pid" ] && kill -0 "$(cat "$root/agent.pid")" 2>/dev/null; then
  echo "An agent already runs with pid $(cat "$root/agent.pid"); stopping it first."
  kill "$(cat "$root/agent.pid")"
  sleep 1
fi

"$root/halvex-agent" >> "$root/agent-output.log" 2>&1
for _ in $(seq 50); do [ -s "$root/agent.pid" ] && break; sleep 0.1; done

cat <<INFO
The agent runs with pid $(cat "$root/agent.pid").
  installation:     $root
  pid file:         $root/agent.pid
  agent output:     $root/agent-output.log
  stub command log: $root/stub-calls.log
Stop it with:       kill \$(cat $root/agent.pid)
INFO
