#!/bin/sh
# Runs before the package is installed.
echo "ayarlar kuruluyor"
