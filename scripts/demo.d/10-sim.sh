# Sourced by scripts/demo.sh: a PIN-locked SIM unlocked with rilc pin, the modem's identity, and
# the SIM phonebook read through SIM IO as the platform reads it.
say "SIM: a PIN-locked card, a wrong PIN with its counter, the right PIN, SIM ready again"
modemctl sim pin
"$B/host/rilc/rilc" radio off >/dev/null 2>&1
"$B/host/rilc/rilc" radio on >/dev/null 2>&1
wait_state RADIO_STATE_SIM_LOCKED_OR_ABSENT 10 && ok "the radio reports the SIM locked" || bad "the SIM was not seen locked"
rilc sim | grep -E 'card:|application state:|PIN:'
echo "    \$ rilc pin ****   (a wrong PIN; the PIN is never echoed)"
"$B/host/rilc/rilc" pin 1111 2>&1 | sed 's/^/      /'
[ "$("$B/host/rilc/rilc" --json sim 2>/dev/null | sed -n 's/.*"pin_retries":\([0-9]*\).*/\1/p')" = 2 ] \
    && ok "two tries left" || bad "the PIN counter did not drop to 2"
echo "    \$ rilc pin ****"
"$B/host/rilc/rilc" pin 1234 2>&1 | sed 's/^/      /'
wait_state RADIO_STATE_SIM_READY 20 && ok "re-initialised to SIM ready" || bad "no SIM ready after the PIN (now: $(radio_state))"
grep -qE 'CPIN=(1111|1234)' "$LOG" && bad "a PIN reached the log" || ok "no PIN in any log line"

say "Identity: IMEI, IMEISV, IMSI and the baseband version"
rilc identity
[[ "$("$B/host/rilc/rilc" identity 2>&1)" == *"BD_"* ]] && ok "the baseband line" || bad "no baseband version"

say "Phonebook: three entries read through SIM IO (GET RESPONSE, then each record)"
modemctl phonebook clear
modemctl phonebook size 10
modemctl phonebook add 1 +4930123456 Alice
modemctl phonebook add 2 '*100#' Balance
"$B/simulator/modemctl" --root "$R" phonebook add 3 +33612345678 "Zoë" >/dev/null
out=$("$B/host/rilc/rilc" phonebook 2>&1)
echo "    \$ rilc phonebook"; echo "$out" | sed 's/^/      /'
[ "$(echo "$out" | grep -c '^location:')" = 3 ] && [[ "$out" == *"Zoë"* ]] \
    && ok "three entries, the UCS2 name decoded" || bad "the phonebook did not read back three entries"
modemctl phonebook size 250
