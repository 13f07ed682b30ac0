#!/usr/bin/env bash
# ./dev as a user meets it. apt-get, dpkg-query, sudo and the service tools
# are stand-ins on PATH that record what they are asked; the checkout's
# build/ must be built already (./dev test builds it first), so that no case
# compiles anything.
#   dev_test.sh <case> <checkout>
set -euo pipefail
case_name=$1
SRC=$2
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The verbs run here must not add their phases to the log of the run that
# started this test (tools/ci-time's); the status case names its own.
unset NUVRA_PHASE_LOG
# The machine's compiler cache, not one in the new home (were anything built).
if command -v ccache >/dev/null; then export CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir)}"; fi
export FAKE="$T/state" DPKG_ROOT="$T/root" HOME="$T/home"
mkdir -p "$T/bin" "$FAKE" "$DPKG_ROOT/usr/sbin" "$HOME"
: >"$FAKE/installed"

cat >"$T/bin/dpkg-query" <<'SH'
#!/bin/sh
# dpkg-query -W -f='${Status}' <package>
for p; do :; done
if [ -n "${FAKE_ALL_INSTALLED:-}" ] || grep -qx "$p" "$FAKE/installed"; then printf 'install ok installed'; exit 0; fi
echo "dpkg-query: no packages found matching $p" >&2
exit 1
SH
cat >"$T/bin/apt-get" <<'SH'
#!/bin/sh
echo "$*" >>"$FAKE/apt.log"
case " $* " in *" update "*) exit 0 ;; esac
if [ -e "$FAKE/apt-fails" ]; then echo "E: Unable to locate package" >&2; exit 100; fi
for a; do
  case $a in -*|install) continue ;; esac
  echo "$a" >>"$FAKE/installed"
  [ "$a" = nginx-light ] || continue
  # nginx's package scripts as Debian runs them: the unit enabled on a first
  # install, then a start that invoke-rc.d first asks policy-rc.d about.
  mkdir -p "$DPKG_ROOT/etc/systemd/system/multi-user.target.wants" "$DPKG_ROOT/etc/init.d"
  : >"$DPKG_ROOT/etc/init.d/nginx"
  ln -sf /lib/systemd/system/nginx.service "$DPKG_ROOT/etc/systemd/system/multi-user.target.wants/nginx.service"
  rc=0
  if [ -x "$DPKG_ROOT/usr/sbin/policy-rc.d" ]; then "$DPKG_ROOT/usr/sbin/policy-rc.d" nginx start || rc=$?; fi
  [ $rc -eq 101 ] || : >"$FAKE/running-nginx"
done
SH
cat >"$T/bin/update-rc.d" <<'SH'
#!/bin/sh
echo "update-rc.d $*" >>"$FAKE/service.log"
[ "$2" = disable ] && rm -f "$DPKG_ROOT/etc/systemd/system/multi-user.target.wants/$1.service"
exit 0
SH
cat >"$T/bin/deb-systemd-helper" <<'SH'
#!/bin/sh
echo "deb-systemd-helper $*" >>"$FAKE/service.log"
[ "$1" = disable ] && rm -f "$DPKG_ROOT/etc/systemd/system/multi-user.target.wants/$2"
exit 0
SH
printf '#!/bin/sh\nexec "$@"\n' >"$T/bin/sudo"
chmod +x "$T/bin/"*
export PATH="$T/bin:$PATH"

# The packages the last apt-get install was asked for, one a line.
asked() { grep -E '(^| )install ' "$FAKE/apt.log" | tail -n 1 | tr ' ' '\n' | grep -v '^-' | grep -vx install || true; }

# A failed install stops the verb, so that nothing is built.
run_verb() {  # <command line under the checkout>
  local cmd=$1
  # shellcheck disable=SC2086
  (cd "$T" && "$SRC/${cmd%% *}" ${cmd#"${cmd%% *}"} >"$T/out" 2>"$T/err" </dev/null)
}

# The environment of a desktop user in a new home: xdg-utils in its generic
# mode, nothing of a desktop session, no browser to fall back on.
desktop_user() {
  export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CURRENT_DESKTOP=X-Generic
  export BROWSER=/bin/false FAKE_ALL_INSTALLED=1
  unset DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID MATE_DESKTOP_SESSION_ID XDG_DATA_DIRS
}

case $case_name in
packages)
  # What each verb asks apt for on a machine that has nothing.
  declare -A sets=(
    [build]="ffmpeg xdg-utils desktop-file-utils libwebkit2gtk-4.1-dev gstreamer1.0-libav"
    [test]="libgtest-dev libgmock-dev libcpp-httplib-dev xvfb xauth openbox gnome-keyring python3-dbusmock imagemagick x11-utils nodejs"
    [bench]="nginx-light wrk"
  )
  : >"$FAKE/apt-fails"
  while IFS='|' read -r cmd must must_not said; do
    : >"$FAKE/apt.log"
    if run_verb "$cmd"; then fail "$cmd went on after a failed install"; fi
    list=$(asked)
    for s in $must; do
      for p in ${sets[$s]}; do grep -qx "$p" <<<"$list" || fail "$cmd does not install $p"; done
    done
    for s in $must_not; do
      for p in ${sets[$s]}; do ! grep -qx "$p" <<<"$list" || fail "$cmd installs $p"; done
    done
    [ -z "$said" ] || grep -qF "$said" "$T/err" || fail "$cmd does not say: $said"$'\n'"$(cat "$T/err")"
  done <<'TABLE'
dev run|build|test bench|ffmpeg (set "build", building and running: needed by media preparation
dev build|build|test bench|
dev install|build|test bench|xdg-utils (set "build", building and running: needed by ./dev install
dev test|build test|bench|xvfb (set "test", the tests: needed by the e2e tests
dev sanitize|build test|bench|
.ci/run|build test|bench|
dev bench|build test bench||nginx-light (set "bench", benchmarks and fuzzers: needed by the media scheme benchmark
dev fuzz|build test bench||
TABLE
  ;;
services)
  # Installing the benchmark's server leaves its service neither running nor
  # enabled, whether or not the machine has a service policy of its own.
  for own_policy in no yes; do
    rm -rf "$DPKG_ROOT" "$FAKE/running-nginx"
    mkdir -p "$DPKG_ROOT/usr/sbin"
    : >"$FAKE/installed"
    if [ $own_policy = yes ]; then printf '#!/bin/sh\nexit 101\n' >"$DPKG_ROOT/usr/sbin/policy-rc.d"; fi
    if [ $own_policy = yes ]; then chmod 755 "$DPKG_ROOT/usr/sbin/policy-rc.d"; fi
    run_verb "dev deps bench" || fail "deps bench: $(cat "$T/err")"
    grep -qx nginx-light "$FAKE/installed" || fail "nginx-light was not installed"
    [ ! -e "$FAKE/running-nginx" ] || fail "nginx was started (machine policy: $own_policy)"
    links=$(find "$DPKG_ROOT/etc/systemd" -name 'nginx.service' 2>/dev/null)
    [ -z "$links" ] || fail "nginx is enabled: $links"
    if [ $own_policy = yes ]; then
      [ "$(cat "$DPKG_ROOT/usr/sbin/policy-rc.d")" = $'#!/bin/sh\nexit 101' ] || fail "the machine's policy changed"
    else
      [ ! -e "$DPKG_ROOT/usr/sbin/policy-rc.d" ] || fail "the install's policy was left behind"
    fi
  done
  # A machine that runs nginx already keeps it as it was.
  rm -rf "$DPKG_ROOT" "$FAKE/service.log"
  wants="$DPKG_ROOT/etc/systemd/system/multi-user.target.wants"
  mkdir -p "$DPKG_ROOT/usr/sbin" "$DPKG_ROOT/etc/init.d" "$wants"
  : >"$DPKG_ROOT/etc/init.d/nginx"
  ln -s /lib/systemd/system/nginx.service "$wants/nginx.service"
  : >"$FAKE/installed"
  run_verb "dev deps bench" || fail "deps bench: $(cat "$T/err")"
  [ -L "$wants/nginx.service" ] || fail "the machine's own nginx was disabled"
  [ ! -e "$FAKE/service.log" ] || fail "the machine's own nginx was touched: $(cat "$FAKE/service.log")"
  ;;
run-stdout)
  # Piped input: standard output holds the host's JSON lines and nothing else.
  export FAKE_ALL_INSTALLED=1
  unset DISPLAY WAYLAND_DISPLAY
  printf '%s\n' '{"call":1,"cmd":"device_label","args":{}}' '{"quit":true}' |
    (cd "$T" && "$SRC/dev" run >"$T/out" 2>"$T/err") || fail "dev run: $(cat "$T/err")"
  python3 - "$T/out" <<'PY' || fail "standard output: $(cat "$T/out")"
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert lines, "no line"
for line in lines:
    json.loads(line)
assert any(json.loads(l).get("call") == 1 for l in lines), "no answer"
PY
  ;;
install)
  desktop_user
  apps="$XDG_DATA_HOME/applications"
  for checkout in "$SRC" "$T/a checkout"; do
    # The second: a path that the entry must quote.
    [ "$checkout" = "$SRC" ] || ln -s "$SRC" "$checkout"
    (cd "$T" && "$checkout/dev" install >"$T/out" 2>"$T/err") || fail "install: $(cat "$T/err")"
    [ "$(xdg-mime query default x-scheme-handler/nuvra)" = nuvra.desktop ] || fail "no nuvra: handler"
    v=$(desktop-file-validate "$apps/nuvra.desktop" 2>&1) || fail "the entry is invalid: $v"
    [ -z "$v" ] || fail "desktop-file-validate: $v"
    exec_line=$(grep '^Exec=' "$apps/nuvra.desktop")
    if [ "$checkout" = "$SRC" ]; then
      if [[ $SRC =~ ^[A-Za-z0-9/._+,:@=-]+$ ]]; then
        [ "$exec_line" = "Exec=$SRC/build/nuvra-desktop %U" ] || fail "$exec_line"
      fi
    else
      [ "$exec_line" = "Exec=\"$checkout/build/nuvra-desktop\" %U" ] || fail "$exec_line"
    fi
    for size in 32x32 128x128 128x128@2; do
      icon="$XDG_DATA_HOME/icons/hicolor/$size/apps/nuvra.png"
      cmp -s "$icon" "$SRC/config/icons/${size/@2/@2x}.png" || fail "no $size icon"
    done
    if [ "$checkout" = "$SRC" ]; then
      # xdg-open's generic mode runs the entry's program with the link; with
      # no display to open, the program itself says so.
      if DISPLAY=:nuvra-no-display xdg-open 'nuvra://auth/callback?code=1' >"$T/open" 2>&1; then
        fail "xdg-open: $(cat "$T/open")"
      fi
      grep -q 'nuvra-desktop.*cannot open display: :nuvra-no-display' "$T/open" ||
        fail "xdg-open did not start the program: $(cat "$T/open")"
    fi
    (cd "$T" && "$checkout/dev" uninstall >"$T/out" 2>"$T/err") || fail "uninstall: $(cat "$T/err")"
    if [ "$checkout" = "$SRC" ]; then
      left=$(find "$HOME" ! -type d)
      [ -z "$left" ] || fail "uninstall left $left"
      # The folders install made, empty now, go with it.
      for d in applications icons; do [ ! -e "$XDG_DATA_HOME/$d" ] || fail "uninstall left $d/"; done
      # Another program's entry and icon, in the folders install uses.
      mkdir -p "$apps" "$XDG_DATA_HOME/icons/hicolor/32x32/apps"
      printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other\n' >"$apps/other.desktop"
      : >"$XDG_DATA_HOME/icons/hicolor/32x32/apps/other.png"
    else
      left=$(find "$HOME" -name 'nuvra*')
      [ -z "$left" ] || fail "uninstall left $left"
      for f in "$apps/other.desktop" "$XDG_DATA_HOME/icons/hicolor/32x32/apps/other.png"; do
        [ -f "$f" ] || fail "uninstall removed another program's $f"
      done
    fi
  done
  ;;
configure)
  # A tree configured for running, as ./dev build makes it, with every
  # package of the test and benchmark sets out of sight: pkg-config files
  # hidden, CMake packages disabled.
  hidden=() disabled=()
  while read -r p; do
    while read -r f; do
      case $f in
      *.pc) hidden+=("$(basename "$f")") ;;
      */lib/*/cmake/*) [ "$(dirname "$f" | xargs basename)" = cmake ] && disabled+=("-DCMAKE_DISABLE_FIND_PACKAGE_$(basename "$f")=ON") ;;
      esac
    done < <(env -u DPKG_ROOT /usr/bin/dpkg-query -L "$p" 2>/dev/null || true)
  done < <(awk '/^PACKAGE_TABLE=/ { on = 1; next } on && /^'"'"'$/ { on = 0 } on && ($1 == "test" || $1 == "bench") { print $2 }' "$SRC/dev")
  [ ${#disabled[@]} -gt 0 ] || fail "no CMake package of the test set found to hide (is libgtest-dev installed?)"
  mkdir -p "$T/pc"
  IFS=: read -r -a pc_dirs <<<"$(/usr/bin/pkg-config --variable pc_path pkg-config)"
  for d in "${pc_dirs[@]}"; do
    for f in "$d"/*.pc; do
      [ -e "$f" ] || continue
      n=$(basename "$f")
      printf '%s\n' "${hidden[@]}" | grep -qx "$n" || ln -sf "$f" "$T/pc/$n"
    done
  done
  (cd "$SRC" && PKG_CONFIG_LIBDIR="$T/pc" cmake --preset debug -B "$T/tree" -DNUVRA_BUILD_TESTS=OFF \
    -DNUVRA_BUILD_BENCH=OFF "${disabled[@]}" >"$T/out" 2>&1) || fail "configure: $(tail -n 20 "$T/out")"
  ;;
status)
  # A failed test run fails the verb, with and without the phase log: the
  # builds and ctest are stand-ins here, ctest failing in one tree at a time.
  export FAKE_ALL_INSTALLED=1
  printf '#!/bin/sh\nexit 0\n' >"$T/bin/cmake"
  printf '#!/bin/sh\nexit 0\n' >"$T/bin/ninja"
  # shellcheck disable=SC2016 # expanded by the stand-in
  printf '#!/bin/sh\n[ "$(basename "$PWD")" != "$FAIL_IN" ]\n' >"$T/bin/ctest"
  chmod +x "$T/bin/cmake" "$T/bin/ninja" "$T/bin/ctest"
  for log in "" "$T/phases" phases.rel; do
    for verb_tree in "test build-sanitize" "test build" "sanitize build-sanitize"; do
      read -r verb tree <<<"$verb_tree"
      if (cd "$T" && NUVRA_PHASE_LOG=$log FAIL_IN=$tree "$SRC/dev" "$verb" >"$T/out" 2>"$T/err"); then
        fail "dev $verb succeeded although ctest failed in $tree (phase log '${log}')"
      fi
    done
    (cd "$T" && NUVRA_PHASE_LOG=$log FAIL_IN=none "$SRC/dev" test >"$T/out" 2>"$T/err") ||
      fail "dev test failed with every run passing: $(cat "$T/err")"
  done
  # A log named from the caller's folder is written there, every phase.
  for p in deps sanitize-build build sanitize-test test; do
    grep -q "^$p " "$T/phases.rel" || fail "no $p line in $T/phases.rel"
  done
  ;;
narrowed)
  # One test by name right after ./dev build, whose tree has no tests: the
  # tree is configured with them, and both runs get the pattern. cmake, ninja
  # and ctest are stand-ins that record their calls, in a copy of ./dev.
  export FAKE_ALL_INSTALLED=1
  co="$T/checkout"
  mkdir -p "$co/build" "$co/build-sanitize"
  cp "$SRC/dev" "$co/dev"
  : >"$co/build/build.ninja"
  : >"$co/build-sanitize/build.ninja"
  echo 'NUVRA_BUILD_TESTS:BOOL=OFF' >"$co/build/CMakeCache.txt"
  : >"$co/build-sanitize/CMakeCache.txt"
  for tool in cmake ctest; do
    # shellcheck disable=SC2016 # expanded by the stand-in
    printf '#!/bin/sh\necho "$(basename "$PWD") $*" >>"$FAKE/%s.log"\n' "$tool" >"$T/bin/$tool"
  done
  printf '#!/bin/sh\nexit 0\n' >"$T/bin/ninja"
  chmod +x "$T/bin/cmake" "$T/bin/ctest" "$T/bin/ninja"
  (cd "$T" && "$co/dev" test -R DeviceLabel >"$T/out" 2>"$T/err") || fail "dev test -R: $(cat "$T/err")"
  grep -qx 'checkout --preset debug -UNUVRA_BUILD_TESTS -UNUVRA_BUILD_BENCH' "$FAKE/cmake.log" ||
    fail "build/ was not configured with tests: $(cat "$FAKE/cmake.log")"
  for tree in build-sanitize build; do
    grep -q "^$tree .*--no-tests=ignore.* -R DeviceLabel\$" "$FAKE/ctest.log" ||
      fail "ctest in $tree did not get the pattern: $(cat "$FAKE/ctest.log")"
  done
  ;;
*)
  fail "no case $case_name"
  ;;
esac
echo "$case_name: passed"
