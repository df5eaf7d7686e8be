#!/usr/bin/env bash
# Builds one libFuzzer program per sync-protocol decoder and runs each over its seed
# corpus. g++ has no -fsanitize=fuzzer, so the programs are built with ASan/UBSan and
# comparison tracing and linked against clang's libFuzzer runtime (value profiling
# stands in for edge coverage).
#   run.sh [seconds per target, default 10] [output folder, default /tmp/tovel-sync-fuzz]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../../../.." && pwd)
secs=${1:-10}
out=${2:-/tmp/tovel-sync-fuzz}
runtime=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | sort -V | tail -1)
if [ -z "$runtime" ]; then
  echo "libFuzzer runtime not found (Debian package libclang-rt-*-dev or clang)" >&2
  exit 2
fi
mkdir -p "$out/obj"
flags=(-std=c++23 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -fsanitize-coverage=trace-cmp -I"$repo/src" -I"$repo/tests")
objs=()
# The op-payload and engine-state decoders hand what they accept to the sync engine.
for src in "$repo"/src/components/sync_protocol/*.cpp "$repo"/src/components/sync_engine/*.cpp; do
  obj="$out/obj/$(basename "$(dirname "$src")")-$(basename "${src%.cpp}").o"
  g++ "${flags[@]}" -c "$src" -o "$obj"
  objs+=("$obj")
done
# An archive, so that each program links only the objects its decoder needs (the sealing
# and key-derivation objects need further libraries).
rm -f "$out/libsync.a"
ar rcs "$out/libsync.a" "${objs[@]}"
status=0
for entry in "$here"/fuzz_*.cpp; do
  name=$(basename "${entry%.cpp}")
  target=${name#fuzz_}
  g++ "${flags[@]}" "$entry" "$out/libsync.a" "$runtime" -lcrypto -lsodium -lstdc++ -o "$out/$name"
  mkdir -p "$out/corpus/$target"
  cp -n "$here/corpus/$target"/* "$out/corpus/$target/" 2>/dev/null || true
  echo "== $target: ${secs}s"
  if ! "$out/$name" -max_total_time="$secs" -use_value_profile=1 -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$out/$target-" "$out/corpus/$target" > "$out/$target.log" 2>&1; then
    echo "   FAILED, see $out/$target.log" >&2
    status=1
  fi
  tail -n 2 "$out/$target.log"
done
exit $status
