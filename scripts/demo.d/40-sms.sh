# Sourced by scripts/demo.sh: a text sent from rilc reaching the network, a message the network
# delivers reaching a listening client decoded, then leaving the modem's storage, and one that
# comes while no client listens, kept by rild until the phone service has stored it.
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

say "Short messages: one the network delivers while no client listens is kept by rild, then stored by the phone service"
# The listener started earlier leaves for this step: nothing is connected to rild.
listener=$(pgrep -P $$ -x rilc | head -n 1)
[ -n "$listener" ] && kill -TERM "$listener" 2>/dev/null && wait "$listener" 2>/dev/null
# "Meet at 8" from +31641600986, in UCS2.
modemctl sms deliver 07911326040000F0040B911346610089F600082080629183240812004D00650065007400200061007400200038
wait_log 'AT: AT> AT\+CMGD=' 10 && ok "read off the modem and deleted there" || bad "the message was not read"
kept=$("$B/host/rilc/rilc" --json status 2>/dev/null | sed -nE 's/.*"kept_reports":([0-9]+).*/\1/p')
# The listener saw the message of the step before, but a listener does not acknowledge: rild kept it too.
[ "${kept:-0}" -ge 2 ] && ok "rild keeps both messages for the client that will acknowledge them (kept reports: $kept)" \
    || bad "rild keeps ${kept:-no} reports"
echo "    \$ ombrix-phone &"
"$B/host/phone/ombrix-phone" >"$R/phone.out" 2>&1 &
phone=$!
pids+=("$phone")
listed=""
for _ in $(seq 50); do
    listed=$("$B/host/rilc/rilc" --json sms list 2>/dev/null)
    [[ "$listed" == *'"text":"Meet at 8"'* ]] && break
    sleep 0.2
done
[[ "$listed" == *'"text":"Meet at 8"'* && "$listed" == *'"text":"How are you?"'* ]] \
    && ok "the phone service stored both, each acknowledged after its commit" || bad "the phone service stored: $listed"
log_since 'ombrix-phone: (store .* open|connected to|RESPONSE_NEW_SMS stored)' 4
rilc sms list --unread
id=$(sed -nE 's/.*"id":([0-9]+),"kind":"sms","address":"[^"]*","time":"[^"]*","text":"Meet at 8".*/\1/p' <<<"$listed")
[ -n "$id" ] && rilc sms read "$id" \
    && ok "rilc reads it from the store, $R/data/ombrix-phone/phone.db" || bad "the message cannot be read"
[[ "$("$B/host/rilc/rilc" --json status 2>/dev/null)" == *'"kept_reports":0'* ]] && ok "nothing is left for rild to keep" \
    || bad "rild still keeps a report"
# The phone service leaves again (its queries would join the later steps' dialogues), the listener comes back.
kill -TERM "$phone" 2>/dev/null && wait "$phone" 2>/dev/null
"$B/host/rilc/rilc" listen >>"$R/reports.txt" 2>&1 &
pids+=($!)
sleep 0.3
