// The job script of a model download: written into the job folder on the
// server by the start script, after the shell function hold_lock
// (download_shell.h), and run there detached (see downloads.h). It reads `params` (shell assignments the start script writes with quoted
// values), `dir` and `manifest` (one file a line: size, sha256 or "-", the
// URL-encoded path, the path; tab-separated) from its folder.
#pragma once

namespace lumivex {

inline constexpr const char* kDownloadJobScript = R"LVXJOB(# A model download, run detached on the server (its own session, nohup) from
# its job folder: state, log, pid, the manifest of files and, while it runs,
# the Hub token (mode 0600). Files are fetched one by one with curl into a
# hidden partial folder beside the model directory's folders, resumed with
# range requests after any interruption, checked (size, and sha256 for LFS
# files), and only then moved into a hidden staging folder; the staging
# folder gets the model's name when every file is there. Up to four files
# arrive at once, each in a lane of its own (as huggingface_hub fetches
# several files at once); a hasher beside each lane reads the file as it
# arrives, so its check is done when its last byte is. A network that fails
# is waited for, never reported as done.
job=$(cd "$(dirname "$0")" && pwd -P) || exit 1
cd "$job" || exit 1
# One instance of a job at a time: a second start (two listings that both
# found the job's process gone, or one that came while a killed instance's
# processes were still ending) ends here, before it touches anything.
hold_lock "$job/lock" || exit 0
. "$job/params"
read -r dir <"$job/dir"
stage=$dir/.lumivex-download-$id
parts=$stage.part
umask 022

put() { printf '%s\n' "$2" >"$job/$1.tmp" && mv -f "$job/$1.tmp" "$job/$1"; }
say() { printf '%s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$1" >>"$job/log"; }
# The helpers below use the shell's own commands where they can: the lanes
# call them for every file, and each process started costs a few
# milliseconds on a busy server.
running() { st=; read -r st <"$job/state" 2>/dev/null; [ "$st" = running ]; }
# size_of FILE: sets `n` to its size in bytes (0 when it is not there).
size_of() { n=0; [ -f "$1" ] || return 0; set -- $(wc -c <"$1"); n=${1:-0}; }
cr=$(printf '\r')
# Ends the job as failed with a code the application turns into words; what
# was fetched so far goes, the model directory keeps nothing of the job. The
# first lane to fail says why, in `failure` (which a waiting lane's later
# note in `error` does not replace), with the Hub's headers from the file $2
# when given; the others stop at their next check.
fail() {
  running || exit 1
  mkdir "$job/failing" 2>/dev/null || exit 1
  [ -z "${2:-}" ] || head -c 8192 "$2" >"$job/error_headers"
  say "failed: $1"
  put failure "$1"
  put error "$1"
  running && put state failed
  rm -rf "$stage" "$parts"
  rm -f "$job/token"
  exit 1
}
# curl, with the Hub token only when asked ($1 = 1) and there is one.
hcurl() {
  a=$1
  shift
  if [ "$a" = 1 ] && [ -s "$job/token" ]; then curl -H @"$job/token" "$@"; else curl "$@"; fi
}
# location: sets `loc` to the last Location header of the lane's response.
location() {
  loc=
  while IFS= read -r l; do
    l=${l%"$cr"}
    case $l in
      [Ll][Oo][Cc][Aa][Tt][Ii][Oo][Nn]:*) loc=${l#*:} && loc=${loc#"${loc%%[! 	]*}"} ;;
    esac
  done <"$job/h$lane"
}
# sha256 of standard input; openssl first, as it uses the processor's SHA
# instructions where sha256sum does not (several times faster).
sha256() {
  if command -v openssl >/dev/null 2>&1; then openssl dgst -sha256 -r | cut -c1-64
  elif command -v sha256sum >/dev/null 2>&1; then sha256sum | cut -c1-64
  else shasum -a 256 | cut -c1-64
  fi
}
# Hashes the partial file PART as curl writes it, so that a file is checked
# the moment its last byte arrives instead of being read again afterwards:
# it hashes what is there, waits for more, and writes the sha256 of the first
# SIZE bytes to OUT. It ends with status 3 when PART is removed or replaced
# (the lane starts a new one), when its lane or the job (pid JOB) is gone
# (a lane that ended before Python started leaves no parent to notice) and
# after ten minutes without a new byte (the lane reads the file again if it
# still wants it), and with status 4
# at once when Python's hashlib does not use OpenSSL (the processor's SHA
# instructions): then the file is read once more when whole.
hasher='import hashlib, mmap, os, sys, time
part, size, out, job = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
if hashlib.sha256.__name__ != "openssl_sha256":
    sys.exit(4)
h, done, fd, ident, parent = hashlib.sha256(), 0, None, None, os.getppid()
last = time.monotonic()
grain = mmap.ALLOCATIONGRANULARITY
while done < size:
    if fd is None:
        try:
            fd = os.open(part, os.O_RDONLY)
            st = os.fstat(fd)
            ident = (st.st_dev, st.st_ino)
        except FileNotFoundError:
            fd = None
    n = min(os.fstat(fd).st_size, size) - done if fd is not None else 0
    if n > 0:
        # Mapped, not read: the bytes go from the page cache to the hash
        # without a copy.
        n = min(n, 1 << 25)
        base = done - done % grain
        with mmap.mmap(fd, done + n - base, prot=mmap.PROT_READ, offset=base) as m:
            view = memoryview(m)
            h.update(view[done - base:])
            view.release()
        done += n
        last = time.monotonic()
        continue
    try:
        st = os.stat(part)
        if fd is not None and ((st.st_dev, st.st_ino) != ident or st.st_size < done):
            sys.exit(3)
    except FileNotFoundError:
        if fd is not None:
            sys.exit(3)
    if os.getppid() != parent or time.monotonic() - last > 600:
        sys.exit(3)
    try:
        os.kill(job, 0)
    except ProcessLookupError:
        sys.exit(3)
    except PermissionError:
        pass
    time.sleep(0.02)
with open(out + ".tmp", "w") as o:
    o.write(h.hexdigest() + "\n")
os.replace(out + ".tmp", out)'
follows=
# follow_start: a new hasher for the current file of the lane, when it can.
follow_start() {
  follow_stop
  [ -n "$follows" ] && [ "$sum" != - ] || return 0
  rm -f "$job/sum$lane"
  # In a session of its own: where the scheduler shares the processor per
  # session (Linux's autogroup), the hash then takes its time beside the
  # transfer's, not out of it.
  if command -v setsid >/dev/null 2>&1; then
    setsid python3 -c "$hasher" "$part" "$size" "$job/sum$lane" "$$" 2>>"$job/log" &
  else
    python3 -c "$hasher" "$part" "$size" "$job/sum$lane" "$$" 2>>"$job/log" &
  fi
  hpid=$!
}
follow_stop() {
  [ -n "$hpid" ] || return 0
  kill "$hpid" 2>/dev/null
  wait "$hpid" 2>/dev/null
  hpid=
}
# checksum_of_part: sets `got` to the sha256 of the whole partial file, from
# its hasher when it had one that saw every byte, else read now. (Not in a
# command substitution: the hasher is this shell's child.)
checksum_of_part() {
  got=
  if [ -n "$hpid" ]; then
    wait "$hpid" 2>/dev/null
    hpid=
    [ -s "$job/sum$lane" ] && read -r got <"$job/sum$lane"
  fi
  [ -n "$got" ] || got=$(sha256 <"$part")
}
# After a failed attempt: note why (a code, "net" when not given), wait
# (longer each time, at most a minute), and let the caller try again.
pause() {
  running || exit 0
  waited=1
  put error "${2:-net}:$1"
  say "waiting: $1"
  sleep "$wait"
  wait=$((wait * 2))
  [ "$wait" -le 60 ] || wait=60
}

echo $$ >"$job/pid.tmp" && mv -f "$job/pid.tmp" "$job/pid"
rmdir "$job/relaunch" 2>/dev/null
running || exit 0
# Started again after its process died: what an earlier run was waiting for
# stays said until a request succeeds.
waited=
[ -s "$job/error" ] && waited=1
command -v curl >/dev/null 2>&1 || fail nocurl
command -v openssl >/dev/null 2>&1 || command -v sha256sum >/dev/null 2>&1 || command -v shasum >/dev/null 2>&1 ||
  fail nosha
mkdir -p "$stage" "$parts" || fail "io:$stage"
command -v python3 >/dev/null 2>&1 && follows=1
say "started: $repo at $sha into $dir/$name"
wait=2
lane=

# locate QPATH PATH: where the file is served. Sets `where` and `auth` (the
# token goes only to the Hub's own address, never to another host a redirect
# names). Returns 1 when the Hub could not be asked (try again later).
locate() {
  url=$resolve/$1
  hops=0
  while :; do
    : >"$job/h$lane"
    code=$(hcurl 1 -sS -I --proto =http,https --connect-timeout 30 --max-time 120 -o /dev/null -D "$job/h$lane" \
      -w '%{http_code}' -- "$url" 2>"$job/err$lane")
    rc=$?
    if [ "$rc" -ne 0 ]; then
      problem="curl $rc: $(head -c 300 "$job/err$lane" | tr '\n' ' ')"
      return 1
    fi
    case $code in
      2??) where=$url auth=1; return 0 ;;
      30[12378])
        location
        case $loc in
          "$origin"/*) url=$loc ;;
          /*) url=$origin$loc ;;
          http://* | https://*) where=$loc auth=0; return 0 ;;
          *) fail "redirect:$2" ;;
        esac
        hops=$((hops + 1))
        [ "$hops" -le 10 ] || fail "redirect:$2" ;;
      401 | 403 | 404) fail "http:$code:$2" "$job/h$lane" ;;
      *) problem="the Hub answered HTTP $code"; return 1 ;;
    esac
  done
}

# fetch_lane N: the files of the manifest lane.N, one after another; its
# progress goes to done.N, current.N and partfile.N.
fetch_lane() {
  lane=.$1
  done_bytes=0
  while IFS='	' read -r size sum qpath path <&3; do
    final=$stage/$path
    part=$parts/$path
    size_of "$final"
    if [ -f "$final" ] && [ "$n" -eq "$size" ]; then
      done_bytes=$((done_bytes + size))
      put "done$lane" "$done_bytes"
      continue
    fi
    case $path in */*) mkdir -p "${final%/*}" "${part%/*}" || fail "io:$path" ;; esac
    put "current$lane" "$path"
    put "partfile$lane" "$part"
    mismatches=0
    hpid=
    follow_start
    while :; do
      running || exit 0
      size_of "$part"
      have=$n
      if [ "$have" -gt "$size" ]; then rm -f "$part"; have=0; follow_start; fi
      if [ "$have" -lt "$size" ]; then
        if ! locate "$qpath" "$path"; then pause "$problem"; continue; fi
        follow=
        [ "$auth" = 1 ] || follow=-L
        : >"$job/h$lane"
        hcurl "$auth" -sS -f $follow --proto =http,https --proto-redir =http,https --max-redirs 10 \
          --connect-timeout 30 --speed-limit 1024 --speed-time 60 -C - -D "$job/h$lane" -w '%{http_code}' \
          -o "$part" -- "$where" >"$job/code$lane" 2>"$job/err$lane"
        rc=$?
        code=
        read -r code <"$job/code$lane"
        case $rc in
          0) ;;
          33) rm -f "$part"; follow_start; continue ;;
          22)
            case $code in
              416) rm -f "$part"; follow_start; continue ;;
              401 | 403 | 404)
                [ "$auth" = 1 ] && fail "http:$code:$path" "$job/h$lane"
                # A storage address whose signature ran out: ask the Hub again.
                pause "the storage answered HTTP $code"
                continue ;;
              *) pause "the server answered HTTP $code"; continue ;;
            esac ;;
          23)
            # curl could not write the partial file (a full disk): what
            # was fetched stays, and the lane tries again later.
            say "$path: curl 23: $(head -c 300 "$job/err$lane" | tr '\n' ' ')"
            pause "$path" write
            continue ;;
          *)
            size_of "$part"
            [ "$n" -gt "$have" ] && wait=2
            pause "curl $rc: $(head -c 300 "$job/err$lane" | tr '\n' ' ')"
            continue ;;
        esac
        wait=2
        if [ -n "$waited" ]; then put error ""; waited=; fi
      fi
      size_of "$part"
      have=$n
      [ "$have" -lt "$size" ] && continue
      if [ "$have" -eq "$size" ] && [ "$sum" != - ]; then
        checksum_of_part
        [ "$got" = "$sum" ] || have=-1
      fi
      if [ "$have" -ne "$size" ]; then
        rm -f "$part"
        follow_start
        mismatches=$((mismatches + 1))
        say "$path does not match the Hub's size or checksum"
        [ "$mismatches" -lt 2 ] || fail "checksum:$path"
        continue
      fi
      if ! mv -f "$part" "$final" 2>"$job/err$lane"; then
        say "$(head -c 300 "$job/err$lane")"
        fail "io:$path"
      fi
      break
    done
    done_bytes=$((done_bytes + size))
    put "done$lane" "$done_bytes"
  done 3<"$job/lane$lane"
  # Emptied, not removed: the shell's own redirections, no process (the
  # last lane's end is the job's).
  : >"$job/current$lane"
  : >"$job/partfile$lane"
}

# The files go to the lanes in manifest order, each to the lane with the
# fewest bytes so far.
rm -f "$job"/lane.* "$job"/done.* "$job"/current.* "$job"/partfile.*
awk -F '	' -v j="$job" -v k=4 'BEGIN { for (i = 0; i < k; i++) b[i] = 0 } { m = 0; for (i = 1; i < k; i++) if (b[i] < b[m]) m = i; b[m] += $1; print > (j "/lane." m) }' \
  "$job/manifest" || fail "io:lanes"
for f in "$job"/lane.*; do
  [ -f "$f" ] && fetch_lane "${f##*.}" &
done
wait

running || exit 0
# Every file is in the staging folder, or a lane was stopped from outside
# before its end (each file was checked before it was moved there).
while IFS='	' read -r size sum qpath path; do
  [ -f "$stage/$path" ] || fail "missing:$path"
done <"$job/manifest"
[ -e "$dir/$name" ] && fail "exists:$name"
# As few processes as can be from here to the state: each costs a few
# milliseconds, more on a busy server, and the download is not done before.
rm -rf "$parts" "$job/token" "$job"/current* "$job"/partfile*
mv "$stage" "$dir/$name" || fail "io:$name"
e=
read -r e <"$job/error" 2>/dev/null
[ -z "$e" ] || put error ""
# The processor time of this run and its processes (the lanes, curls and
# hashers it waited for), as the shell's `times` writes it.
times >"$job/cpu" 2>/dev/null
put state done
say "done"
)LVXJOB";

}  // namespace lumivex
