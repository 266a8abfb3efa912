#!/usr/bin/env bash
# Compares Korrin's desktop window with a minimal WebKitGTK 4.1 window (bench/minimal_window.c)
# in one run under Xvfb: start-up to first paint (median of several starts) and idle memory (the
# summed PSS of the process and its WebKit web and network processes after a settling time).
# Also reports the serve-mode page load in Chromium and the size of the executable.
# Usage: bench/window_compare.sh [BUILD_FOLDER]   (KORRIN_BENCH_STARTS, KORRIN_BENCH_SETTLE_S)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
starts=${KORRIN_BENCH_STARTS:-5}
settle=${KORRIN_BENCH_SETTLE_S:-60}
korrin=$build/src/app/korrin
minimal=$build/bench/minimal_window

cmake --build "$build" --target korrin korrin_e2e_packages >/dev/null
mkdir -p "$build/bench"
cc -O2 -Wall -Wextra -o "$minimal" "$here/minimal_window.c" $(pkg-config --cflags --libs webkit2gtk-4.1)

if [ -z "${KORRIN_BENCH_IN_XVFB:-}" ]; then
  KORRIN_BENCH_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$build"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/data" XDG_CACHE_HOME="$scratch/home/cache"
mkdir -p "$HOME"

# The PSS in KiB of a process and all its descendants.
pss_tree() {
  local pids=("$1") queue=("$1") total=0
  while [ ${#queue[@]} -gt 0 ]; do
    local parent=${queue[0]}
    queue=("${queue[@]:1}")
    for child in $(ps -o pid= --ppid "$parent" 2>/dev/null); do
      pids+=("$child")
      queue+=("$child")
    done
  done
  for pid in "${pids[@]}"; do
    local kib
    kib=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}

# Starts the program, waits for its paint line, prints the milliseconds it reports and leaves
# the process id in $scratch/NAME.pid.
first_paint() { # NAME COMMAND...
  local name=$1
  local log="$scratch/$name.log"
  shift
  "$@" >"$log" 2>&1 &
  local pid=$! deadline=$((SECONDS + 60))
  echo "$pid" >"$scratch/$name.pid"
  until grep -qE "(page painted|first paint) [0-9]+ ms" "$log"; do
    if ((SECONDS >= deadline)) || ! kill -0 "$pid" 2>/dev/null; then
      echo "window_compare: $* did not paint" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.05
  done
  grep -oE "(page painted|first paint) [0-9]+ ms" "$log" | grep -oE "[0-9]+"
}

stop() { # NAME
  local pid
  pid=$(cat "$scratch/$1.pid")
  kill -TERM "$pid" 2>/dev/null || true
  # Started in a command substitution, the process is no child of this shell: poll its end.
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Start-up: the two programs take turns, so a busy machine slows both alike.
korrin_times=""
minimal_times=""
for _ in $(seq 1 "$starts"); do
  korrin_times+="$(first_paint korrin "$korrin") "
  stop korrin
  minimal_times+="$(first_paint minimal "$minimal") "
  stop minimal
done
korrin_ms=$(echo "$korrin_times" | median)
minimal_ms=$(echo "$minimal_times" | median)

# Idle memory: both windows open side by side for the settling time.
first_paint korrin "$korrin" >/dev/null
first_paint minimal "$minimal" >/dev/null
sleep "$settle"
korrin_pss=$(pss_tree "$(cat "$scratch/korrin.pid")")
minimal_pss=$(pss_tree "$(cat "$scratch/minimal.pid")")
stop korrin
stop minimal

echo "== window_compare (median of $starts starts; PSS after ${settle} s)"
printf '%-26s %12s %14s\n' "" "first paint" "idle PSS"
printf '%-26s %9s ms %11s MiB   (starts: %s)\n' "korrin" "$korrin_ms" "$((korrin_pss / 1024))" "$korrin_times"
printf '%-26s %9s ms %11s MiB   (starts: %s)\n' "minimal WebKitGTK window" "$minimal_ms" "$((minimal_pss / 1024))" "$minimal_times"
awk -v a="$korrin_ms" -v b="$minimal_ms" -v c="$korrin_pss" -v d="$minimal_pss" \
  'BEGIN {printf "ratio korrin/minimal: first paint %.2f, idle PSS %.2f (goal: at most 1.30 each)\n", a / b, c / d}'
strip -o "$scratch/korrin.stripped" "$korrin"
echo "korrin executable: $(stat -c %s "$korrin") bytes as built, $(stat -c %s "$scratch/korrin.stripped") bytes stripped"
node "$here/serve_page_load.mjs" "$korrin"
