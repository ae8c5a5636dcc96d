# Sourced by scripts/demo.sh: a text sent from rilc reaching the network, and a message the
# network delivers reaching a listening client decoded, then leaving the modem's storage.
say "Short messages: a text typed to rilc goes out as an SMS-SUBMIT PDU"
rilc sms send +46708251358 "Hello from rilc"
sent=$("$B/simulator/modemctl" --root "$R" --json sms sent 2>/dev/null)
log_since 'AT: AT> (AT\+CMGS|[0-9A-F]+\^Z)' 2
[[ "$sent" == *'"reference":0'* ]] && ok "the modem sent it with message reference 0" || bad "the modem sent nothing: $sent"
pdu=$(sed -E 's/.*"pdu":"([0-9A-F]+)".*/\1/' <<<"$sent")
[[ "$("$B/host/rilc/rilc" --json sms decode "$pdu" 2>/dev/null)" == *'"text":"Hello from rilc"'* ]] \
    && ok "what reached the modem reads back as the typed text" || bad "the PDU does not carry the text"

say "Short messages: the network delivers a message; the client sees it decoded, and storage is empty again"
modemctl sms deliver 07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07
wait_log 'AT: AT> AT\+CMGD=0' 10 && ok "announced, read and deleted: $(log_since 'AT: AT[<>] (\+CMTI|AT\+CMGR|AT\+CMGD)' 3 | tr -s ' \n' ' ')" \
    || bad "the message was not read and deleted"
for _ in $(seq 25); do grep -q 'How are you?' "$R/reports.txt" && break; sleep 0.2; done
grep -A12 'RESPONSE_NEW_SMS' "$R/reports.txt" | grep -E 'RESPONSE_NEW_SMS|^(from|time|text):' | sed -E 's/^(RESPONSE_NEW_SMS [0-9A-F]{24})[0-9A-F]*/\1.../; s/^/      /'
grep -q 'How are you?' "$R/reports.txt" && ok "rilc listen showed the sender, the time and the text" || bad "no decoded message in rilc listen"
[[ "$("$B/simulator/modemctl" --root "$R" --json sms list 2>/dev/null)" == *'"messages":[]'* ]] \
    && ok "the modem's storage is empty" || bad "the message is still stored"
