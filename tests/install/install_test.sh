#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses the installed tree as a user would: the
# programs run from there (finding their libraries through their own run path), bash completes
# rilc's tasks and their words through the installed completion, and man shows the installed page.
# Usage: install_test.sh <cmake> <build dir>
set -euo pipefail
cmake=$1
build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

"$cmake" --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || {
    cat "$prefix.log" >&2
    rm -f "$prefix.log"
    echo "FAIL: cmake --install" >&2
    exit 1
}
rm -f "$prefix.log"

for program in rilc rild ombrix-init getprop setprop pppd_gprs ombrix-modem-sim modemctl; do
    [ -x "$prefix/bin/$program" ] || fail "bin/$program not installed"
done
lib=$(find "$prefix" -name libombrix-ril.so -print -quit)
[ -n "$lib" ] || fail "libombrix-ril.so not installed"

# Run from the prefix with nothing pointing into the build tree: every program tells the one
# version of the project.
unset LD_LIBRARY_PATH
version=$(env -i PATH=/usr/bin:/bin "$prefix/bin/rilc" --version 2>&1) || fail "installed rilc --version: $version"
[[ $version == "rilc (ombrix) "[0-9]* ]] || fail "rilc --version printed: $version"
for program in rild ombrix-init getprop setprop pppd_gprs ombrix-modem-sim modemctl ombrix-phone; do
    [ -x "$prefix/bin/$program" ] || continue
    got=$(env -i PATH=/usr/bin:/bin "$prefix/bin/$program" --version 2>&1) || fail "$program --version: $got"
    [ "$got" = "$program ${version#rilc }" ] || fail "$program --version printed '$got', rilc '$version'"
done

# The completion as bash-completion would load it, asked as bash asks it.
completion=$prefix/share/bash-completion/completions/rilc
[ -f "$completion" ] || fail "share/bash-completion/completions/rilc not installed"
complete_line() {  # the words offered for the last word of the line
    env -i PATH="$prefix/bin:/usr/bin:/bin" bash --norc --noprofile -c '
        source "$1"
        read -ra COMP_WORDS <<<"$2"
        [[ $2 == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _rilc
        printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$completion" "$1"
}
expect_completion() {  # line, expected words
    local got
    got=$(complete_line "$1")
    [ "$got" = "$2" ] || fail "completion of '$1': got '$got', expected '$2'"
}
expect_completion "rilc mon" "monitor "
expect_completion "rilc radio " "off on "
expect_completion "rilc sms memory " "available full "
expect_completion "rilc --json stk " "back input menu ok select "
expect_completion "rilc help netw" "network "
expect_completion "rilc --js" "--json "
[[ $(complete_line "rilc ") == *"dial "*"listen "*"network "* ]] || fail "rilc <TAB> does not offer the tasks: $(complete_line "rilc ")"

page=$prefix/share/man/man1/rilc.1
[ -f "$page" ] || fail "share/man/man1/rilc.1 not installed"
if [ -f "$page" ]; then
    if command -v man >/dev/null; then
        shown=$(MANWIDTH=100 MANPAGER=cat LC_ALL=C.UTF-8 man -l "$page" 2>"$prefix/man.err") || fail "man -l rilc.1 failed"
        [ -s "$prefix/man.err" ] && fail "man warns: $(cat "$prefix/man.err")"
        for text in "rilc monitor" "rilc dial <number>" "exit status:" "rilc listen"; do
            [[ $shown == *"$text"* ]] || fail "the manual page does not show '$text'"
        done
    else
        grep -q '^\.TH RILC 1 ' "$page" || fail "rilc.1 has no .TH line"
    fi
fi

example=$prefix/share/doc/ombrix_ril/examples/ombrix-init.rc.example
if [ -f "$example" ]; then
    grep -q "^service rild $prefix/bin/rild -l $lib\$" "$example" ||
        fail "the example's rild line does not name the installed programs: $(grep '^service rild' "$example")"
    ! grep -q 'OMBRIX_BUILD}/' "$example" || fail "the example still names build paths"
else
    fail "the example configuration is not installed"
fi
exit "$failed"
