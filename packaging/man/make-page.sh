#!/bin/sh
# Makes one manual page: scdoc turns IN (scdoc(5) text) into roff, written
# to OUT, and OUT.gz is that page compressed as Debian's policy asks (gzip
# -9n: the most, without the file's name and time). The page's date is
# SOURCE_DATE_EPOCH's when set (packaging/CMakeLists.txt sets the release's).
# SCDOC names the scdoc program (default: scdoc on the PATH).
#
# scdoc turns hyphenation off before its .TH line, but .TH turns it on
# again: one more .nh after it keeps paths and option names whole.
#
# Usage: make-page.sh IN OUT
set -eu
in=$1 out=$2
"${SCDOC:-scdoc}" <"$in" >"$out.tmp"
sed '/^\.TH /a .nh' "$out.tmp" >"$out"
rm -f -- "$out.tmp"
gzip -9nc -- "$out" >"$out.gz"
