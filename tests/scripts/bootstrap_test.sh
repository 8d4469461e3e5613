#!/usr/bin/env bash
# Checks scripts/bootstrap. Usage: bootstrap_test.sh <path to scripts/bootstrap> <case>
#   names    every listed name is a real package, and the check rejects a virtual name
#   present  on a set-up machine it calls neither apt-get, apt, apt-cache nor sudo
#   offline  with packages missing and the mirror out of reach it fails with one line, no install
set -u
bootstrap=$1
case_name=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Writes an executable $work/bin/$1 whose body is $2.
shim() {
  mkdir -p "$work/bin"
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}

case "$case_name" in
names)
  "$bootstrap" --check || fail "the package list names something that is not a real package"
  # qt6-svg-dev provides libqt6svg6-dev: the name the list once held and that dpkg never reports.
  for bad in libqt6svg6-dev no-such-package-quornale; do
    out=$("$bootstrap" --check qt6-svg-dev "$bad" 2>&1) && fail "--check accepted $bad"
    [[ "$out" == *"$bad"* ]] || fail "--check did not name $bad: $out"
    [[ "$out" != *"qt6-svg-dev "* && "$out" != *" qt6-svg-dev" ]] || fail "--check blamed qt6-svg-dev: $out"
  done
  ;;
present)
  for tool in apt-get apt apt-cache sudo; do
    shim "$tool" "echo \"$tool \$*\" >>'$work/called'; echo '$tool must not run here' >&2; exit 97"
  done
  out=$(PATH="$work/bin:$PATH" TMPDIR="$work" "$bootstrap" 2>&1)
  rc=$?
  [[ ! -e "$work/called" ]] || fail "bootstrap called: $(cat "$work/called") (output: $out)"
  ((rc == 0)) || fail "bootstrap exited $rc: $out"
  ;;
offline)
  # dpkg reports nothing installed; sudo just runs its command; apt-get update either fails at
  # once (no DNS) or hangs (packets dropped) and is cut off by the bootstrap's time limit.
  shim dpkg-query 'exit 1'
  shim sudo 'exec "$@"'
  for update in 'echo "E: Temporary failure resolving deb.debian.org" >&2; exit 100' 'exec sleep 300'; do
    rm -f "$work/installed"
    shim apt-get "if [[ \" \$* \" == *' update '* ]]; then $update; fi
echo \"\$*\" >>'$work/installed'; exit 0"
    err=$(PATH="$work/bin:$PATH" TMPDIR="$work" QUORNALE_BOOTSTRAP_UPDATE_TIMEOUT=3 "$bootstrap" 2>&1 >/dev/null)
    rc=$?
    ((rc != 0)) || fail "bootstrap succeeded without a mirror ($update)"
    [[ ! -e "$work/installed" ]] || fail "bootstrap went on to apt-get $(cat "$work/installed")"
    [[ $(wc -l <<<"$err") -eq 1 && "$err" == *"cannot reach"* ]] ||
      fail "expected one line about the mirror, got: $err"
  done
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "ok: $case_name"
