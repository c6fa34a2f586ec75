#!/usr/bin/env bash
# Install time of the packed tarball with --ignore-scripts against @node-rs/argon2's, each into an
# empty project, rounds interleaved, npm's cache warm for both (--prefer-offline: the network's
# noise is left out); prints the medians and their ratio.
#   node/scripts/measure-install.sh TARBALL [ROUNDS]
set -euo pipefail
tarball=$(realpath "$1")
rounds=${2:-5}
work=$(mktemp -d /tmp/stamp-pow-install.XXXXXX)
trap 'rm -rf "$work"' EXIT

install() {  # install NAME PACKAGE...: prints the seconds one install took
  local dir=$work/$1-$RANDOM
  shift
  mkdir "$dir" && printf '{ "name": "c", "version": "1.0.0", "private": true }\n' >"$dir/package.json"
  local start=$EPOCHREALTIME
  (cd "$dir" && npm install --ignore-scripts --prefer-offline --no-audit --no-fund --loglevel=error "$@" >/dev/null)
  awk -v a="$EPOCHREALTIME" -v b="$start" 'BEGIN { print a - b }'
  rm -rf "$dir"
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

install warm "$tarball" >/dev/null
install warm @node-rs/argon2 >/dev/null
ours="" peer=""
for _ in $(seq "$rounds"); do
  ours+="$(install ours "$tarball")"$'\n'
  peer+="$(install peer @node-rs/argon2)"$'\n'
done
a=$(printf '%s' "$ours" | median)
b=$(printf '%s' "$peer" | median)
printf 'npm install --ignore-scripts, median of %d: stamp-pow %.2f s, @node-rs/argon2 %.2f s: %.2fx its time\n' \
  "$rounds" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { print a / b }')"
