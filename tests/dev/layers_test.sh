#!/usr/bin/env bash
# tools/check-layers on a copy of the checkout: the tree as it stands passes,
# and each break of the layers below fails naming what broke.
#   layers_test.sh <checkout>
set -euo pipefail
SRC=$1
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

fresh() {
  rm -rf "$T/tree"
  mkdir "$T/tree"
  (cd "$SRC" && tar -c CMakeLists.txt cmake config src tests bench fuzz tools) | tar -x -C "$T/tree"
}

# <case> <what must appear in the report> <edit, run in the copy>
check() {
  fresh
  (cd "$T/tree" && eval "$3")
  if out=$("$T/tree/tools/check-layers" 2>&1); then fail "$1: passed"; fi
  grep -qF -- "$2" <<<"$out" || fail "$1: no '$2' in: $out"
}

fresh
"$T/tree/tools/check-layers" >/dev/null || fail "the tree as it stands: $("$T/tree/tools/check-layers" 2>&1)"

check "an include that climbs to a feature" \
  "src/base/http/http_client.cpp:1: includes gateway/api/api_origins.h: nuvra_http does not depend on nuvra_gateway_api (a higher layer)" \
  "sed -i '1i #include \"gateway/api/api_origins.h\"' src/base/http/http_client.cpp"
check "a folder that includes one that includes it back" \
  "src/local_files/ is in a loop of folders (src/gateway, src/local_files): it includes src/gateway/ at src/local_files/record.cpp:1" \
  "sed -i '1i #include \"gateway/commands.h\"' src/local_files/record.cpp"
check "a folder that holds two layers" \
  "src/gateway/ holds libraries of the base and features layers" \
  "sed -i 's/^base: .*/& nuvra_gateway_download/; s/^\( *\)nuvra_gateway_download /\1/' tools/layers.txt"
check "a test seam declared in a program header" \
  "declares allow_children_again_for_tests, a test seam: move it to runtime/child_process_testing.h" \
  "echo 'void allow_children_again_for_tests();' >>src/runtime/child_process.h"
check "program code that includes a test seam" \
  "src/base/files/open_folder.cpp:1: program code includes base/files/part_file_testing.h, a test seam" \
  "sed -i '1i #include \"base/files/part_file_testing.h\"' src/base/files/open_folder.cpp"
echo "layers: ok"
