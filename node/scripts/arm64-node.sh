#!/bin/sh
# Makes DIR/root: Debian's arm64 Node.js with every library it needs (its C library included),
# unpacked from Debian's own packages (apt-get download; nothing is installed on the system),
# for running the package's arm64 prebuild under qemu-user:
#   qemu-aarch64 -L DIR/root -E LD_LIBRARY_PATH=DIR/root/lib/aarch64-linux-gnu:DIR/root/usr/lib/aarch64-linux-gnu \
#     DIR/root/usr/bin/node ...
# Installing nodejs:arm64 through multiarch is not the way: it takes the place of the system's own
# node, being the same package for another processor. The JavaScript libraries it loads at start
# (node-cjs-module-lexer, node-undici, ...) are architecture-independent packages, listed without
# the :arm64 suffix: they are unpacked too, since the host's Node.js need not be Debian's. Needs the arm64 architecture in dpkg
# (scripts/install-deps pack adds it). Prints DIR/root/usr/bin/node.
#   node/scripts/arm64-node.sh DIR
set -eu
dir=$1
if [ ! -x "$dir/root/usr/bin/node" ]; then
  mkdir -p "$dir/debs" "$dir/root"
  packages=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances --no-pre-depends nodejs:arm64 |
    grep -E '^([a-z0-9.+-]+:arm64|node-[a-z0-9.+-]+)$' | sort -u)
  # shellcheck disable=SC2086
  (cd "$dir/debs" && apt-get download -q $packages >/dev/null 2>&1)
  for deb in "$dir"/debs/*.deb; do dpkg-deb -x "$deb" "$dir/root"; done
fi
echo "$dir/root/usr/bin/node"
