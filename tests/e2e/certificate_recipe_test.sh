#!/usr/bin/env bash
# The certificate recipe of docs/certificates.md, as written: its `sh recipe`
# blocks run in a temporary directory, its `sh recipe-install` block puts the
# files in place (under a temporary root instead of /), and the configuration
# it shows, with those files, delivers a report from libvirt's test driver to
# the reference collector, which presents the collector certificate of the
# recipe. The easy-rsa form is run and checked the same way when easy-rsa is
# installed.
# Usage: certificate_recipe_test.sh SOURCE_DIR AGENT COLLECTOR
set -uo pipefail
src=$(realpath "$1")
agent=$(realpath "$2")
collector=$(realpath "$3")
doc=$src/docs/certificates.md
work=$(mktemp -d /tmp/quorl-recipe-XXXXXX)
collector_pid=
stop_collector() {
  if [ -n "$collector_pid" ]; then kill "$collector_pid" 2>/dev/null; wait "$collector_pid" 2>/dev/null; fi
  collector_pid=
}
trap 'stop_collector; rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The lines of the fenced blocks whose info string is exactly `$1`, in order.
blocks() {
  awk -v info="$1" '
    /^```/ { if (inside) { inside = 0; next } if (substr($0, 4) == info) { inside = 1; next } }
    inside' "$doc"
}
# Runs the blocks `$1` in directory `$2` with bash -e, after `$3` rewrites them.
run_blocks() {
  local script
  script=$(blocks "sh $1" | sed "${3:-}")
  [ -n "$script" ] || { fail "docs/certificates.md has no '$1' block"; return 1; }
  if ! (cd "$2" && bash -euo pipefail -c "$script") >"$work/$1.log" 2>&1; then
    cat "$work/$1.log"
    fail "the '$1' blocks failed"
    return 1
  fi
}

# Starts the collector with the given certificate, key and CA, for one report,
# and the agent with configuration `$4`, which must name the collector as
# collector.example.org while the agent dials 127.0.0.1. The report must arrive.
deliver() {
  local name=$1 cert=$2 key=$3 config=$4 ca=$5
  local dir=$work/deliver-$name
  mkdir -p "$dir/reports" "$dir/run"
  mkfifo "$dir/collector.out"
  "$collector" --listen 127.0.0.1:0 --cert "$cert" --key "$key" --ca "$ca" --out "$dir/reports" --once \
    --timeout 10 >"$dir/collector.out" 2>"$dir/collector.err" &
  collector_pid=$!
  local line=
  exec 3<"$dir/collector.out"
  read -r -t 30 line <&3
  local port=${line#listening on 127.0.0.1:}
  if [ "$port" = "$line" ] || [ -z "$port" ]; then
    fail "$name: the collector did not start: $line $(cat "$dir/collector.err")"
    exec 3<&-
    stop_collector
    return
  fi
  local status=0
  (cd "$dir/run" && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    "$agent" -c "$config" -u "tcp://127.0.0.1:$port" -ltest:///default) >"$dir/agent.out" 2>"$dir/agent.err" || status=$?
  # After a delivery the collector ends by itself (--once), its output pipe
  # closing then; after a failed run nothing will come.
  if [ "$status" = 0 ]; then timeout 30 cat <&3 >/dev/null; wait "$collector_pid"; collector_pid=; fi
  exec 3<&-
  stop_collector
  [ "$status" = 0 ] || fail "$name: the agent ended with status $status: $(cat "$dir/agent.err")"
  [ -s "$dir/agent.err" ] && fail "$name: the agent wrote on standard error: $(cat "$dir/agent.err")"
  local reports=("$dir"/reports/*)
  if [ -f "${reports[0]}" ]; then
    grep -q '"hv":{"name":' "${reports[0]}" || fail "$name: the stored report is not the agent's: $(head -c 200 "${reports[0]}")"
  else
    fail "$name: the collector stored no report: $(cat "$dir/collector.err")"
  fi
}

# The openssl form.
mkdir -p "$work/ca" "$work/root/etc"
if run_blocks recipe "$work/ca" &&
   run_blocks recipe-install "$work/ca" "s|/etc/quorl-agent|$work/root/etc/quorl-agent|g"; then
  etc=$work/root/etc/quorl-agent
  for f in ca.pem client.pem client-key.pem; do [ -f "$etc/$f" ] || fail "the install step did not put $f in place"; done
  [ "$(stat -c %a "$etc/client-key.pem")" = 600 ] || fail "the key is installed with mode $(stat -c %a "$etc/client-key.pem")"
  [ "$(stat -c %a "$etc")" = 700 ] || fail "/etc/quorl-agent is made with mode $(stat -c %a "$etc")"
  # The configuration as the document shows it, at its place, moded as it says.
  blocks yaml | sed "s|/etc/quorl-agent|$etc|g" >"$work/client.yaml"
  grep -q 'Server Common Name: collector.example.org' "$work/client.yaml" || fail "the document's configuration names no collector"
  install -o root -g root -m 0600 "$work/client.yaml" "$etc/client.yaml"
  deliver openssl "$work/ca/collector.pem" "$work/ca/collector-key.pem" "$etc/client.yaml" "$work/ca/ca.pem"
fi

# The easy-rsa form.
if ! command -v make-cadir >/dev/null; then
  echo "easy-rsa is not installed (scripts/setup installs it): its form is not checked"
else
  mkdir -p "$work/easyrsa"
  if run_blocks recipe-easyrsa "$work/easyrsa"; then
    pki=$work/easyrsa/quorl-ca/pki
    sans=$(openssl x509 -in "$pki/issued/collector.example.org.crt" -noout -ext subjectAltName 2>&1)
    grep -q 'DNS:collector.example.org' <<<"$sans" || fail "easy-rsa's collector certificate lacks the name in subjectAltName: $sans"
    cat >"$work/easyrsa.yaml" <<EOF
tlscommon:
  Server Common Name: collector.example.org
  Certificates:
    - Certificate: $pki/issued/hv01.example.net.crt
      Key: $pki/private/hv01.example.net.key
  CA Certificates:
    - $pki/ca.crt
EOF
    chmod 0600 "$work/easyrsa.yaml"
    deliver easy-rsa "$pki/issued/collector.example.org.crt" "$pki/private/collector.example.org.key" \
      "$work/easyrsa.yaml" "$pki/ca.crt"
  fi
fi

if [ "$failed" -eq 0 ]; then echo "certificate recipe: all checks passed"; fi
exit "$failed"
