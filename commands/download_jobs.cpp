// Reading and stopping the download jobs of a server: every job's progress
// from its folder under the user's cache on the server, a job whose process
// died started again, and a cancel that stops a job and removes its files.
#include "commands/downloads.h"

#include <map>

#include "base/text.h"
#include "commands/download_progress.h"
#include "commands/download_shell.h"
#include "commands/model_target.h"
#include "exec/run_error.h"
#include "exec/runner.h"

namespace lumivex {

namespace {

// A job id as start_download makes them: 32 lower-case hex digits.
bool is_job_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<Json> list_downloads(AppState& state, const std::string& server_id) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  const std::string script =
      std::string(kLaunchFunction) + kRootLine +
      R"SH([ -d "$root" ] || exit 0
# The list holds every job of the last 30 days, so each ended job costs only
# the shell's own commands (no process started); only running jobs are
# looked at further. Ended jobs older than that go, found with one find.
find "$root" -mindepth 2 -maxdepth 2 -name state -mtime +30 2>/dev/null | while IFS= read -r s; do
  j=${s%/state}
  id=${j##*/}
  case $id in *[!0-9a-f]*) continue ;; esac
  [ "${#id}" -eq 32 ] && [ -f "$j/info" ] && [ ! -L "$j" ] || continue
  st=
  read -r st <"$s"
  [ "$st" = running ] || rm -rf -- "$j"
done
# Running jobs as "ID PID" lines, to be checked with one ps after the list.
check=
for j in "$root"/*; do
  [ -f "$j/info" ] || continue
  id=${j##*/}
  st=
  read -r st <"$j/state" 2>/dev/null
  if [ "$st" = running ] && [ "${#id}" -eq 32 ]; then
    pid=
    read -r pid <"$j/pid" 2>/dev/null
    case $pid in '' | *[!0-9]*) pid=0 ;; esac
    case $id in *[!0-9a-f]*) ;; *) check="$check$id $pid
" ;; esac
  fi
  echo "@@JOB $id"
  i=0
  while [ "$i" -lt 16 ] && IFS= read -r l; do printf '%s\n' "$l"; i=$((i + 1)); done <"$j/info"
  printf 'state=%s\n' "$st"
  e=
  # A failed job's first cause, not what a lane still waiting noted after it.
  if [ "$st" = failed ] && [ -f "$j/failure" ]; then read -r e <"$j/failure"; else read -r e <"$j/error" 2>/dev/null; fi
  printf 'error=%s\n' "$e"
  # A job keeps its progress per lane (done.N, current.N, partfile.N); a job
  # of an earlier version in done, current and partfile. Only a running
  # job's current file and partial bytes are read.
  b=0
  for f in "$j/done" "$j"/done.*; do
    [ -f "$f" ] || continue
    v=
    read -r v <"$f"
    case $v in '' | *[!0-9]*) ;; *) [ "${#v}" -le 18 ] && b=$((b + v)) ;; esac
  done
  c= q=0
  if [ "$st" = running ]; then
    for f in "$j/current" "$j"/current.*; do [ -z "$c" ] && [ -f "$f" ] && c=$(head -c 2048 "$f"); done
    for f in "$j/partfile" "$j"/partfile.*; do
      [ -f "$f" ] || continue
      p=$(cat "$f")
      if [ -n "$p" ] && [ -f "$p" ]; then set -- $(wc -c <"$p"); q=$((q + ${1:-0})); fi
    done
  fi
  printf 'done=%s\ncurrent=%s\npart=%s\n' "$b" "$c" "$q"
  if [ -f "$j/error_headers" ]; then printf 'headers=%s\n' "$(head -c 8192 "$j/error_headers" | tr '\r\n' '\036\037')"; fi
done
# A running job whose process is gone (the server restarted, or it was
# killed) is started again; it resumes from its partial files. The job's
# lock makes a start that races another one end at once.
[ -n "$check" ] || exit 0
pids=
while read -r id pid; do [ -n "$pid" ] && pids=$pids${pids:+,}$pid; done <<LVX_CHECK_END
$check
LVX_CHECK_END
alive=$(ps -o pid= -o args= -p "$pids" 2>/dev/null)
while read -r id pid; do
  [ -n "$id" ] || continue
  found=
  while read -r p a; do
    [ "$p" = "$pid" ] && case $a in *"/$id/run.sh"*) found=1 ;; esac
  done <<LVX_ALIVE_END
$alive
LVX_ALIVE_END
  [ -z "$found" ] || continue
  # A job of an earlier version takes no lock; its script removes the
  # folder "relaunch", which lets only one listing start it at a time.
  [ -f "$root/$id/lock" ] || mkdir "$root/$id/relaunch" 2>/dev/null || continue
  launch "$root/$id"
done <<LVX_CHECK_END
$check
LVX_CHECK_END
)SH";
  const ScriptOutput out = state.runner().run(*server, script, kJobSeconds);
  if (!out.exited_ok()) return run_error(out, out.output.empty() ? "The downloads could not be read." : out.output);

  struct Job {
    std::string id;
    std::map<std::string, std::string> fields;
  };
  std::vector<Job> jobs;
  for (const std::string& line : text_lines(out.output)) {
    if (line.starts_with("@@JOB ")) {
      if (jobs.size() >= 1000) break;
      jobs.push_back({line.substr(6), {}});
      continue;
    }
    const size_t equals = line.find('=');
    if (jobs.empty() || equals == std::string::npos) continue;
    jobs.back().fields.emplace(line.substr(0, equals), line.substr(equals + 1));
  }

  Json list = Json::array();
  for (const Job& job : jobs) {
    if (!is_job_id(job.id)) continue;
    const auto field = [&](const char* key) {
      const auto found = job.fields.find(key);
      return found == job.fields.end() ? std::string() : found->second;
    };
    std::string st = field("state");
    if (st != "running" && st != "done" && st != "failed" && st != "cancelled") st = "failed";
    const uint64_t total = count_of(field("total")).value_or(0);
    uint64_t done = count_of(field("done")).value_or(0);
    if (st == "running") done += count_of(field("part")).value_or(0);
    if (st == "done") done = total;
    done = std::min(done, total);
    const std::string key = server->id + "/" + job.id;
    double speed = 0;
    if (st == "running") {
      speed = speed_of(key, done);
    } else {
      forget_speed(key);
    }
    const std::string error = cut_utf8(field("error"), 1000);
    list.push_back(Json{{"id", job.id},
                        {"repo", field("repo")},
                        {"revision", field("revision")},
                        {"name", field("name")},
                        {"state", st},
                        {"bytesDone", done},
                        {"bytesTotal", total},
                        {"bytesPerSecond", std::llround(speed)},
                        {"file", st == "running" && !field("current").empty() ? Json(field("current")) : Json(nullptr)},
                        {"error", error.empty() ? Json(nullptr) : Json(job_error_text(error, job.fields))},
                        {"started", count_of(field("started")).value_or(0)}});
  }
  // Newest first.
  std::stable_sort(list.begin(), list.end(),
                   [](const Json& a, const Json& b) { return a["started"].get<uint64_t>() > b["started"].get<uint64_t>(); });
  return list;
}

Result<std::string> cancel_download(AppState& state, const std::string& server_id, const std::string& id) {
  Result<Server> server = find_server(state, server_id);
  if (!server) return server.failure();
  if (!is_job_id(id)) return fail(ErrorCode::NotFound, "There is no such download.");
  const std::string script = std::string(kLockFunction) + kRootLine + "id=" + id + "\nj=$root/$id\n" + R"SH([ -f "$j/info" ] || { echo '@@LVX-NOJOB 1'; exit 0; }
st=$(cat "$j/state" 2>/dev/null)
[ "$st" = running ] || { echo "@@LVX-ENDED $st"; exit 0; }
printf 'cancelled\n' >"$j/state.tmp" && mv -f "$j/state.tmp" "$j/state"
# stop SIGNAL: signals the job's process group when its pid is the job's.
stop() {
  pid=
  read -r pid <"$j/pid" 2>/dev/null
  [ -n "$pid" ] && ps -p "$pid" -o args= 2>/dev/null | grep -q "$id/run.sh" || return 1
  kill -s "$1" -- "-$pid" 2>/dev/null || kill -s "$1" "$pid" 2>/dev/null
}
if stop TERM; then
  i=0
  while [ "$i" -lt 50 ] && kill -0 "$pid" 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
  stop KILL
fi
# The job's last process is gone when its lock is free; one started just
# before the cancel is stopped too. After 10 s the files go anyway.
i=0
until hold_lock "$j/lock"; do
  [ "$i" -lt 100 ] || break
  [ $((i % 10)) -ne 9 ] || stop KILL
  sleep 0.1
  i=$((i + 1))
done
d=$(cat "$j/dir" 2>/dev/null)
if [ -n "$d" ]; then
  for s in "$d/.lumivex-download-$id" "$d/.lumivex-download-$id.part"; do
    if [ -d "$s" ] && [ ! -L "$s" ]; then rm -rf -- "$s"; fi
  done
fi
rm -f "$j/token" "$j"/current* "$j"/partfile*
echo '@@LVX-CANCELLED 1'
)SH";
  const ScriptOutput out = state.runner().run(*server, script, kJobSeconds);
  if (!out.exited_ok()) return run_error(out, out.output.empty() ? "The download could not be cancelled." : out.output);
  if (contains(out.output, "@@LVX-NOJOB")) return fail(ErrorCode::NotFound, "There is no such download on this server.");
  if (contains(out.output, "@@LVX-ENDED")) return std::string("The download had already ended.");
  if (!contains(out.output, "@@LVX-CANCELLED")) return fail("The download could not be cancelled.");
  forget_speed(server->id + "/" + id);
  return std::string("Cancelled.");
}

}  // namespace lumivex
