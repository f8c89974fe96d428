#!/bin/sh
# Stands in for the browser during sign-in: the suite's authorization server
# redirects straight back to Kelvo's loopback address, so following the
# redirects with curl completes the sign-in as a user's click would.
exec curl -sS -L --max-redirs 5 -o /dev/null "$1"
