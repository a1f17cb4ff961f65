# Step timing for the build and test scripts (sourced, not run):
#   step "name"; ...; step_done     records how long the step took
#   report_steps                    prints the table and the total
# STEP_PREFIX names the script in the "== " lines (e.g. "windows: ").
step_times=()
steps_begin=$(date +%s)
step_start=0
step_name=""
step() {
  step_start=$(date +%s)
  step_name=$1
  echo "== ${STEP_PREFIX:-}$step_name"
}
step_done() {
  step_times+=("$(printf '%5ss  %s' $(($(date +%s) - step_start)) "$step_name")")
}
report_steps() {
  echo "== ${STEP_PREFIX:-}step times"
  printf '%s\n' "${step_times[@]}"
  printf '%5ss  %s\n' $(($(date +%s) - steps_begin)) "in all"
}
