# Sourced by scripts/demo.sh: the task commands people type, readable and for scripts.
say "rilc's task commands: the radio's state, readable and as JSON"
rilc radio
[[ "$("$B/host/rilc/rilc" --json radio 2>/dev/null)" == *'"radio_state":"RADIO_STATE_SIM_READY"'* ]] \
    && ok "rilc --json radio: one JSON object with stable keys" || bad "rilc --json radio did not report SIM ready"
