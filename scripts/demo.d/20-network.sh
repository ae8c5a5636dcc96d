# Sourced by scripts/demo.sh: registration, operator and signal, and a registration change the
# modem reports by itself reaching a listening client.
say "Network: registration for both services, operator and signal in one view"
rilc network
net_view=$("$B/host/rilc/rilc" --json network 2>/dev/null)
[[ "$net_view" == *'"registration":1'* && "$net_view" == *'"operator":"Ombrix Telecom"'* && "$net_view" == *'"signal_dbm":-73'* ]] \
    && ok "registered at home on Ombrix Telecom, -73 dBm" || bad "unexpected network view: $net_view"

say "Network: the modem moves to a roaming cell and says so; the client hears it and reads it again"
net_reports=$(grep -c NETWORK_STATE_CHANGED "$R/reports.txt")
modemctl creg 5 1A2B 0001C3D4
wait_log 'AT< \+CREG: 5,"1A2B","0001C3D4"' 5 && ok "the modem sent +CREG: 5,\"1A2B\",\"0001C3D4\"" || bad "no +CREG: line from the modem"
for _ in $(seq 25); do [ "$(grep -c NETWORK_STATE_CHANGED "$R/reports.txt")" -gt "$net_reports" ] && break; sleep 0.2; done
[ "$(grep -c NETWORK_STATE_CHANGED "$R/reports.txt")" -gt "$net_reports" ] \
    && ok "rilc listen: $(grep -A1 NETWORK_STATE_CHANGED "$R/reports.txt" | tail -n 2 | tr -s " \n" " ")" || bad "no network state report reached rilc listen"
rilc network | grep -E '\$ rilc|circuit-switched|^ *location area|^ *cell'
[[ "$("$B/host/rilc/rilc" --json network 2>/dev/null)" == *'"registration":5,"registration_name":"registered, roaming","lac":"1a2b","cell":"0001c3d4"'* ]] \
    && ok "re-read: registered, roaming, in location area 1a2b, cell 0001c3d4" || bad "the new registration was not read"
modemctl creg 1 25AF 0001B2C3
