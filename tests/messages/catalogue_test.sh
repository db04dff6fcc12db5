#!/usr/bin/env bash
# Every message of the program has its Polish translation in po/pl.po: none
# missing, none left untranslated or fuzzy, none whose translation drops,
# adds or changes a part (%s, %1$s). Run with the source folder.
set -euo pipefail
source="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$source/po/template.sh" "$work/rotokam.pot"
status=0
# Messages of the program that the catalogue does not have.
msgcmp "$source/po/pl.po" "$work/rotokam.pot" || status=1
untranslated="$(msgattrib --untranslated --no-obsolete --no-wrap "$source/po/pl.po" | grep -A1 '^msgid "[^"]' || true)"
[ -z "$untranslated" ] || { echo "untranslated:"; echo "$untranslated"; status=1; }
# The parts, checked against the template's marks (a translator may drop
# the mark from the catalogue, not from the code): merged with them, a
# translation whose parts do not match comes out fuzzy, as does one that
# was fuzzy already.
msgmerge --quiet --no-fuzzy-matching -o "$work/merged.po" "$source/po/pl.po" "$work/rotokam.pot"
fuzzy="$(msgattrib --only-fuzzy --no-obsolete --no-wrap "$work/merged.po" | grep -A1 '^msgid "[^"]' || true)"
[ -z "$fuzzy" ] || { echo "fuzzy, or its parts do not match the message's:"; echo "$fuzzy"; status=1; }
msgfmt --check-format -o /dev/null "$work/merged.po" || status=1
exit "$status"
