#!/usr/bin/env bash
# The container image that scripts/image.sh builds. Its OCI archive must hold
# the committed image: a static, stripped binary and an empty /srv/www, run as
# a numeric user that is not root, and nothing else; the Kubernetes example
# must run it that way. Then a container of it serves a file and stops at once
# on SIGTERM, or, where podman cannot run it here, the binary taken out of it
# does so as the first process of a PID namespace of its own.
#
# Usage: image_test.sh /path/to/repository
# Exit status 77 (skip): no buildah, or not root. The image is built from a
# fresh static build under a name of its own, removed at the end; the test
# then runs itself again inside a network namespace of its own, so port 10001
# of the host is never touched.
set -u

# shellcheck source=tests/e2e/lib/prologue.sh
source "$(dirname "$(realpath "$0")")/../e2e/lib/prologue.sh" "$@"
# (The prologue's "binary" is the repository here, until the one taken out of
# the image replaces it.)
name=servedir-image-test-${SERVEDIR_IMAGE_TEST_PID:-$$}
image=localhost/$name:test
container=$name-run

cleanup() {
  podman rm -f "$container" >/dev/null 2>&1
  buildah rmi "$image" >/dev/null 2>&1
  # A first process that ignores SIGTERM ends only by SIGKILL.
  [ -n "${inner:-}" ] && kill -KILL "$inner" 2>/dev/null
  e2e_cleanup
}

if [ -z "${SERVEDIR_E2E_NETNS:-}" ]; then
  command -v buildah >/dev/null || { echo "SKIP: buildah is not installed"; exit 77; }
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: building an image from scratch needs root"; exit 77; }
  # Checked before the build: nothing would remove the image if entering the
  # namespaces failed.
  unshare -n -m true || { echo "FAIL: cannot create network and mount namespaces"; exit 1; }
  work=$(mktemp -d)
  export SERVEDIR_IMAGE_TEST_WORK=$work SERVEDIR_IMAGE_TEST_PID=$$
  trap cleanup EXIT
  # Built twice: the second run must replace the first one's image, not add
  # one, and neither may leave its working container.
  for run in first second; do
    previous=$(buildah images --noheading --quiet --no-trunc "$image" 2>/dev/null)
    bash "$repo/scripts/image.sh" "$image" "$work/build" >"$work/image.log" 2>&1 ||
      { cat "$work/image.log"; echo "FAIL: scripts/image.sh ($run run)"; exit 1; }
    tail -n 1 "$work/image.log"
    grep -q "^image $image .*bytes" "$work/image.log" || fail "the $run run prints no size"
  done
  current=$(buildah images --noheading --quiet --no-trunc "$image")
  if [ "$previous" != "$current" ] && buildah inspect --type image "$previous" >/dev/null 2>&1; then
    fail "the second build leaves the first one's image behind"
    buildah rmi "$previous" >/dev/null
  else
    pass "a second build replaces the image"
  fi
  buildah containers --all --noheading --format '{{.ContainerName}}' | grep -q -F "$name" &&
    fail "a working container is left behind" || pass "no working container left"
  [ "$failures" -eq 0 ] || exit 1
  # The prologue's network namespace, and a mount namespace of the test's own
  # as well for the container's sake (below); the second run cleans up.
  trap - EXIT
  SERVEDIR_E2E_NETNS=1 exec unshare -n -m --propagation private bash "$self" "$repo"
fi
e2e_enter_netns
work=$SERVEDIR_IMAGE_TEST_WORK
trap cleanup EXIT

# The archive: its manifest names the committed image's configuration.
oci=$work/oci
mkdir "$oci" && tar -xf "$work/build/servedir-image.tar" -C "$oci"
read_oci() {  # prints the image id, the layer files, the user, and the rest of the configuration
  python3 - "$oci" <<'EOF'
import json, os, sys
root = sys.argv[1]
def blob(digest):
    return os.path.join(root, "blobs", *digest.split(":"))
index = json.load(open(os.path.join(root, "index.json")))
manifest = json.load(open(blob(index["manifests"][0]["digest"])))
config = json.load(open(blob(manifest["config"]["digest"])))["config"]
print(manifest["config"]["digest"])
print(" ".join(blob(layer["digest"]) for layer in manifest["layers"]))
print(config.pop("User", ""))
print(json.dumps(config, sort_keys=True))
EOF
}
{ read -r image_id; read -r layers; read -r user; read -r config; } < <(read_oci)
[ "$image_id" = "$(buildah images --noheading --quiet --no-trunc "$image")" ] &&
  pass "the archive holds the committed image" || fail "archive image $image_id is not the committed $image"
[[ "$user" =~ ^[1-9][0-9]*:[1-9][0-9]*$ ]] && pass "user $user: numeric, not root" ||
  fail "user '$user' is not a numeric non-root uid:gid"
expected='{"Entrypoint": ["/servedir"], "ExposedPorts": {"10001/tcp": {}}, "WorkingDir": "/srv/www"}'
[ "$config" = "$expected" ] && pass "entrypoint, working directory, port and nothing else" ||
  fail "configuration $config, expected $expected"

# The Kubernetes example runs this image as the image's user, locked down.
check_kubernetes_example() {  # prints what the example lacks, one line each
  python3 - "$repo/packaging/kubernetes/servedir.yaml" "${user%%:*}" <<'EOF'
import sys, yaml
docs = {doc["kind"]: doc for doc in yaml.safe_load_all(open(sys.argv[1]))}
pod = docs["Deployment"]["spec"]["template"]
service = docs["Service"]["spec"]
container = pod["spec"]["containers"][0]
# A container's settings override the pod's.
security = {**pod["spec"].get("securityContext", {}), **container.get("securityContext", {})}
ports = {port.get("name"): port["containerPort"] for port in container.get("ports", [])}
def port_number(port):  # a named port or a number
    return ports.get(port, port)
content = [m for m in container.get("volumeMounts", []) if m["mountPath"] == "/srv/www"]
for ok, what in [
    (security.get("runAsNonRoot") is True, "runAsNonRoot"),
    (security.get("runAsUser") == int(sys.argv[2]), "runAsUser " + sys.argv[2] + ", the image's user"),
    (security.get("readOnlyRootFilesystem") is True, "readOnlyRootFilesystem"),
    (security.get("allowPrivilegeEscalation") is False, "allowPrivilegeEscalation: false"),
    (security.get("capabilities", {}).get("drop") == ["ALL"], "capabilities dropped: ALL"),
    (security.get("seccompProfile", {}).get("type") == "RuntimeDefault", "seccompProfile RuntimeDefault"),
    (port_number(container.get("readinessProbe", {}).get("tcpSocket", {}).get("port")) == 10001,
     "a TCP readiness probe on 10001"),
    (len(content) == 1 and content[0].get("readOnly") is True, "the content mounted read-only at /srv/www"),
    ("limits" in container.get("resources", {}), "resource limits"),
    (all(port_number(port["targetPort"]) == 10001 for port in service["ports"]), "the Service targets 10001"),
    (service["selector"].items() <= pod["metadata"]["labels"].items(), "the Service selects the pods"),
]:
    if not ok:
        print(what)
EOF
}
if ! python3 -c 'import yaml' 2>/dev/null; then
  echo "no python3-yaml: the Kubernetes example is not checked"
elif ! lacks=$(check_kubernetes_example); then
  fail "cannot read the Kubernetes example"
elif [ -n "$lacks" ]; then
  fail "the Kubernetes example lacks:"$'\n'"$lacks"
else
  pass "Kubernetes example: the image's user, locked down, probed on 10001, content read-only"
fi

# The one layer: the binary and the empty content folder, owned by root and
# readable by everyone.
read -r -a layer_files <<<"$layers"
listing=$(tar --numeric-owner -tvf "${layer_files[0]}" | awk '{print $1, $2, $6}' | sort)
expected_listing=$'-rwxr-xr-x 0/0 servedir\ndrwxr-xr-x 0/0 srv/\ndrwxr-xr-x 0/0 srv/www/'
[ "${#layer_files[@]}" -eq 1 ] && [ "$listing" = "$expected_listing" ] &&
  pass "one layer: /servedir and an empty /srv/www" ||
  fail "layers: ${#layer_files[@]}, content:"$'\n'"$listing"

mkdir "$work/rootfs" && tar -xf "${layer_files[0]}" -C "$work/rootfs" servedir
bin=$work/rootfs/servedir
# Static: no program interpreter; stripped: no symbol table.
readelf -lW "$bin" | grep -q INTERP && fail "the binary asks for a dynamic loader" || pass "static binary"
readelf -SW "$bin" | grep -q '\.symtab' && fail "the binary is not stripped" || pass "stripped binary"

# Content the image's user can read: a file of several writes' size.
content=$work/www
mkdir -m 0755 "$content"
head -c 300000 /dev/urandom >"$content/blob.bin"
chmod 0644 "$content/blob.bin"

fetch_and_compare() {  # what serves: the words of the verdict
  if ! e2e_wait_for_port "${server_pid:-}"; then
    fail "$1: nothing listens on port 10001"
  elif curl -sS -m 10 -o "$work/fetched" http://127.0.0.1:10001/blob.bin && cmp -s "$content/blob.bin" "$work/fetched"; then
    pass "$1: a file fetched whole"
    return 0
  else
    fail "$1: the fetched file differs"
  fi
  return 1
}

# Sandboxed hosts may refuse a container podman's default resource limits
# (raising them needs a privilege they withhold) and its cgroups (crun refuses
# a cgroup v2 hierarchy mounted beside v1 ones). The container asks for lower
# limits and no cgroups, and the test's own mount namespace hides that v2
# mount. Where podman still cannot start it, the binary runs directly; a
# container that starts but does not serve is a failure.
if [ "$(findmnt -n -o FSTYPE /sys/fs/cgroup/unified)" = cgroup2 ]; then
  umount /sys/fs/cgroup/unified
fi
# It runs locked down as the Kubernetes example runs it: read-only root file
# system, no capabilities, no privilege to gain.
podman_refusal="podman is not installed"
if command -v podman >/dev/null; then
  podman run -d --name "$container" --network host -v "$content:/srv/www:ro" --cgroups=disabled \
    --ulimit nofile=4096:4096 --ulimit nproc=4096:4096 \
    --read-only --cap-drop=ALL --security-opt no-new-privileges "$image" >/dev/null 2>"$work/podman.err" &&
    podman_refusal="" || podman_refusal="podman cannot run it here: $(grep -m1 -i error "$work/podman.err")"
fi
if [ -z "$podman_refusal" ]; then
  fetch_and_compare "podman run" || podman logs "$container"
  pid=$(podman inspect --format '{{.State.Pid}}' "$container")
  uid=$(awk '/^Uid:/ {print $2}' "/proc/$pid/status")
  [ "$uid" = "${user%%:*}" ] && pass "the container's server runs as user ${user%%:*}" ||
    fail "the container's server runs as user $uid"
  # The container's first process ends on SIGTERM by itself: status 143.
  # One that ignored it would be killed when the 2 s are up (status 137).
  started=$(date +%s%N)
  podman stop --time 2 "$container" >/dev/null || fail "podman stop failed"
  took=$(( ($(date +%s%N) - started) / 1000000 ))
  status=$(podman inspect --format '{{.State.ExitCode}}' "$container")
  [ "$status" = 143 ] && pass "podman stop: ends on SIGTERM within 2 s, status 143 (${took} ms)" ||
    fail "podman stop: status $status after ${took} ms, not 143 within 2 s"
  podman rm "$container" >/dev/null && pass "container removed" || fail "cannot remove the container"
else
  echo "$podman_refusal; the binary taken out of the image runs as the first process of a PID namespace"
  (cd "$content" && exec unshare --pid --fork --mount-proc "$bin") 2>"$work/server.err" &
  server_pid=$!
  echo "$server_pid" >>"$work/pids"
  fetch_and_compare "binary from the image"
  served=$?
  # unshare passes the status of the server, its child, on.
  inner=$(cat "/proc/$server_pid/task/$server_pid/children" 2>/dev/null)
  if [ "$served" -eq 0 ] && [ -n "$inner" ]; then
    started=$(date +%s%N)
    kill -TERM "$inner"
    # One that ignored SIGTERM is killed when the 2 s are up (unshare then
    # ends with another status).
    (sleep 2 && kill -KILL "$inner") >/dev/null 2>&1 &
    watchdog=$!
    wait "$server_pid"
    status=$?
    took=$(( ($(date +%s%N) - started) / 1000000 ))
    kill "$watchdog" 2>/dev/null
    [ "$status" -eq 143 ] && pass "first process: ends on SIGTERM within 2 s, status 143 (${took} ms)" ||
      fail "first process: status $status after ${took} ms, not 143 within 2 s"
  else
    cat "$work/server.err"
  fi
fi

e2e_finish "container image"
