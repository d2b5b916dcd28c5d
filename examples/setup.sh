#!/usr/bin/env bash
# Prepares a work directory for the example recipes: a ruvd.ini whose trees
# lie inside it, a local mirror with the upstream tarball, and a git
# repository for the git example. Running it again keeps the source store.
set -euo pipefail
examples=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: setup.sh WORKDIR}
mkdir -p "$work"
work=$(cd "$work" && pwd)

site="$work/site"
mkdir -p "$site/git" "$work/kaynaklar" "$work/araclar"
sed -e "s|^kok = .*|kok = $work|" -e "s|^site = .*|site = $site|" "$examples/ruvd.ini" > "$work/ruvd.ini"
cp "$examples/upstream/merhaba-1.0.tar.gz" "$site/"

if [ ! -d "$site/git/selam.git" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  cp -r "$examples/upstream/selam" "$tmp/selam"
  export GIT_AUTHOR_NAME=ruvd GIT_AUTHOR_EMAIL=ruvd@example.org \
         GIT_COMMITTER_NAME=ruvd GIT_COMMITTER_EMAIL=ruvd@example.org \
         GIT_AUTHOR_DATE=@1671887877 GIT_COMMITTER_DATE=@1671887877
  git -C "$tmp/selam" init -q -b main
  git -C "$tmp/selam" add -A
  git -C "$tmp/selam" commit -q -m "selam 2.1"
  git clone -q --bare "$tmp/selam" "$site/git/selam.git"
fi
