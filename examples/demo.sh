#!/usr/bin/env bash
# Builds the first example recipe into a real package in BUILD/demo.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
work="$build/demo"
"$top/examples/setup.sh" "$work"
cd "$work"
"$build/ruvd" "$top/examples/merhaba#1.0-1" -b
pkg='merhaba#1.0-1-x86_64.ruv.lz'
echo
echo "Paket dosyası : $work/$pkg"
echo "Bilgi dosyası : $work/$pkg.bilgi"
echo "Çalışma günlüğü: $work/merhaba_1.0-1.log"
echo "İçerik:"
lzip -dc "$work/$pkg" | tar -tv
