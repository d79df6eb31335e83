# shellcheck shell=bash
# Sourced by every script that runs a step in namespaces of its own
# (node_env.sh, package_test.sh, test.sh): one answer to whether this
# machine can make them, and one line why not.
#
#   if ! why=$(namespaces_check); then echo "skipped ($why)"; fi
#
# namespaces_check prints nothing and returns 0 when mount, network and PID
# namespaces can be made (and a tmpfs mounted inside); otherwise it prints
# one line saying why and returns 1. It tries the real thing, since root,
# unshare and a kernel that has namespaces are not enough: in a chroot whose
# root is not a mount point, unshare cannot make the new namespace's mounts
# private. Bind-mounting that root onto itself from inside is no way out:
# while the mounts around it may still be shared with the host, the bind
# would appear on the host and stay there. Whoever makes the chroot can do it
# safely from outside, before entering it.

namespaces_check() {
  [[ $(id -u) -eq 0 ]] || { echo "not root"; return 1; }
  command -v unshare >/dev/null || { echo "unshare is missing"; return 1; }
  local out
  if out=$(timeout 20 unshare --mount --net --pid --fork --mount-proc --kill-child -- \
    sh -c 'ip link set lo up && mount -t tmpfs tmpfs /mnt && echo ok' 2>&1) && [[ "$out" == *ok ]]; then
    return 0
  fi
  if [[ "$out" == *"cannot change root filesystem propagation"* ]]; then
    echo "/ is not a mount point (a chroot?), so unshare cannot make the namespace's mounts private; bind-mount the chroot's root onto itself before entering it"
  else
    echo "unshare --mount --net --pid fails here: ${out//$'\n'/ }"
  fi
  return 1
}
