#!/bin/sh
# WebKitWebDriver starts this in place of a browser: it runs the application,
# keeps its standard output and error in files and records its exit code.
date +%s%3N >"$VELL_PID_FILE.start"
"$VELL_BIN" >>"$VELL_STDOUT_FILE" 2>>"$VELL_STDERR_FILE" &
echo $! >"$VELL_PID_FILE"
wait $!
echo $? >"$VELL_EXIT_FILE.tmp"
mv "$VELL_EXIT_FILE.tmp" "$VELL_EXIT_FILE"
