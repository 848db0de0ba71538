#!/bin/bash
# Runs every benchmark of a benchmark build once, one after the other, and
# prints their tables as markdown ready for README, with the machine's cores
# and load before and after. The programs' progress lines go to
# BUILD/bench-tables.log.
#
# Usage: tools/bench-tables.sh [BUILD=build-bench]
# The build is a release build with HALVEX_BENCH=ON, installed (see README,
# "Benchmarks"). Rounds and lengths can be changed for a quick look:
#   BENCH_ROUNDS=3   rounds of the side-by-side programs (medians)
#   WEB_SECONDS=5    seconds per case of measure_web_server
#   SNMP_SECONDS=3   seconds per case of measure_snmp_agent
#   IDLE_SECONDS=60  window of measure_idle_cpu
#   POLLED_CARDS=32  cards the polling agent asks every second (0: none)
set -u
build=${1:-build-bench}
bench=$build/bench
rounds=${BENCH_ROUNDS:-3}
log=$build/bench-tables.log

for program in measure_snmp_agent measure_trap_flood measure_web_server measure_idle_cpu \
               bench_status_page bench_trap_decode bench_trap_forward bench_eventlog bench_crypto; do
  if [ ! -x "$bench/$program" ]; then
    echo "no $bench/$program: build and install a benchmark build first (README, Benchmarks)" >&2
    exit 1
  fi
done
: > "$log"

load() { echo "$(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg) ($(uptime | sed 's/^ *//'))"; }

# One program's output; a failed run says so in the tables.
run() {
  echo "== $*" >> "$log"
  "$@" 2>> "$log"
  local status=$?
  [ $status -eq 0 ] || echo "**$(basename "$1") failed (exit $status), see $log**"
}

# measure_web_server's fixed-width table as markdown; its other lines as
# text, those within or after the table below it.
web_markdown() {
  awk '
    substr($0, 17, 1) == "|" {
      name = substr($0, 1, 15); sub(/ +$/, "", name)
      if (name == "") next
      if (name == "case") {
        table = 1
        print ""
        print "| case | agent req/s | p99 ms | cpu µs | lighttpd req/s | p99 ms | cpu µs | nginx req/s | p99 ms | cpu µs | agent/lighttpd | agent/nginx |"
        print "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
        next
      }
      rest = substr($0, 18); gsub(/\|/, " ", rest)
      n = split(rest, f, " ")
      line = "| " name
      for (i = 1; i <= n; i++) line = line " | " f[i]
      print line " |"
      next
    }
    table { after = after "\n" $0; next }
    { print }
    END { if (after != "") print after }'
}

# A Google Benchmark program's CSV as a markdown table, times in ns, µs or
# ms by their size.
gbench_markdown() {
  awk -F, '
    function shown(t, unit) {
      ns = t * (unit == "us" ? 1e3 : unit == "ms" ? 1e6 : unit == "s" ? 1e9 : 1)
      if (ns < 1e3) return sprintf("%.0f ns", ns)
      if (ns < 1e6) return sprintf("%.2f µs", ns / 1e3)
      return sprintf("%.2f ms", ns / 1e6)
    }
    NR == 1 {
      for (i = 1; i <= NF; i++) column[$i] = i
      print "| benchmark | time | CPU | iterations |"
      print "|---|---:|---:|---:|"
      next
    }
    {
      name = $column["name"]; gsub(/"/, "", name)
      if (column["error_occurred"] && $column["error_occurred"] == "true") {
        print "| " name " | failed: " $column["error_message"] " | | |"
        next
      }
      unit = $column["time_unit"]
      print "| " name " | " shown($column["real_time"], unit) " | " shown($column["cpu_time"], unit) " | " \
            $column["iterations"] " |"
    }'
}

echo "Benchmarks of $(git -C "$(dirname "$0")/.." describe --always --dirty 2>/dev/null || echo '?'), $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -sr)."
echo
echo "Machine at the start: $(load)."
echo
echo "### SNMP: the running agent against snmpd"
echo
run "$bench/measure_snmp_agent" "${SNMP_SECONDS:-3}" "$rounds"
echo
echo "### Real traps through a flood: agent against snmptrapd"
echo
run "$bench/measure_trap_flood" "$rounds"
echo
echo "### Web: agent against lighttpd and nginx"
echo
run "$bench/measure_web_server" "${WEB_SECONDS:-5}" 4 "$rounds" | web_markdown
echo
echo "### Idle: agent, snmpd and lighttpd side by side"
echo
run "$bench/measure_idle_cpu" "${IDLE_SECONDS:-60}" "${POLLED_CARDS:-32}"
for program in bench_status_page bench_trap_decode bench_trap_forward bench_eventlog bench_crypto; do
  echo
  echo "### $program (in process)"
  echo
  run "$bench/$program" --benchmark_format=csv | gbench_markdown
done
echo
echo "Machine at the end: $(load)."
