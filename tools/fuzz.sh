#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (seconds as the first argument, default 20). Fails when a target finds a
# crash or a sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
seconds=${1:-20}
build=${HALVEX_FUZZ_BUILD:-$top/build-fuzz}

cmake -S . -B "$build" \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHALVEX_FUZZ=ON \
  -DHALVEX_ROOT="$build/root" \
  -DHALVEX_TMPDIR="$build/tmp" > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
mkdir -p "$build/tmp"
cmake --build "$build" -j"$(nproc)"

shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets yet"
  exit 0
fi
for target in "${targets[@]}"; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$top/fuzz/corpus/$name" ] && seeds=("$top/fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s"
  (cd "$build" && "$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=0 "$corpus" "${seeds[@]}" > "$build/$name.log" 2>&1) || {
    tail -60 "$build/$name.log"
    echo "fuzz: $name failed"
    exit 1
  }
done
echo "fuzz: all targets ran clean"
