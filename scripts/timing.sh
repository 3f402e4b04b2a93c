# Phase timing for the build and test scripts (sourced). Each finished phase prints one line; when
# ZELKOR_TIMES names a file, the line is also appended there so that CI can print a summary.
phase_begin() {
    phase_name=$1
    phase_started=$SECONDS
}
phase_end() {
    local line
    line=$(printf '%-30s %5d s' "$phase_name" $((SECONDS - phase_started)))
    echo "time: $line"
    if [ -n "${ZELKOR_TIMES:-}" ]; then
        echo "$line" >>"$ZELKOR_TIMES"
    fi
}
