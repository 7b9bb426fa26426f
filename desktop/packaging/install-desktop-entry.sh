#!/bin/sh
# Adds Zavrix to the current user's application menu, pointing at the folder
# this script lies in. Run it again after moving the folder.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
share="${XDG_DATA_HOME:-$HOME/.local/share}"

# Exec quoting of desktop entries: backslash before " ` $ \, inside quotes;
# then every backslash doubled again as the entry's string escape.
quoted=$(printf '%s' "$here/zavrix" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g')

mkdir -p "$share/applications"
if [ -d "$here/share/icons/hicolor" ]; then
  mkdir -p "$share/icons/hicolor"
  cp -R "$here/share/icons/hicolor/." "$share/icons/hicolor/"
fi
sed -e "/^Exec=/d" "$here/share/applications/zavrix.desktop" > "$share/applications/zavrix.desktop.tmp"
printf 'Exec="%s"\n' "$quoted" >> "$share/applications/zavrix.desktop.tmp"
mv "$share/applications/zavrix.desktop.tmp" "$share/applications/zavrix.desktop"
command -v update-desktop-database >/dev/null 2>&1 &&
  update-desktop-database "$share/applications" >/dev/null 2>&1 || true
echo "Zavrix added to the application menu ($share/applications/zavrix.desktop)."
