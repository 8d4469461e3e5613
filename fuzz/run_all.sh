#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a bounded time.
#
#   fuzz/run_all.sh [seconds-per-target] [target ...]
#
# Seconds default to $FUZZ_SECONDS or 60. Each target starts from its seed corpus in
# fuzz/corpus/<target>/ (read only) and keeps new inputs under build/fuzz/corpus/<target>/.
# The script fails when any target reports a crash, a sanitizer finding, a leak, a timeout
# (a single input running longer than $FUZZ_TIMEOUT, default 10 s) or runs out of memory
# ($FUZZ_RSS_MB, default 2048). Crashing inputs are kept in build/fuzz/artifacts/<target>/.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-${FUZZ_SECONDS:-60}}"
shift $(( $# > 0 ? 1 : 0 ))
jobs="${FUZZ_BUILD_JOBS:-2}"
build="$root/build/fuzz"

cd "$root"
cmake --preset fuzz >/dev/null || { echo "fuzz: configure failed" >&2; exit 2; }
cmake --build "$build" --target fuzzers -j "$jobs" || { echo "fuzz: build failed" >&2; exit 2; }

if (( $# > 0 )); then
  targets=("$@")
else
  mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
fi
if (( ${#targets[@]} == 0 )); then
  echo "fuzz: no targets were built" >&2
  exit 2
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}"

failed=()
summary=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/$t"
  [[ -x "$bin" ]] || { echo "fuzz: $t was not built" >&2; failed+=("$t"); continue; }
  seeds="$root/fuzz/corpus/$t"
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  log="$build/logs/$t.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  dirs=("$work")
  [[ -d "$seeds" ]] && dirs+=("$seeds")
  echo "== $t: ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb="${FUZZ_RSS_MB:-2048}" \
    -max_len="${FUZZ_MAX_LEN:-65536}" -print_final_stats=1 -artifact_prefix="$artifacts/" "${dirs[@]}" >"$log" 2>&1
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  runs="${runs:-0}"
  rate=$(( runs / (seconds > 0 ? seconds : 1) ))
  if (( rc != 0 )) || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: UndefinedBehaviorSanitizer' "$log"; then
    failed+=("$t")
    summary+=("$(printf '%-28s FAILED (exit %d) runs=%s; see %s' "$t" "$rc" "$runs" "$log")")
    grep -E 'ERROR:|runtime error:|SUMMARY:|Test unit written' "$log" | head -5 >&2
  else
    summary+=("$(printf '%-28s ok  runs=%-10s ~%s exec/s' "$t" "$runs" "$rate")")
  fi
done

echo
printf '%s\n' "${summary[@]}"
if (( ${#failed[@]} > 0 )); then
  echo "fuzz: failing targets: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets clean"
