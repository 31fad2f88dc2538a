#include "docker/inventory_script.h"

#include "docker/engine_api.h"
#include "docker/inventory.h"

namespace lumivex {

namespace {

// The script lists every container with its id, state, name and status, and
// inspects only the containers whose details the caller does not hold yet
// (`known`, full ids set ahead of this text by inventory_script): a
// container's image, port bindings, mounts and command never change, so
// details read once serve for as long as the id is listed.
//
// The list comes from Docker's API when it answers, else from `docker ps`.
// Through the API, up to kMaxApiInspects containers are inspected by one
// curl; more, or without the API, by `docker inspect` with a template that
// prints the same keys as the API's answer. The ids to inspect are picked out
// of the API's answer as text (in the shell when it is short, else with
// grep); a label that imitates an id can only add an inspect, never hide a
// container, since the list itself is read with a JSON parser. A refused API
// call falls back to the CLI, so that a refusal is reported in Docker's own
// words: `docker ps` failing means Docker itself refused, and the script
// exits 4 after its message. A failed inspect of one container (removed
// meanwhile) is not fatal. Docker's messages go to standard output in order,
// so that none lands inside an answer.
//
// With `running_only` set, the script also asks the API for the list of
// running containers (in the same curl, before the list of all) and inspects
// only the new ones among them; the CLI path inspects every new container.
//
// With `with_images` set, the output ends with "__IMAGES__ STATUS" and the
// image list: the API's JSON array, or the `docker images` lines and that
// command's exit status (which runs meanwhile, its output waiting in a pipe).
const char* const kInventoryBody = R"SH(command -v docker >/dev/null 2>&1 || { echo "__NO_DOCKER__"; exit 3; }
f='{"Id":{{json .Id}},"Name":{{json .Name}},"State":{"Running":{{json .State.Running}}},"Config":{"Image":{{json .Config.Image}},"Cmd":{{json .Config.Cmd}}},"HostConfig":{"PortBindings":{{json .HostConfig.PortBindings}}},"Mounts":[{{range $i, $m := .Mounts}}{{if $i}},{{end}}{"Source":{{json $m.Source}},"Destination":{{json $m.Destination}}}{{end}}]}'
nl='
'
set -f
inspect_new() {
  todo=
  n=0
  IFS=" $nl"
  for i in $1; do
    case $i in ''|*[!0-9a-f]*) continue ;; esac
    case " ${known:-} $todo " in *" $i "*) ;; *) todo="$todo $i"; n=$((n + 1)) ;; esac
  done
  IFS=' '
  [ -n "$todo" ] || return 0
  if [ "$2" = api ] && [ $n -le $max_api ]; then
    paths=
    for i in $todo; do paths="$paths /containers/$i/json"; done
    docker_api $paths && return 0
  fi
  docker inspect --type container --format "$f" $todo </dev/null 2>&1
}
api=$(docker_api ${running_only:+/containers/json} '/containers/json?all=1' ${with_images:+/images/json}) || api=
running=
if [ -n "${running_only:-}" ]; then
  # The list of running containers, the only ones inspected.
  running=${api%%"$nl"*}
  case $running in '['*) api=${api#*"$nl"__API__ *"$nl"} ;; *) api= ;; esac
fi
list=${api%%"$nl"*}
images=${api#*"$nl"__API__ *"$nl"}
images=${images%%"$nl"*}
case $list in '['*) ;; *) api= ;; esac
if [ -n "${with_images:-}" ]; then case $images in '['*) ;; *) api= ;; esac; fi
if [ -n "$api" ]; then
  # The ids: every "Id":"..." of the answer; a short answer is cut in the
  # shell, which spares two processes, a long one by grep.
  list_ids=${running:-$list}
  if [ ${#list_ids} -lt 16384 ]; then
    ids=
    rest=$list_ids
    while :; do
      case $rest in *'"Id":"'*) ;; *) break ;; esac
      rest=${rest#*'"Id":"'}
      ids="$ids ${rest%%'"'*}"
    done
  else
    ids=$(printf '%s' "$list_ids" | grep -o '"Id":"[0-9a-f]\{64\}"' | cut -d '"' -f 4)
  fi
  inspect_new "$ids" api
  echo "__STATUS__"
  echo "__LISTED__ api"
  printf '%s\n' "$list"
  if [ -n "${with_images:-}" ]; then echo "__IMAGES__ 0"; printf '%s\n' "$images"; fi
  exit 0
fi
cli() {
  list=$(docker ps -a --no-trunc --format '{{.ID}} {{.State}} {{.Names}}|{{.Status}}' </dev/null 2>&1) || { printf '%s\n' "$list"; exit 4; }
  ids=
  IFS=$nl
  for line in $list; do ids="$ids ${line%% *}"; done
  inspect_new "$ids" cli
  echo "__STATUS__"
  echo "__LISTED__ cli"
  [ -z "$list" ] || printf '%s\n' "$list"
  if [ -n "${with_images:-}" ]; then cat; fi
}
if [ -n "${with_images:-}" ]; then
  { out=$(docker images --format '{{.Repository}}:{{.Tag}}' </dev/null 2>&1); echo "__IMAGES__ $?"; printf '%s\n' "$out"; } | cli
else
  cli </dev/null
fi)SH";

}  // namespace

const char* const INVENTORY_SCRIPT = [] {
  static const std::string script =
      std::string(ENGINE_API_FUNCTIONS) + "max_api=" + std::to_string(kMaxApiInspects) + "\n" + kInventoryBody;
  return script.c_str();
}();

std::string inventory_script(const std::vector<std::string>& known_ids, bool with_images, DetailsOf details) {
  std::string known;
  size_t count = 0;
  for (const std::string& id : known_ids) {
    if (!is_container_id(id) || count == kMaxKnownIds) continue;
    ++count;
    if (!known.empty()) known += ' ';
    known += id;
  }
  std::string script = with_images ? "with_images=1\n" : "";
  if (details == DetailsOf::Running) script += "running_only=1\n";
  if (!known.empty()) script += "known='" + known + "'\n";
  return script + INVENTORY_SCRIPT;
}

}  // namespace lumivex
