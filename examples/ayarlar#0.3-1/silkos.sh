#!/bin/sh
# Runs before the package is removed.
echo "ayarlar kaldırılıyor"
