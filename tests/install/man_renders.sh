#!/bin/sh
# Renders a manual page and fails on any warning: man_renders.sh PAGE
page=$1
out=$(groff -man -ww -z "$page" 2>&1) || { echo "$page: groff failed"; echo "$out"; exit 1; }
if [ -n "$out" ]; then
  echo "$page: warnings:"
  echo "$out"
  exit 1
fi
