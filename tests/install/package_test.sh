#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it without installing it: extracted
# into a temporary root, its tool runs the demonstration, its manual pages render, its completion
# offers commands and ports, the README's C example builds against its pkg-config file, and
# lintian finds no error.
set -euo pipefail
build=$1
version=$2
source_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" > "$work/cpack.log") || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/out/cfbdm_*.deb)
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version $(dpkg-deb -f "$deb" Version), project $version"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no dependencies from dpkg-shlibdeps"
root=$work/root
dpkg-deb -x "$deb" "$root"
usr=$root/usr

# The tool, its library and the simulator from the extracted tree; one world of its own.
export CFBDM_SIM_WORLD=local XDG_CONFIG_HOME=$work/config
"$usr/bin/cfbdm" --version | grep -q "^cfbdm $version$" || fail "cfbdm --version is not $version"
"$usr/bin/cfbdm" --version | grep -q "Version ${version%.*}" || fail "the library's version() is not $version"
"$usr/bin/cfbdm" --sim demo > "$work/demo.log" 2>&1 || { cat "$work/demo.log"; fail "the demonstration failed"; }
[[ -f $usr/lib/udev/rules.d/60-cfbdm.rules ]] || fail "no udev rules where udev reads them"
grep -q "set(PACKAGE_VERSION \"$version\")" "$usr"/lib/cmake/cfbdm/cfbdmConfigVersion.cmake ||
  fail "the CMake package's version is not $version"

for page in cfbdm cfbdm-sim cfbdm-trace cfbdm-fwpack; do
  file=$usr/share/man/man1/$page.1.gz
  [[ -f $file ]] || fail "no manual page $page(1)"
  MANWIDTH=100 man -P cat -l "$file" > "$work/$page.txt" 2> "$work/man.err" || fail "man cannot render $page(1)"
  grep -qiE 'synopsis|usage' "$work/$page.txt" || fail "$page(1) shows no usage"
done
for section in PORTS 'SIMULATED WORLD' GDB; do
  grep -q "^$section" "$work/cfbdm.txt" || fail "cfbdm(1) has no $section section"
done

# The completion, as bash-completion loads it, with the extracted tool on the PATH.
cat > "$work/complete.sh" << 'SCRIPT'
source /usr/share/bash-completion/bash_completion
source "$1"
offer() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _cfbdm; echo "${COMPREPLY[*]}"; }
offer cfbdm ""
offer cfbdm lo
offer cfbdm --sim --port ""
SCRIPT
PATH=$usr/bin:$PATH bash "$work/complete.sh" "$usr/share/bash-completion/completions/cfbdm" > "$work/offers"
sed -n 1p "$work/offers" | grep -qw mem || fail "completion does not offer mem: $(sed -n 1p "$work/offers")"
sed -n 2p "$work/offers" | grep -qw load || fail "completion does not offer load: $(sed -n 2p "$work/offers")"
sed -n 3p "$work/offers" | grep -qw LPT1 || fail "completion offers no port: $(sed -n 3p "$work/offers")"

# The README's C example against the package's pkg-config file.
awk '/^```c$/ { on = 1; next } /^```$/ { if (on) exit } on' "$source_dir/README.md" > "$work/example.c"
[[ -s $work/example.c ]] || fail "no C example in the README"
export PKG_CONFIG_PATH=$usr/lib/pkgconfig
cc -std=c11 -Wall -Werror "$work/example.c" $(pkg-config --cflags --libs cfbdm) \
  -Wl,-rpath,"$(pkg-config --variable=libdir cfbdm)" -o "$work/example" || fail "the README's C example does not build"
"$work/example" | grep -q "Version $version" || "$work/example" | grep -q "${version%.*}" ||
  fail "the README's C example does not run"

lintian --no-tag-display-limit "$deb" > "$work/lintian.log" 2>&1 || true
if grep -q '^E:' "$work/lintian.log"; then
  grep '^E:' "$work/lintian.log" >&2
  fail "lintian reports errors"
fi
echo "package $(basename "$deb") checks out ($(grep -c '^W:' "$work/lintian.log" || true) lintian warnings)"
