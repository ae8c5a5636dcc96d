#!/usr/bin/env bash
# Brings the stack up on a replayed modem: the simulator plays the modem of a log in the
# library's logcat format (a device's `logcat -b radio`, or the stack's own log), device init
# starts rild with the library, `rilc listen` collects the reports, and the run lasts the
# recording's length. Prints a summary: the commands matched, the first divergence, the requests
# sent and the reports seen. With --expect, a file of requests to send and of reports, answers and
# log lines that must appear (see tests/replay/README.md), it exits 1 when one does not.
#
#   scripts/replay.sh <log> [--expect <file>] [--speed <x>] [--stop] [--keep]
#   scripts/replay.sh --expect <file>          (no log: the simulator's models, with the
#                                               file's scripted answers)
#   scripts/replay.sh --record <log> --expect <file>   the same, and the run's log kept as a
#                                               recording to replay (device root paths and
#                                               init's lines left out)
#
#   --speed <x>  recorded gaps divided by x (default 1)
#   --stop       the first divergence ends the modem (else it is answered ERROR and the run goes on)
#   --keep       keep the device root (logs of every process) and print where it is
#
# OMBRIX_BUILD names the build directory (default build/plain); OMBRIX_CLOCK_SCALE the library's
# clock scale (default 1: as the recording was made, unless its expect file says otherwise).
# Exit status: 0 all held, 1 an expectation failed or the recording diverged where it must not,
# 2 bad usage or a log the simulator cannot replay.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }
log_file='' expect='' speed=1 stop=0 keep=0 record=
while [ $# -gt 0 ]; do
    case $1 in
    --expect) [ $# -ge 2 ] || { usage >&2; exit 2; }; expect=$2; shift 2 ;;
    --speed) [ $# -ge 2 ] || { usage >&2; exit 2; }; speed=$2; shift 2 ;;
    --stop) stop=1; shift ;;
    --record) [ $# -ge 2 ] || { usage >&2; exit 2; }; record=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "replay: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) [ -z "$log_file" ] || { usage >&2; exit 2; }; log_file=$1; shift ;;
    esac
done
[ -n "$log_file" ] || [ -n "$expect" ] || { usage >&2; exit 2; }
[ -z "$record" ] || [ -z "$log_file" ] || { echo "replay: --record plays the models, not a log" >&2; exit 2; }
[ -z "$log_file" ] || [ -r "$log_file" ] || { echo "replay: cannot read $log_file" >&2; exit 2; }
[ -z "$expect" ] || [ -r "$expect" ] || { echo "replay: cannot read $expect" >&2; exit 2; }
[ -z "$log_file" ] || log_file=$(cd "$(dirname "$log_file")" && pwd)/$(basename "$log_file")

B=${OMBRIX_BUILD:-$top/build/plain}
for bin in simulator/ombrix-modem-sim simulator/modemctl host/init/ombrix-init host/rild/rild host/rilc/rilc \
           host/tools/setprop host/pppd_gprs/pppd_gprs hardware/ril/source/libombrix-ril.so; do
    [ -e "$B/$bin" ] || { echo "replay: $B/$bin is missing (build first, or set OMBRIX_BUILD)" >&2; exit 2; }
done

# The expect file: directives one a line, '#' starts a comment.
directives=()
if [ -n "$expect" ]; then
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
        directives+=("$line")
    done <"$expect"
fi
# Settings an expect file may give (see tests/replay/README.md).
clock=${OMBRIX_CLOCK_SCALE:-1} product='' sim='' length=''
for d in "${directives[@]}"; do
    read -r word arg _ <<<"$d"
    case $word in
    speed) speed=$arg ;;
    clock) clock=$arg ;;
    product) product=$arg ;;
    sim) sim=$arg ;;
    stop) stop=1 ;;
    length) length=$arg ;;
    recording)
        [ -z "$log_file" ] && [ -z "$record" ] && log_file=$(cd "$(dirname "$expect")" && pwd)/$arg
        [ -r "$log_file" ] || { echo "replay: cannot read $log_file" >&2; exit 2; }
        ;;
    esac
done

R=$(mktemp -d /tmp/ombrix-replay-XXXXXX)
export OMBRIX_DEVICE_ROOT=$R OMBRIX_LOG_FILE=$R/log.txt OMBRIX_CLOCK_SCALE=$clock OMBRIX_LOG_LEVEL=V
unset OMBRIX_PROPERTY_SOCKET OMBRIX_RILD_SOCKET
# Sanitizer builds: every process writes its reports to a file of its own, which fails the run.
for var in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    export "$var=${!var:+${!var}:}log_path=$R/sanitizer"
done
export TSAN_OPTIONS="$TSAN_OPTIONS:atexit_sleep_ms=0"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
    for _ in $(seq 20); do
        alive=0
        for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
        [ $alive = 0 ] && break
        sleep 0.1
    done
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
    if [ "$keep" = 1 ]; then echo "replay: device root kept: $R"; else rm -rf "$R"; fi
}
trap cleanup EXIT
touch "$R/log.txt"

modemctl() { "$B/simulator/modemctl" --root "$R" "$@"; }
# One field of the replay's state ("matched", "finished", "first_divergence.log_line", ...).
replay_field() { modemctl replay 2>/dev/null | sed -n "s/^$1: //p"; }
now_ms() { date +%s%3N; }

sim_args=(--root "$R" --log "$R/modem.log")
[ -n "$product" ] && sim_args+=(--product "$product")
[ -n "$sim" ] && sim_args+=(--sim "$sim")
[ "$stop" = 1 ] && sim_args+=(--replay-divergence stop)
[ -n "$log_file" ] && sim_args+=(--replay "$log_file" --replay-speed "$speed")
"$B/simulator/ombrix-modem-sim" "${sim_args[@]}" >"$R/sim.out" 2>"$R/sim.err" &
sim_pid=$!
pids+=("$sim_pid")
for _ in $(seq 300); do
    grep -q ready "$R/sim.out" 2>/dev/null && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
done
if ! grep -q ready "$R/sim.out" 2>/dev/null; then
    wait "$sim_pid" 2>/dev/null
    status=$?
    echo "replay: the simulator did not start (status $status):" >&2
    sed 's/^/  /' "$R/sim.err" >&2
    exit 2
fi
sed 's/^/modem: /' "$R/sim.out"
t0=$(now_ms)

mkdir -p "$R/etc"
cat >"$R/etc/ombrix-init.rc" <<RC
service rild "$B/host/rild/rild" -l "$B/hardware/ril/source/libombrix-ril.so"
    disabled
    restart_delay 200
service pppd_gprs "$B/host/pppd_gprs/pppd_gprs"
    disabled
    oneshot
    stop_timeout 1000
on modem_reset "$B/simulator/modemctl" --root "$R" reset
RC
"$B/host/init/ombrix-init" --foreground --config "$R/etc/ombrix-init.rc" >"$R/init.out" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -S "$R/dev/socket/property_service" ] && break; sleep 0.05; done
# The library waits "gsm.ril.delay" seconds (on its scaled clock) before it talks to the modem:
# time for `rilc listen` to be counted by rild, so that it sees the first reports too.
"$B/host/tools/setprop" gsm.ril.delay 2 && "$B/host/tools/setprop" ctl.start rild ||
    { echo "replay: device init did not start" >&2; exit 2; }
for _ in $(seq 600); do grep -q 'RIL_Init returned' "$R/log.txt" && break; sleep 0.05; done
"$B/host/rilc/rilc" listen >"$R/reports.txt" 2>&1 &
pids+=($!)
for _ in $(seq 600); do
    [ "$("$B/host/rilc/rilc" status 2>/dev/null | sed -n 's/^ *clients: //p')" -ge 2 ] 2>/dev/null && break
    sleep 0.02
done
grep -q 'initializeCallback' "$R/log.txt" && echo "replay: warning: the library began before rilc listen was counted" >&2

# The run: the expect file's requests at their times (ms of the recording, scaled like its gaps),
# then until the replay has played everything (a bounded wait: a library that stops talking
# leaves the rest unplayed, which the summary shows).
failures=0
answers=$R/answers.txt
touch "$answers"
fail() { echo "FAILED  $*"; failures=$((failures + 1)); }
wait_until_ms() { # ms since the modem started
    local left
    while :; do
        left=$(($1 - ($(now_ms) - t0)))
        [ "$left" -le 0 ] && return
        sleep "$(awk -v l="$left" 'BEGIN { printf "%.3f", (l > 200 ? 200 : l) / 1000 }')"
    done
}
mark=0
wait_log() { # regex, seconds: a line since the last request or control command
    local deadline=$((SECONDS + $2))
    while [ $SECONDS -lt $deadline ]; do
        tail -n +"$((mark + 1))" "$R/log.txt" | grep -qE -- "$1" && return 0
        sleep 0.05
    done
    return 1
}
scaled() { awk -v ms="$1" -v s="$speed" 'BEGIN { printf "%d", ms / s }'; }
for d in "${directives[@]}"; do
    read -r word rest <<<"$d"
    case $word in
    at)
        read -r when tool args <<<"$rest"
        # The modem's side of a replay is the recording's: control commands are for the models.
        [ "$tool" = modemctl ] && [ -n "$log_file" ] && continue
        wait_until_ms "$(scaled "$when")"
        mark=$(wc -l <"$R/log.txt")
        # Quoted words as a shell would take them, without running anything.
        mapfile -d '' words < <(printf '%s' "$args" | xargs -r printf '%s\0')
        case $tool in
        rilc)
            echo "request: rilc ${words[*]}"
            { echo "\$ rilc ${words[*]}"; "$B/host/rilc/rilc" "${words[@]}" 2>&1; echo "(exit $?)"; } >>"$answers"
            ;;
        modemctl) modemctl "${words[@]}" >/dev/null || fail "modemctl ${words[*]}" ;;
        *) echo "replay: $expect: 'at' takes rilc or modemctl: $d" >&2; exit 2 ;;
        esac
        ;;
    wait) wait_log "$rest" 30 || fail "no log line /$rest/ within 30 s" ;;
    speed | clock | product | sim | stop | length | recording | known-fault | report | no-report | answer | no-answer | log | \
        no-log | matched | divergence) ;;
    *) echo "replay: $expect: unknown directive: $d" >&2; exit 2 ;;
    esac
done
if [ -n "$log_file" ]; then
    # The recording's length, and a generous margin for a slow machine: the wait ends as soon as
    # everything is played. An expect file whose recording is not played out gives its length.
    duration=$(replay_field duration_ms)
    if [ -n "$length" ]; then deadline=$(scaled "$length"); else deadline=$(( $(scaled "${duration:-0}") + 10000 )); fi
    while [ $(($(now_ms) - t0)) -lt "$deadline" ]; do
        [ "$(replay_field finished)" = true ] && break
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.1
    done
fi
# The last answers have their reports still on the way.
sleep 0.5

echo "--- summary"
stopped=0
touch "$R/replay.txt"
field() { sed -n "s/^$1: //p" "$R/replay.txt"; }
if [ -n "$log_file" ]; then
    if kill -0 "$sim_pid" 2>/dev/null; then
        modemctl replay >"$R/replay.txt" 2>/dev/null
        echo "commands matched: $(field matched) of $(field commands_recorded) recorded ($(field skipped) passed over, $(field beyond_end) after the recording's end)"
        if [ "$(field first_divergence)" = null ]; then
            echo "first divergence: none"
        elif [ "$(field first_divergence.log_line)" = null ]; then
            echo "first divergence: after the recording's end, written $(field first_divergence.written) ($(field divergences) in all)"
        else
            echo "first divergence: line $(field first_divergence.log_line): recorded $(field first_divergence.recorded), written $(field first_divergence.written) ($(field divergences) in all)"
        fi
    else
        stopped=1
        echo "the simulator ended: $(grep -E 'replay: (first divergence|stopped)' "$R/modem.log" | head -n 2 | sed -E 's/^.*modem-sim: //' | tr '\n' ' ')"
    fi
fi
echo "requests sent: $(grep -c '^\$ rilc' "$answers")"
grep '^\$ rilc' "$answers" | sed 's/^\$ /  /'
echo "reports seen: $(grep -cE '^[A-Z_]+' "$R/reports.txt")"
grep -oE '^[A-Z_]+' "$R/reports.txt" | sort | uniq -c | sed 's/^ */  /'

for d in "${directives[@]}"; do
    read -r word rest <<<"$d"
    case $word in
    report) grep -qE -- "$rest" "$R/reports.txt" || fail "no report /$rest/" ;;
    no-report) grep -qE -- "$rest" "$R/reports.txt" && fail "a report /$rest/" ;;
    answer) grep -qE -- "$rest" "$answers" || fail "no answer /$rest/" ;;
    no-answer) grep -qE -- "$rest" "$answers" && fail "an answer /$rest/" ;;
    log) grep -qE -- "$rest" "$R/log.txt" || fail "no log line /$rest/" ;;
    no-log) grep -qE -- "$rest" "$R/log.txt" && fail "a log line /$rest/" ;;
    matched)
        [ -z "$log_file" ] || { [ "$stopped" = 0 ] && [ "$(field divergences)" = 0 ] && [ "$(field finished)" = true ]; } ||
            fail "not every recorded command was matched"
        ;;
    divergence)
        [ -z "$log_file" ] || grep -qE "replay: first divergence at line $rest of" "$R/modem.log" ||
            fail "the first divergence is not at line $rest of the log"
        ;;
    esac
done
if [ -n "$record" ]; then
    grep -v ' init: ' "$R/log.txt" | sed "s|$R||g" >"$record"
    echo "recorded $(grep -c ' AT: AT> ' "$record") commands in $record"
fi
if compgen -G "$R/sanitizer.*" >/dev/null; then
    fail "sanitizer reports:"
    cat "$R"/sanitizer.* | head -n 40
fi
if [ -n "$expect" ]; then
    if [ "$failures" = 0 ]; then echo "replay: every expectation held"; else echo "replay: $failures expectations failed"; fi
fi
[ "$failures" = 0 ] || keep=1
[ "$failures" = 0 ]
