# Sourced by the packaging tests that install from the build folder. Every
# install writes the build folder's install_manifest.txt, the list of the
# files of a user's own `cmake --install`: keep_install_manifest BUILD TMP
# keeps it in the scratch folder TMP and puts it back when the test ends,
# and then removes TMP.
keep_install_manifest() {
  _manifest=$1/install_manifest.txt
  _scratch=$2
  [ ! -e "$_manifest" ] || cp -p "$_manifest" "$_scratch/install_manifest.txt"
  trap '
    if [ -e "$_scratch/install_manifest.txt" ]; then cp -p "$_scratch/install_manifest.txt" "$_manifest"; else rm -f "$_manifest"; fi
    rm -rf "$_scratch"' EXIT
}
