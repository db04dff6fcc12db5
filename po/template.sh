#!/usr/bin/env bash
# Writes the message template to $1: every message that the program's code
# marks with N_(), in English, with the c-format mark where it has parts.
# po/update.sh merges it into the catalogues; the catalogue test compares
# them with it.
set -euo pipefail
out="$(realpath -m "$1")"
cd "$(dirname "$0")/.."
mapfile -t sources < <(find app link ui platform tools -name '*.cpp' -o -name '*.h' | LC_ALL=C sort)
xgettext --language=C++ --from-code=UTF-8 --keyword=N_ --flag=N_:1:c-format --add-comments=TRANSLATORS: \
  --no-location --package-name=rotokam --msgid-bugs-address=- -o "$out" "${sources[@]}"
