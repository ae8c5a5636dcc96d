# Sourced by scripts/demo.sh: an outgoing and an incoming call, as 'rilc listen' sees them.
calls_json() { "$B/host/rilc/rilc" --json calls 2>/dev/null; }
wait_calls() { # pattern of the --json call list, seconds
    local deadline=$((SECONDS + $2))
    while [ $SECONDS -lt $deadline ]; do
        [[ "$(calls_json)" == $1 ]] && return 0
        sleep 0.1
    done
    return 1
}
reports_since() { tail -n +"$(($1 + 1))" "$R/reports.txt" | grep -E 'CALL_STATE|^  (call|no calls)' | uniq | head -n "${2:-10}" | sed 's/^/      /'; }

say "An outgoing call: dialing, alerting, active, then hung up; 'rilc listen' fetches the call list at each report"
seen=$(wc -l <"$R/reports.txt")
rilc dial 0301234567 | head -4
wait_calls '*"state":0*' 10 && ok "the far end answered: the call is active" || bad "the call did not become active: $(calls_json)"
rilc hangup
wait_calls '[]' 5 && ok "no call left" || bad "the call is still listed: $(calls_json)"
log_since 'AT> (ATD|AT\+CHUP)' 2
echo "    reports seen by 'rilc listen':"
reports_since "$seen" 8
reports_since "$seen" 50 | grep -q 'outgoing alerting' && ok "the re-poll showed the call alerting before it was answered" || bad "no alerting call seen by the listener"

say "An incoming call rings, is answered, and the caller hangs up"
seen=$(wc -l <"$R/reports.txt")
modemctl call incoming +4930111222
wait_calls '*"state":4*' 10 && ok "RING reported, the call is incoming" || bad "no incoming call: $(calls_json)"
rilc answer | head -4
wait_calls '*"state":0*' 5 && ok "answered: the call is active" || bad "the call did not become active: $(calls_json)"
modemctl call hangup
wait_calls '[]' 5 && ok "NO CARRIER reported, no call left" || bad "the call is still listed: $(calls_json)"
echo "    reports seen by 'rilc listen':"
reports_since "$seen" 6

say "A busy number: the modem takes the dial at once, then says BUSY when the network does, and the call is gone"
modemctl call busy 0309999
rilc dial 0309999 | head -4
wait_log 'AT: AT< BUSY' 5 && ok "the modem reported BUSY: $(log_since 'AT: AT[<>] (ATD0309999|BUSY)' 2 | sed -E 's/.*AT: //' | paste -sd ' ')" || bad "no BUSY from the modem"
wait_calls '[]' 5 && ok "no call left" || bad "the call is still listed: $(calls_json)"
log_since 'TIME OUT|Do we timed out' 1 | grep -q . && bad "a command waited out its time-out" || ok "no command timed out"
modemctl call busy none
