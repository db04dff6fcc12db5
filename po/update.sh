#!/usr/bin/env bash
# Brings the Polish catalogue up to the program's messages: po/pl.po merged
# with a template made anew (po/template.sh). New messages come
# untranslated: translate them. The catalogue test (tests/messages) fails
# until every message has its Polish translation.
set -euo pipefail
cd "$(dirname "$0")/.."
template="$(mktemp)"
trap 'rm -f "$template"' EXIT
po/template.sh "$template"
msgmerge --quiet --update --backup=none --no-fuzzy-matching po/pl.po "$template"
