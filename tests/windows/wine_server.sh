#!/bin/sh
# The Windows suite's one Wine server, kept from its first test to its last: started once the
# prefix is made, with Wine's own services started by a command of its own, outside any test's
# console pane, where a Ctrl-C or the pane's hangup would end them under the other tests' feet;
# stopped after the last test, with everything Wine runs in the prefix.
# Usage: wine_server.sh start|stop WINESERVER WINE_RUN PREFIX
set -eu
action=$1 wineserver=$2 wine_run=$3
WINEPREFIX=$4
export WINEPREFIX
case $action in
start)
  "$wineserver" -w  # the server that made the prefix, which lingers, gone first
  "$wineserver" -p < /dev/null > /dev/null 2>&1
  # Nothing of Wine's may hold ctest's output open.
  "$wine_run" cmd /c exit < /dev/null > /dev/null 2>&1 ;;
stop)
  "$wineserver" -k || true ;;
esac
