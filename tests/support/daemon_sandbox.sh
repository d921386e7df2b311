#!/bin/sh
# Runs a program in a private mount namespace that isolates a daemon from
# the machine and from other tests:
#
#   unshare --mount --propagation private sh daemon_sandbox.sh DIR PROGRAM [ARG...]
#
# DIR/run is seen as /run (and /var/run), so PID files land there; /dev is a
# small tmpfs with the usual character devices of the machine and /dev/log,
# which is DIR/log.sock: the test's own datagram socket receives every
# syslog record. Nothing is mounted outside the namespace, and the mounts
# go away with its last process.
set -eu
dir=$1
shift

mount --bind "$dir/run" /run
if [ ! -L /var/run ]; then
  mount --bind "$dir/run" /var/run
fi

dev=$dir/dev
mkdir -p "$dev"
mount -t tmpfs -o mode=755 orv-sandbox-dev "$dev"
for node in null zero full random urandom tty; do
  touch "$dev/$node"
  mount --bind "/dev/$node" "$dev/$node"
done
ln -s /proc/self/fd "$dev/fd"
ln -s /proc/self/fd/0 "$dev/stdin"
ln -s /proc/self/fd/1 "$dev/stdout"
ln -s /proc/self/fd/2 "$dev/stderr"
mkdir "$dev/shm"
mount -t tmpfs -o mode=1777 orv-sandbox-shm "$dev/shm"
touch "$dev/log"
mount --bind "$dir/log.sock" "$dev/log"
mount --move "$dev" /dev

exec "$@"
