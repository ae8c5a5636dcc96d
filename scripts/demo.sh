#!/usr/bin/env bash
# The whole stack on the simulated modem: modem simulator, device init with its property
# service, the radio daemon loading libombrix-ril.so, and rilc as the client. Prints a
# transcript of each step and exits 0 only when every step happened as expected.
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD

# Hot-plug as on a device takes the kernel's device events, which the simulator sends only in a
# network namespace of its own (nobody else hears them there): as root the demo runs in one.
if [ -z "${OMBRIX_DEMO_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    OMBRIX_DEMO_NETNS=1 exec unshare -n "$0" "$@"
fi
sim_events=()
[ "${OMBRIX_DEMO_NETNS:-}" = 1 ] && sim_events=(--uevents)

scripts/install-deps.sh || exit 1
# A first build compiles everything (about ten minutes on two cores); later ones only what changed.
# Ninja's "[n/total]" lines are shown at every tenth of the way, the whole output kept in a file.
echo "=== building (plain; a first build takes minutes, output in build/plain-demo-build.log)"
cmake --preset plain >/dev/null || exit 1
mkdir -p build
cmake --build --preset plain -j "$(nproc 2>/dev/null || echo 2)" 2>&1 | tee build/plain-demo-build.log |
    awk -F'[][/]' '/^\[[0-9]+\/[0-9]+\]/ { p = int($2 * 10 / $3); if (p > shown) { shown = p; printf "  %d/%d steps\n", $2, $3; fflush() } }' ||
    { echo "build failed (see build/plain-demo-build.log)"; tail -n 30 build/plain-demo-build.log; exit 1; }
B=$top/build/plain

R=$(mktemp -d /tmp/ombrix-demo-XXXXXX)
export OMBRIX_DEVICE_ROOT=$R OMBRIX_LOG_FILE=$R/log.txt OMBRIX_BUILD=$B
LOG=$R/log.txt
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
    sleep 0.5
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
    [ "${KEEP_DEMO_ROOT:-}" = 1 ] && echo "(device root kept: $R)" || rm -rf "$R"
}
trap cleanup EXIT

failures=0
step=0
mark=0
if [ -t 1 ]; then b=$'\033[1m' g=$'\033[32m' r=$'\033[31m' n=$'\033[0m'; else b='' g='' r='' n=''; fi
say()  { printf '\n%s[%d] %s%s\n' "$b" "$((++step))" "$*" "$n"; mark=$(wc -l <"$LOG" 2>/dev/null || echo 0); }
ok()   { printf '    %sok%s  %s\n' "$g" "$n" "$*"; }
bad()  { printf '    %sFAILED%s  %s\n' "$r" "$n" "$*"; failures=$((failures + 1)); }
# AT lines the library logged since the step began (the dialogue with the modem).
at_lines() { tail -n +"$((mark + 1))" "$LOG" | grep -E ' AT: AT[<>] ' | sed -E 's/^.* AT: /      /' | head -n "${1:-12}"; }
log_since() { tail -n +"$((mark + 1))" "$LOG" | grep -E "$1" | sed -E 's/^[^ ]+ [^ ]+ +[0-9]+ +[0-9]+ /      /' | head -n "${2:-5}"; }
wait_log() { # regex, seconds: waits for a log line since the step began
    local deadline=$((SECONDS + $2))
    while [ $SECONDS -lt $deadline ]; do
        tail -n +"$((mark + 1))" "$LOG" 2>/dev/null | grep -qE "$1" && return 0
        sleep 0.2
    done
    return 1
}
rilc() { echo "    \$ rilc $*"; "$B/host/rilc/rilc" "$@" 2>&1 | sed 's/^/      /'; return "${PIPESTATUS[0]}"; }
radio_state() { "$B/host/rilc/rilc" status 2>/dev/null | sed -n 's/^ *radio_state: //p'; }
wait_state() { # state, seconds
    local deadline=$((SECONDS + $2))
    while [ $SECONDS -lt $deadline ]; do
        [ "$(radio_state)" = "$1" ] && return 0
        sleep 0.2
    done
    return 1
}
modemctl() { echo "    \$ modemctl $*"; "$B/simulator/modemctl" --root "$R" "$@" >/dev/null; }

echo "=== device root $R"
touch "$LOG"

say "The modem simulator plays an OMBRIX b205 on the USB bus"
"$B/simulator/ombrix-modem-sim" --root "$R" --product b205 --log "$R/modem.log" "${sim_events[@]}" >"$R/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q ready "$R/sim.out" 2>/dev/null && break; sleep 0.1; done
grep ready "$R/sim.out" | sed 's/^/      /'
[ -e "$R/sys/bus/usb/devices/1-1/idProduct" ] && ok "sysfs: $(cat "$R/sys/bus/usb/devices/1-1/idVendor"):$(cat "$R/sys/bus/usb/devices/1-1/idProduct"), ttys: $(cd "$R/dev" && echo ttyUSB*)" || bad "no USB device in sysfs"

say "Device init starts its property service and rild, which loads the library"
mkdir -p "$R/etc"
cat >"$R/etc/ombrix-init.rc" <<RC
service rild $B/host/rild/rild -l $B/hardware/ril/source/libombrix-ril.so
    disabled
    restart_delay 200
service pppd_gprs $B/host/pppd_gprs/pppd_gprs
    disabled
    oneshot
    stop_timeout 1000
on modem_reset $B/simulator/modemctl --root $R reset
RC
"$B/host/init/ombrix-init" --foreground >"$R/init.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$R/dev/socket/property_service" ] && break; sleep 0.1; done
# Nobody should wait the default 15 s before the modem is initialised.
"$B/host/tools/setprop" gsm.ril.delay 0 && echo "    \$ setprop gsm.ril.delay 0"
"$B/host/tools/setprop" ctl.start rild && echo "    \$ setprop ctl.start rild"
wait_log 'rild: RIL_Init returned' 10 && ok "RIL_Init returned" || bad "RIL_Init did not return"
log_since 'OMBRIX PRODUCT PID|RIL_Init returned|Get usb-serial device driver|AT Port is OK' 6

say "The connection loop opens the AT port and initialises the modem: radio off, SIM not ready, SIM ready"
wait_state RADIO_STATE_SIM_READY 20 && ok "radio state RADIO_STATE_SIM_READY" || bad "radio did not reach SIM ready (now: $(radio_state))"
at_lines 14
echo "      ..."
rilc GET_SIM_STATUS | grep -E 'GET_SIM_STATUS|card_state|app_state|num_applications'
[[ "$("$B/host/rilc/rilc" GET_SIM_STATUS)" == *"app_state: 5"* ]] && ok "card present, application ready" || bad "GET_SIM_STATUS not ready"
echo "    \$ getprop ril.data.device.path  ->  $("$B/host/tools/getprop" ril.data.device.path)"

"$B/host/rilc/rilc" listen >"$R/reports.txt" 2>&1 &
pids+=($!)
sleep 0.3

say "RADIO_POWER off and on: the state changes are reported"
rilc RADIO_POWER 0
wait_state RADIO_STATE_OFF 10 && ok "radio off" || bad "radio did not go off"
at_lines 4
rilc DIAL 123
[[ "$("$B/host/rilc/rilc" DIAL 123 2>&1)" == *RIL_E_RADIO_NOT_AVAILABLE* ]] && ok "while the radio is off the gate refuses DIAL" || bad "DIAL was not refused"
mark=$(wc -l <"$LOG")
rilc RADIO_POWER 1
wait_state RADIO_STATE_SIM_READY 15 && ok "radio on, SIM ready again" || bad "radio did not come back"
at_lines 4
echo "    reports seen by 'rilc listen':"
grep -E 'RADIO_STATE_CHANGED' "$R/reports.txt" | sed 's/^/      /'
[ "$(grep -c RADIO_STATE_CHANGED "$R/reports.txt")" -ge 3 ] && ok "off, SIM not ready and SIM ready reported" || bad "radio state changes not reported"

say "Unsolicited lines from the modem reach the client as reports"
modemctl unsol '+CREG: 1,"25AF","0001B2C3"'
modemctl unsol '%CTZV: "26/12/21,23:59:30+04,0"'
sleep 1
grep -E 'NETWORK_STATE_CHANGED|NITZ' "$R/reports.txt" | sed 's/^/      /' | head -4
grep -q NETWORK_STATE_CHANGED "$R/reports.txt" && ok "+CREG: reported as RESPONSE_NETWORK_STATE_CHANGED" || bad "no network state report"
grep -q '26/12/21,23:59:30+04,0' "$R/reports.txt" && ok "%CTZV: reported as NITZ_TIME_RECEIVED with the modem's text" || bad "no NITZ report"

# One file of steps per service area, in name order, while the radio is up.
for area_steps in "$top"/scripts/demo.d/*.sh; do
    [ -e "$area_steps" ] || continue
    # shellcheck source=/dev/null
    . "$area_steps"
done

if [ ${#sim_events[@]} -gt 0 ]; then
    say "The modem is unplugged: the kernel's remove events reach the hot-plug monitor, rild ends with status 255 a second later, init restarts it"
else
    say "The modem is unplugged: the reader sees the end of input, rild ends with status 255, init restarts it"
fi
modemctl unplug
wait_log 'init: .*rild.*(255|-1)' 10 && ok "rild ended with exit status 255" || bad "rild did not end with 255"
wait_log 'starting service .rild.' 10 && ok "init restarted rild" || bad "rild not restarted"
log_since 'AT channel closed|3G Modem changed|init: .*rild|OMBRIX test: enter ril_init' 7
if [ ${#sim_events[@]} -gt 0 ]; then
    tail -n +"$((mark + 1))" "$LOG" | grep -q '3G Modem changed,RILD will restart' \
        && ok "the monitor ended rild on the kernel's events" || bad "no hot-plug restart"
fi
sleep 1
if tail -n +"$((mark + 1))" "$LOG" | grep -q 'RIL_Init returned'; then bad "RIL_Init returned without a modem"; else ok "the new rild waits in RIL_Init for a modem"; fi

say "The modem is plugged back in: the radio comes up again"
modemctl replug
wait_log 'rild: RIL_Init returned' 10 && ok "RIL_Init returned after the replug" || bad "RIL_Init still waiting"
wait_state RADIO_STATE_SIM_READY 20 && ok "radio state RADIO_STATE_SIM_READY" || bad "radio did not come back (now: $(radio_state))"
log_since '3G Modem changed|rild: RIL_Init returned|exited with status' 6
"$B/host/rilc/rilc" status | grep -E 'violations' | sed 's/^/      /'

echo
if [ "$failures" -eq 0 ]; then
    printf '%sdemo: every step happened as expected%s\n' "$g" "$n"
    exit 0
fi
printf '%sdemo: %d check(s) failed; log: %s%s\n' "$r" "$failures" "$LOG" "$n"
KEEP_DEMO_ROOT=1
exit 1
