#!/usr/bin/env bash
# Builds the container image: the statically linked release binary in an image
# made from scratch, with nothing else in it (no shell, no libraries, no /etc).
# Run as root on Debian 12:
#
#   bash scripts/image.sh [IMAGE [BUILD_DIR]]
#
# IMAGE is the name to commit (default localhost/servedir:latest), BUILD_DIR
# the static build folder (default build-static/), where the image is also
# written as an OCI archive, servedir-image.tar. Run it with
#
#   podman run -d --name servedir -p 10001:10001 -v /srv/www:/srv/www:ro localhost/servedir
#
# and stop it with `podman stop servedir`: as a container's first process the
# server ends at once on SIGTERM, with exit status 143.
# With no /etc in the image, log times are in UTC (mount a zone file and set TZ
# for another) and content types come from the built-in table.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
image=${1:-localhost/servedir:latest}
build=$(realpath -m "${2:-$repo/build-static}")
archive=$build/servedir-image.tar
# No account of its own: a numeric id that owns nothing on the host.
user=65532:65532

"$repo/scripts/install-deps.sh" g++ cmake make libasio-dev binutils buildah
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSTATIC=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target servedir
strip --strip-all -o "$build/servedir.stripped" "$build/servedir"

# One working container per image name; a run that was cut short left its
# container behind, and this run replaces it.
name=$(printf '%s' "${image##*/}" | tr -c 'A-Za-z0-9_.-' '-')-build
buildah rm "$name" >/dev/null 2>&1 || true
ctr=$(buildah from --name "$name" scratch)
trap 'buildah rm "$ctr" >/dev/null 2>&1 || true' EXIT

# The file system: the binary and an empty /srv/www, where the content is
# mounted. Root owns both, so the server's user can read them and change
# neither.
mnt=$(buildah mount "$ctr")
install -m 0755 "$build/servedir.stripped" "$mnt/servedir"
install -d -m 0755 "$mnt/srv/www"
buildah umount "$ctr" >/dev/null

# It serves the working directory on port 10001, which needs no privilege.
buildah config --entrypoint '["/servedir"]' --cmd '' --user "$user" --workingdir /srv/www \
  --port 10001/tcp --created-by 'scripts/image.sh' "$ctr"

# Committing under a taken name leaves the old image nameless: remove it,
# unless a container still runs it.
old=$(buildah images --noheading --quiet --no-trunc "$image" 2>/dev/null || true)
new=$(buildah commit --quiet --rm --identity-label=false "$ctr" "$image")
if [ -n "$old" ] && [ "$old" != "$new" ]; then
  buildah rmi "$old" >/dev/null 2>&1 || echo "the previous image $old is in use: kept" >&2
fi
rm -f "$archive"
buildah push --quiet "$image" "oci-archive:$archive:$image"

size=$(buildah images --noheading --format '{{.Size}}' "$image")
echo "image $image ($new): $size; archive $archive: $(stat -c %s "$archive") bytes"
