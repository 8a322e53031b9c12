#!/bin/sh
# The udev test bed on a machine whose udev knows disks of the same device
# numbers as the test bed's, as on any PC with a few disks: a SATA disk and a
# USB stick on every other number, and udev running. The tests must pass
# there as they do on a machine without udev.
#
#   machine_udev_database_test.sh TEST-COMMAND [ARGUMENT...]
set -eu

if [ "${1:-}" = "--on-the-machine" ]; then
  shift
  mount -t tmpfs -o mode=0755 machine-run /run
  mkdir -p /run/udev/data
  : >/run/udev/control
  for minor in 0 32 64 96; do
    printf 'E:ID_BUS=ata\nE:ID_MODEL=Machine_SATA_Disk\nE:ID_TYPE=disk\n' >"/run/udev/data/b8:$minor"
  done
  for minor in 16 48 80 112; do
    printf 'E:ID_BUS=usb\nE:ID_MODEL=Machine_USB_Stick\nE:ID_TYPE=disk\n' >"/run/udev/data/b8:$minor"
  done
  exec "$@"
fi

# A mount namespace of its own, so that the machine's /run stays as it is;
# where none can be had, there is no such machine to make (skipped, 77).
flags="--mount --propagation private"
[ "$(id -u)" = 0 ] || flags="$flags --map-root-user"
if ! unshare $flags -- true; then
  echo "no mount namespace to be had here: the machine's udev cannot be stood in for" >&2
  exit 77
fi
exec unshare $flags -- "$0" --on-the-machine "$@"
