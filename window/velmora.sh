#!/bin/sh
# Starts Velmora from the folder that holds it with its data files.
here=$(dirname "$(readlink -f "$0")")
exec "$here/../lib/velmora/velmora" "$@"
