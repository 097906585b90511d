# shellcheck shell=bash
# Sourced by bench/run.sh for BENCH_PATCH=1 (its ROOT, BUILD_X64, KEYS and PORT set):
# vesk_patch_cases DIR lays out the pairs bench/patch_bench.py updates between, one folder each
# with old.exe, new.exe, about.txt and site/ (both published there by
# tools/release/publish-release.sh, 1.0.0 then 2.2.0, so the patch is the one a real
# publication makes, under its real name).
#
# Each old.exe is the stand-in 1.0.0 (tests/tools/fake_vesk) and each new.exe the stand-in
# 2.2.0, each with a large program's bytes after its last section (never mapped, so the
# stand-in still runs and writes the line the benchmark waits for):
#   fix:   this tree's win_tests.exe in both, the new one with 12 bytes changed in 3 places;
#   many:  win_tests.exe built at BENCH_PATCH_OLD in the old one, this tree's in the new one
#          (or, with BENCH_PATCH_SYNTHETIC=1 or when that tree does not build, this tree's with
#          a byte changed every 2 KiB or so and 64 KiB inserted in the middle);
#   fix-commit: with BENCH_PATCH_FIX_PAIR="REV1 REV2", win_tests.exe built at each of two
#          commits a real fix apart (each built once, cached in VESK_BUILD_ROOT/bench-old-win64);
#   fix-NNmib: the fix again, both sides padded with the same random bytes to
#          BENCH_PATCH_BIG_MIB MiB (20; 0 leaves it out), the size of a real release.

vesk_old_win_tests() {  # REV: prints the path of win_tests.exe built at commit REV
  local rev src tree cached log
  rev=$(git -C "$ROOT" rev-parse --verify "$1^{commit}") || return 1
  tree=$VESK_BUILD_ROOT/bench-old-win64
  cached=$tree/win_tests-$rev.exe
  if [ -f "$cached" ]; then
    echo "$cached"
    return 0
  fi
  src=$tree/src-$rev
  log=$tree/build-$rev.log
  rm -rf "$src" && mkdir -p "$src" || return 1
  git -C "$ROOT" archive "$rev" | tar -x -C "$src" || return 1
  local testing=()
  if grep -q -- '--with-tests' "$src/scripts/build-windows.sh"; then testing=(--with-tests); fi
  echo "== build: win_tests at ${rev:0:12} ($log)" >&2
  (cd "$src" && VESK_BUILD_ROOT=$src/build timeout 1800 bash scripts/build-windows.sh --arch x86_64 \
    --key "$KEYS/release-public.pem" --port "$PORT" "${testing[@]}" --x64-dir "$src/build/win64" \
    --targets win_tests) >"$log" 2>&1 || { tail -5 "$log" >&2; return 1; }
  cp "$src/build/win64/tests/win/win_tests.exe" "$cached" && rm -rf "$src" && echo "$cached"
}

vesk_commit_label() {  # REV
  git -C "$ROOT" log -1 --format='%h (%s)' "$1" | cut -c1-90
}

vesk_patch_case() {  # DIR NAME ABOUT OLD_TAIL NEW_TAIL
  local dir=$1/$2 side version
  mkdir -p "$dir/stage"
  echo "$3" >"$dir/about.txt"
  cat "$BUILD_X64/tests/tools/fake_vesk.exe" "$4" >"$dir/old.exe"
  cat "$BUILD_X64/tests/tools/fake_vesk_new.exe" "$5" >"$dir/new.exe"
  for side in old new; do
    version=1.0.0
    [ "$side" = old ] || version=2.2.0
    rm -rf "$dir/stage/$side"
    bash tools/release/sign-release.sh --out-dir "$dir/stage/$side" "$KEYS/release-key.pem" "$KEYS/release-public.pem" \
      "$dir/$side.exe" "$version" >/dev/null &&
      bash tools/release/publish-release.sh --site "$dir/site" "$version" "$dir/stage/$side/corvexa_vesk.exe" \
        "$dir/stage/$side/corvexa_vesk.exe.sig" >/dev/null || return 1
  done
  ls "$dir/site/public/atualizacoes/delta/"*.bsdiff >/dev/null 2>&1 ||
    echo "note: no patch was published for $2 (not under half of the release)" >&2
}

vesk_patch_cases() {  # DIR
  local out=$1 current=$BUILD_X64/tests/win/win_tests.exe old about
  [ -f "$current" ] || { echo "no $current" >&2; return 1; }
  rm -rf "$out" && mkdir -p "$out/tails"
  python3 - "$current" "$out/tails" <<'EOF'
import random, sys
data = open(sys.argv[1], "rb").read()
rng = random.Random(1)
fix = bytearray(data)
for at in (len(data) // 5, len(data) // 2, 4 * len(data) // 5):
    fix[at:at + 4] = bytes(rng.randrange(256) for _ in range(4))
open(sys.argv[2] + "/fix.bin", "wb").write(fix)
many = bytearray(data)
at = 0
while at < len(many):
    many[at] = rng.randrange(256)
    at += rng.randrange(1024, 3072)
middle = len(many) // 2
many[middle:middle] = bytes(rng.randrange(256) for _ in range(65536))
open(sys.argv[2] + "/synthetic.bin", "wb").write(many)
EOF
  echo "== the pairs: the stand-in 1.0.0 and 2.2.0 carrying win_tests.exe ($(stat -c %s "$current") bytes)"
  vesk_patch_case "$out" fix "a fix: the same win_tests.exe with 12 bytes changed in 3 places" \
    "$current" "$out/tails/fix.bin" || return 1
  local big=${BENCH_PATCH_BIG_MIB:-20}
  if [ "$big" -gt 2 ] 2>/dev/null; then
    # The same fix in a release of the size VESK's are: both carry the same random bytes after it.
    head -c $(( big * 1024 * 1024 - $(stat -c %s "$BUILD_X64/tests/tools/fake_vesk.exe") - $(stat -c %s "$current") )) \
      /dev/urandom >"$out/tails/padding.bin"
    cat "$current" "$out/tails/padding.bin" >"$out/tails/big-old.bin"
    cat "$out/tails/fix.bin" "$out/tails/padding.bin" >"$out/tails/big-new.bin"
    vesk_patch_case "$out" "fix-${big}mib" "the same fix in a $big MiB release: both carry the same random bytes after win_tests.exe" \
      "$out/tails/big-old.bin" "$out/tails/big-new.bin" || return 1
  fi
  if [ -n "${BENCH_PATCH_FIX_PAIR:-}" ]; then
    local a b built_a built_b
    read -r a b <<<"$BENCH_PATCH_FIX_PAIR"
    built_a=$(vesk_old_win_tests "$a") && built_b=$(vesk_old_win_tests "$b") || return 1
    vesk_patch_case "$out" fix-commit "one real commit: win_tests.exe at $(vesk_commit_label "$a") and at $(vesk_commit_label "$b")" \
      "$built_a" "$built_b" || return 1
  fi
  local old_rev=${BENCH_PATCH_OLD:-$(git -C "$ROOT" log --first-parent --format=%H | sed -n 61p)}
  if [ "${BENCH_PATCH_SYNTHETIC:-0}" != 1 ] && old=$(vesk_old_win_tests "$old_rev"); then
    about="many commits: win_tests.exe at $(git -C "$ROOT" log -1 --format='%h (%ad)' --date=format:'%Y-%m-%d %H:%M' \
      "$old_rev") against this tree's ($(git -C "$ROOT" log -1 --format=%h))"
    vesk_patch_case "$out" many "$about" "$old" "$current" || return 1
  else
    echo "note: a synthetic many-commit pair in place of an old build" >&2
    vesk_patch_case "$out" many "many changes, synthetic: win_tests.exe with a byte changed every 2 KiB or so and 64 KiB inserted, against this tree's" \
      "$out/tails/synthetic.bin" "$current" || return 1
  fi
}
