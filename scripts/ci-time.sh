#!/usr/bin/env bash
# Times the CI command as CI meets it: .ci/run in a fresh clone of this
# checkout's last commit (uncommitted changes are not in it), with an empty
# compiler cache, on two cores; then, unless --cold-only, once more in a
# second fresh clone with the cache the first run filled (the warm run).
# Prints each run's wall time, its phases, the ten slowest objects, the ten
# slowest tests and the compiler cache's hits.
#   ci-time.sh [--cores 0,1] [--cold-only] [--keep]
#   --cores LIST  the processors to run on (taskset's list form)
#   --keep        leaves the clones, logs and cache in the temporary folder
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

cores=0,1
warm=1
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --cold-only) warm=0; shift ;;
    --keep) keep=1; shift ;;
    *) echo "usage: ci-time.sh [--cores LIST] [--cold-only] [--keep]" >&2; exit 2 ;;
  esac
done

commit=$(git -C "$root" rev-parse HEAD)
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "ci-time: the checkout has uncommitted changes; timing the last commit, $commit" >&2
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/ci-time.XXXXXX")
if [ "$keep" -eq 0 ]; then
  trap 'rm -rf "$work"' EXIT
fi
export CCACHE_DIR="$work/ccache"
# Room for a whole build, so that nothing the warm run looks for was evicted.
export CCACHE_MAXSIZE=20G
mkdir -p "$CCACHE_DIR"
echo "ci-time: commit $commit on processors $cores, in $work"

clock() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# run_once NAME: clones into $work/NAME and runs .ci/run there.
run_once() {
  local name=$1 clone=$work/$1 log=$work/$1.log status=0 start
  git clone -q --no-checkout "$root" "$clone"
  git -C "$clone" checkout -q --detach "$commit"
  start=$SECONDS
  # The subshell's "times" reports the CPU time of everything the run started.
  ( cd "$clone"; rc=0; CI=true taskset -c "$cores" bash .ci/run < /dev/null || rc=$?; times; exit $rc ) \
    > "$log" 2>&1 || status=$?
  local took=$((SECONDS - start))
  echo
  echo "== $name run: $(clock $took) wall, exit status $status (log: $log)"
  grep -E '^test\.sh: phase times' "$log" || echo "no phase times: the run stopped early"
  # The last line of "times" is the children's user and system time.
  echo "CPU time of the run (user, system): $(tail -n 1 "$log")"
  grep -E '^ci: ccache' "$log" || true
  grep -E 'tests passed|tests failed' "$log" | tail -n 1 || true

  local ninja_log=$clone/build/test/.ninja_log
  if [ -f "$ninja_log" ]; then
    echo "ten slowest build steps (s):"
    # Each output's last entry is the build that made it.
    awk -F '\t' 'NR > 1 { took[$4] = ($2 - $1) / 1000 } END { for (o in took) printf "%8.1f  %s\n", took[o], o }' \
      "$ninja_log" | sort -rn | head -n 10
    awk -F '\t' 'NR > 1 { took[$4] = ($2 - $1) / 1000 }
      END { for (o in took) { n++; sum += took[o] }
            printf "build steps: %d, their times summed: %dm%02ds\n", n, sum / 60, sum % 60 }' "$ninja_log"
  fi
  local costs=$clone/build/test/Testing/Temporary/CTestCostData.txt
  if [ -f "$costs" ]; then
    echo "ten slowest tests (s):"
    # Lines "name runs seconds" up to the "---" before the failed tests.
    awk '/^---/ { exit } NF == 3 { printf "%8.2f  %s\n", $3, $1 }' "$costs" | sort -rn | head -n 10
  fi
  return 0
}

run_once cold
if [ "$warm" -eq 1 ]; then
  run_once warm
fi
