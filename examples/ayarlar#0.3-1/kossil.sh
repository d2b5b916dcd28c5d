#!/bin/sh
# Runs after the package is removed.
echo "ayarlar kaldırıldı"
