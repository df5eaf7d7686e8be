#!/bin/sh
# Runs a test program against a keyring of its own: a private home and XDG folders, a private
# D-Bus session and, with "unlocked", a keyring daemon whose login collection is unlocked with a
# throw-away password; with "locked", a daemon with no unlocked collection; with "nobus", no
# session bus at all. No display is handed on, so nothing can wait on a password prompt.
set -eu
mode=$1
shift
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tovel-keyring-XXXXXX")
# The keyring daemon outlives the session bus it served; it goes with the scratch folder.
end_daemons() {
  for proc in /proc/[0-9]*; do
    [ "$(cat "$proc/comm" 2>/dev/null)" = gnome-keyring-d ] || continue
    if tr '\0' '\n' < "$proc/environ" 2>/dev/null | grep -qxF "HOME=$scratch/home"; then
      kill "${proc#/proc/}" 2>/dev/null || true
    fi
  done
  rm -rf "$scratch"
}
trap end_daemons EXIT
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_CACHE_HOME="$scratch/home/.cache" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
case "$mode" in
  nobus)
    DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" "$@"
    ;;
  unlocked)
    dbus-run-session -- sh -c 'printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@"
    ;;
  locked)
    dbus-run-session -- sh -c 'gnome-keyring-daemon --start --components=secrets >/dev/null && exec "$@"' sh "$@"
    ;;
esac
