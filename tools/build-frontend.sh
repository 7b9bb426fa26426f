#!/usr/bin/env bash
# Puts the page's third-party files in place: installs the npm packages named
# in package-lock.json (again only when the lock changed since the last
# install), then copies the markdown renderer, the sanitiser and the Inter
# font into the page's git-ignored places. Safe to run any number of times.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v npm >/dev/null 2>&1; then
  echo "build-frontend: npm is missing (tools/install-deps.sh installs it)" >&2
  exit 1
fi

# npm writes node_modules/.package-lock.json on every install; a lock newer
# than that (or none at all) means the installed tree may be stale.
stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ] || [ package.json -nt "$stamp" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  touch "$stamp"
fi

# Copies only when the content differs, so the files' times stay put and a
# second run changes nothing.
copy() {
  local from="$1" to="$2"
  if [ ! -f "$from" ]; then
    echo "build-frontend: $from is missing; is package-lock.json out of date?" >&2
    exit 1
  fi
  mkdir -p "$(dirname "$to")"
  if ! cmp -s "$from" "$to"; then cp "$from" "$to"; fi
}

copy node_modules/marked/lib/marked.esm.js frontend/vendor/marked.esm.js
copy node_modules/dompurify/dist/purify.es.mjs frontend/vendor/purify.es.mjs
copy node_modules/@fontsource-variable/inter/files/inter-latin-wght-normal.woff2 \
     frontend/fonts/Inter-Variable.woff2
