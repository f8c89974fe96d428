#!/usr/bin/env bash
# Builds and runs the benchmarks and prints one table: each row, its ratio against
# the floor measured in the same run, the goal and whether it is met.
#
#   scripts/bench.sh                 every benchmark in build/bench (and the page ones with --page)
#   scripts/bench.sh sessions journal  only those whose name contains one of the words
#
# Each program's whole output is kept in build/bench-logs/<name>.txt. Ratios only
# mean something against the load of the machine, which is printed with the table.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${KELVO_BUILD_DIR:-build}
logs=$build/bench-logs
page=0
words=()
for arg in "$@"; do
    if [ "$arg" = --page ]; then page=1; else words+=("$arg"); fi
done

[ -d "$build" ] || { echo "先运行 scripts/build.sh 构建" >&2; exit 2; }
targets=$(grep -rhoE 'kelvo_bench\([a-z_]+' bench --include=CMakeLists.txt | sed 's/kelvo_bench(//' | sort -u)
wanted() {
    [ ${#words[@]} -eq 0 ] && return 0
    for w in "${words[@]}"; do [[ $1 == *"$w"* ]] && return 0; done
    return 1
}
mkdir -p "$logs"
chosen=()
for t in $targets; do wanted "$t" && chosen+=("$t"); done
if [ ${#chosen[@]} -gt 0 ]; then
    cmake --build "$build" -j2 --target "${chosen[@]}" >"$build/bench-build.log" 2>&1 ||
        { tail -n 30 "$build/bench-build.log" >&2; echo "构建失败,见 $build/bench-build.log" >&2; exit 1; }
fi

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for t in "${chosen[@]}"; do
    exe=$(find "$build/bench" -type f -executable -name "$t" | head -n1)
    [ -n "$exe" ] || { echo "找不到 $t" >&2; continue; }
    echo "运行 $t …" >&2
    if ! "$exe" >"$logs/$t.txt" 2>&1; then echo "$t 失败,见 $logs/$t.txt" >&2; fi
done
if [ $page = 1 ]; then
    for js in bench/page/*.mjs; do
        name=page_$(basename "$js" .mjs)
        wanted "$name" || continue
        echo "运行 $name …" >&2
        node "$js" >"$logs/$name.txt" 2>&1 || echo "$name 失败,见 $logs/$name.txt" >&2
    done
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$logs" "${chosen[@]}" $([ $page = 1 ] && ls bench/page/*.mjs | sed 's|bench/page/|page_|; s|\.mjs$||') <<'EOF'
import re, sys, os
logs, names = sys.argv[1], sys.argv[2:]
rows = []
for name in names:
    path = os.path.join(logs, name + ".txt")
    if not os.path.exists(path):
        continue
    found = False
    lines = [l.rstrip("\n") for l in open(path, encoding="utf-8", errors="replace")]
    # A benchmark that prints ROW lines says itself what its rows are.
    if any(l.startswith("ROW\t") for l in lines):
        lines = [l for l in lines if l.startswith("ROW\t")]
    for line in lines:
        if line.startswith("ROW\t"):
            # ROW <what> <ratio> <goal> <met>, printed by the benchmarks that know their goal
            parts = line.split("\t")[1:]
            if len(parts) >= 2:
                rows.append((name, parts[0], parts[1], parts[2] if len(parts) > 2 else "-",
                             parts[3] if len(parts) > 3 else "-"))
                found = True
            continue
        # "... ratio 1.23 (goal <= 1.5)", "ratio drawn: 1.1x (goal: at most 1.2x)"
        goaled = False
        for part in line.split(";"):
            m = re.search(r"^(.*?)ratio( [a-z]+)?[: ]+([0-9.]+)x? \((?:goal <= |goal: at most )([0-9.]+)x?\)", part)
            if m:
                what = (m.group(1).strip(" ,:") + (m.group(2) or "")).strip() or "ratio"
                ratio, goal = float(m.group(3)), float(m.group(4))
                rows.append((name, what, f"{ratio:.2f}", f"{goal:g}", "yes" if ratio <= goal else "no"))
                found = goaled = True
        if goaled:
            continue
        # "A / B: 1.23x", "A / B = 1.23", "ratio run / bridge  0.92" (no goal printed)
        # "X: plain 1 ms, journaled 2 ms, ratio 1.3"
        m = re.search(r"^(.*?): (\w+) [0-9.]+ ms, (\w+) [0-9.]+ ms, ratio ([0-9.]+)$", line)
        if m:
            rows.append((name, f"{m.group(1)}: {m.group(3)} / {m.group(2)}", f"{float(m.group(4)):.2f}", "-", "-"))
            found = True
            continue
        m = re.search(r"^(.*? / .*?)(?::|=)\s*([0-9.]+)x?\b", line) or re.search(r"^ratio (.* / \S+)\s+([0-9.]+)$", line)
        if m and not line.startswith("BM_"):
            rows.append((name, m.group(1).strip(), f"{float(m.group(2)):.2f}", "-", "-"))
            found = True
    if not found:
        rows.append((name, "(no ratio printed; see the log)", "-", "-", "-"))
# A row printed again (a benchmark body run more than once) counts as its last.
last = {}
for r in rows:
    last[(r[0], r[1])] = r
rows = list(last.values())
w = max([len(r[0]) + len(r[1]) + 3 for r in rows] + [20])
print(f"{'row':<{w}}  {'ratio':>7}  {'goal':>6}  met")
for name, what, ratio, goal, met in rows:
    label = f"{name}: {what}"
    print(f"{label:<{w}}  {ratio:>7}  {goal:>6}  {met}")
EOF
echo "load (1, 5, 15 min): before $load_before, after $load_after; logs in $logs"
