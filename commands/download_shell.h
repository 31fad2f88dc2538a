// The shell pieces the download scripts share: the Hub request function,
// the folder of the job folders, and the detached start of a job.
#pragma once

#include <cstdint>

namespace lumivex {

// The time limit of one run that starts, reads or stops jobs.
inline constexpr uint64_t kJobSeconds = 60;

// The shell function `ask TAG URL`: one Hub request with curl, the token
// header read from the file "$t/a" when there is one, relative redirects
// (a renamed repository) followed on the same server, the response printed
// as one record that parse_hub_responses reads.
inline constexpr const char* kAskPreamble = R"SH(umask 077
command -v curl >/dev/null 2>&1 || { echo "@@LVX-NOCURL 1"; exit 0; }
t=$(mktemp -d "${TMPDIR:-/tmp}/lumivex.XXXXXX") || { echo "@@LVX-NOTEMP 1"; exit 0; }
trap 'rm -rf "$t"' EXIT
IFS= read -r token || true
if [ -n "$token" ]; then printf 'Authorization: Bearer %s\n' "$token" >"$t/a"; fi
token=
ask() {
  url=$2 hops=0
  while :; do
    : >"$t/h"; : >"$t/b"; : >"$t/e"
    if [ -s "$t/a" ]; then
      code=$(curl -sS --proto =http,https --connect-timeout 20 --max-time 120 --max-filesize 67108864 \
        -H @"$t/a" -D "$t/h" -o "$t/b" -w '%{http_code}' -- "$url" 2>"$t/e")
    else
      code=$(curl -sS --proto =http,https --connect-timeout 20 --max-time 120 --max-filesize 67108864 \
        -D "$t/h" -o "$t/b" -w '%{http_code}' -- "$url" 2>"$t/e")
    fi
    rc=$?
    case $code in 30[12378])
      loc=$(tr -d '\r' <"$t/h" | awk 'index(tolower($0), "location:") == 1 { v = substr($0, 10); sub(/^[ \t]+/, "", v); l = v } END { print l }')
      case $loc in /*)
        hops=$((hops + 1))
        if [ "$hops" -le 10 ]; then url=$origin$loc; continue; fi ;;
      esac ;;
    esac
    printf '@@LVX %s %s %s %s %s %s\n' "$1" "${code:-0}" "$rc" $(wc -c <"$t/h") $(wc -c <"$t/b") $(wc -c <"$t/e")
    cat "$t/h" "$t/b" "$t/e"
    return 0
  done
}
)SH";

// Sets `root` to the folder of the job folders.
inline constexpr const char* kRootLine =
    R"SH(root=${XDG_CACHE_HOME:-}; case $root in /*) ;; *) root=$HOME/.cache ;; esac; root=$root/lumivex/downloads
)SH";

// The shell function `launch JOB`: starts the job script in a session of its
// own, immune to the hang-up of the login that starts it. The job itself
// records its pid (the session and group leader, which cancel signals as a
// group) once it holds the job's lock, so a second start that finds the job
// running ends at once and leaves the pid file alone.
inline constexpr const char* kLaunchFunction = R"SH(launch() {
  if command -v setsid >/dev/null 2>&1; then
    setsid nohup /bin/sh "$1/run.sh" </dev/null >>"$1/log" 2>&1 &
  elif command -v perl >/dev/null 2>&1; then
    nohup perl -MPOSIX -e 'POSIX::setsid(); exec @ARGV' /bin/sh "$1/run.sh" </dev/null >>"$1/log" 2>&1 &
  else
    nohup /bin/sh "$1/run.sh" </dev/null >>"$1/log" 2>&1 &
  fi
}
)SH";

// The shell function `hold_lock FILE`: opens FILE on descriptor 9 and takes
// an exclusive flock(2) lock on it without waiting; status 1 when another
// process holds it. The lock stays while this shell or any process that
// inherited descriptor 9 (a job's lanes, curl, hashers) lives, so a job
// whose leader was killed still holds it until its last process is gone.
// flock(1) where there is one (Linux), else Python's or Perl's flock on the
// same descriptor (macOS); with none of them it takes no lock.
inline constexpr const char* kLockFunction = R"SH(hold_lock() {
  command exec 9>>"$1" || return 1
  if command -v flock >/dev/null 2>&1; then
    flock -n 9
  elif command -v python3 >/dev/null 2>&1; then
    python3 -c 'import fcntl; fcntl.flock(9, fcntl.LOCK_EX | fcntl.LOCK_NB)' 2>/dev/null
  elif command -v perl >/dev/null 2>&1; then
    perl -e 'use Fcntl ":flock"; open(my $f, ">&=", 9) or exit 2; flock($f, LOCK_EX | LOCK_NB) or exit 1'
  fi
}
)SH";

}  // namespace lumivex
