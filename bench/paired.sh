# paired.sh - sourced by the benchmarks that set a command beside its
# yardstick.  Needs bash 5 (EPOCHREALTIME) and $work, a scratch folder.
#
#   paired RUNS A... -- B...   runs A and B in turn, RUNS times, their
#                              output thrown away; prints "A_s B_s A/B":
#                              the median wall time of each in seconds and
#                              the median of the pairs' ratios, so that a
#                              machine whose speed drifts weighs on both

# paired_us COMMAND...: one run's wall time in microseconds, by bash's clock.
paired_us() {
    local s e
    s=${EPOCHREALTIME/[.,]/}
    "$@" >/dev/null
    e=${EPOCHREALTIME/[.,]/}
    echo $((e - s))
}

# paired_median: the median of the numbers on standard input.
paired_median() {
    sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}

paired() {
    local runs=$1 a=() b=() ta tb
    shift
    while [ "$1" != -- ]; do a+=("$1"); shift; done
    shift
    b=("$@")
    : >"$work/pairs"
    for _ in $(seq "$runs"); do
        ta=$(paired_us "${a[@]}")
        tb=$(paired_us "${b[@]}")
        echo "$ta $tb" >>"$work/pairs"
    done
    printf '%.4f %.4f %.2f\n' "$(awk '{print $1 / 1e6}' "$work/pairs" | paired_median)" \
        "$(awk '{print $2 / 1e6}' "$work/pairs" | paired_median)" \
        "$(awk '{print $1 / $2}' "$work/pairs" | paired_median)"
}
