# Sourced by scripts/demo.sh: packet data over PPP on the data port.
say "Packet data: the data call over PPP, a lost link reported as the data call list, disconnect"
modemctl credentials any
rilc connect internet
if [[ "$("$B/host/tools/getprop" net.ppp0.local-ip)" == 10.64.0.2 && "$(cat "$R/sys/class/net/ppp0/operstate" 2>/dev/null)" == up ]]; then
    ok "pppd_gprs brought ppp0 up: $("$B/host/tools/getprop" net.ppp0.local-ip), DNS $("$B/host/tools/getprop" net.ppp0.dns1)"
else
    bad "no PPP link after connect"
fi
log_since '\[DATA\]( PPPD started|PPP link is up)|pppd_gprs: link up' 3
rilc data
modemctl drop-link
wait_log 'pppd_gprs: exit 16' 5 && ok "the network dropped the link; pppd_gprs cleared it (exit 16)" || bad "pppd_gprs did not see the link go"
rilc screen on
for _ in $(seq 25); do grep -q DATA_CALL_LIST_CHANGED "$R/reports.txt" && break; sleep 0.2; done
grep -E 'DATA_CALL_LIST_CHANGED' "$R/reports.txt" | sed 's/^/      /' | head -2
grep -q DATA_CALL_LIST_CHANGED "$R/reports.txt" && ok "screen on found context 1 inactive: DATA_CALL_LIST_CHANGED reported (the watchdog reports it too, after its 190 s start-up wait)" || bad "no data call list report"
rilc disconnect && ok "disconnected" || bad "disconnect failed"
