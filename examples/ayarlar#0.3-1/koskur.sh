#!/bin/sh
# Runs after the package is installed.
echo "ayarlar kuruldu: /etc/ayarlar.conf"
