#!/usr/bin/env bash
# Installs what is missing, builds the program with its data folders and
# starts it. Without a desktop session (neither DISPLAY nor WAYLAND_DISPLAY
# set, no QT_QPA_PLATFORM chosen) it starts the program on a virtual display
# (xvfb-run, which the install step brings).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target pelicorde emoji_pictures bubble_files
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No desktop session (neither DISPLAY nor WAYLAND_DISPLAY is set): starting Pelicorde on a virtual display (xvfb-run)." >&2
  exec xvfb-run -a ./build/bin/pelicorde "$@"
fi
exec ./build/bin/pelicorde "$@"
