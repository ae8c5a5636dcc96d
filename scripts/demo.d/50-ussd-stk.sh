# Sourced by scripts/demo.sh: a balance query by USSD answered in UCS2, and a walk through the
# SIM toolkit's menu.
say "USSD: a balance query, answered by the network in UCS2, and a question of the network answered"
out=$("$B/host/rilc/rilc" ussd '*100#' 2>&1)
echo "    \$ rilc ussd *100#"; echo "$out" | sed 's/^/      /'
[[ "$out" == *"Balance: 12,50 €"* ]] && ok "the UCS2 answer reached rilc as text" || bad "no decoded balance"
log_since 'AT: AT[<>] (AT\+CUSD|\+CUSD)' 3
rilc ussd '*101#' 2 | grep 'Minutes left: 120' >/dev/null && ok "the network's question answered in the same session" \
    || bad "the USSD question was not answered"

say "SIM toolkit: the main menu, a sub-menu, a question answered, the session ended"
grep -q 'onSIMReady: SIM is READY now, we can set up main menu' "$LOG" \
    && ok "the main menu was reported when the SIM became ready" || bad "no main menu at SIM ready"
rilc stk menu
rilc stk select 2
out=$("$B/host/rilc/rilc" stk select 2 2>&1)
echo "    \$ rilc stk select 2"; echo "$out" | sed 's/^/      /'
[[ "$out" == *"Voucher code"* ]] && ok "the toolkit asks for a voucher code" || bad "no input question"
out=$("$B/host/rilc/rilc" stk input 4711 2>&1)
echo "    \$ rilc stk input 4711"; echo "$out" | sed 's/^/      /'
[[ "$out" == *"Voucher 4711 accepted"* ]] && ok "the card took the answer" || bad "the answer was not taken"
"$B/host/rilc/rilc" stk ok | grep '37 (set up menu)' >/dev/null && ok "confirmed: the session ended and the main menu is back" \
    || bad "the session did not end"
log_since 'AT: AT> AT\+J(SELM|SELI|INPR|DISTR)' 5
