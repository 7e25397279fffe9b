#!/bin/sh
# Runs a command with address randomisation off when the system allows it (ThreadSanitizer
# builds of the signing tool run at build time).
if setarch "$(uname -m)" -R true 2>/dev/null; then
  exec setarch "$(uname -m)" -R "$@"
fi
exec "$@"
